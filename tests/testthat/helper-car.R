# A tiny CAR v1 writer for tests: archives are assembled from readable parts.

uvarint <- function(n) {
  out <- raw(0)
  repeat {
    byte <- n %% 128
    n <- n %/% 128
    if (n == 0) return(c(out, as.raw(byte)))
    out <- c(out, as.raw(byte + 128))
  }
}

car_section <- function(content) c(uvarint(length(content)), content)

# A version-1 dag-cbor CID whose identity-hash digest is the ASCII of `tag`:
# short, readable and distinct per tag.
tag_cid <- function(tag, codec = 0x71) {
  digest <- charToRaw(tag)
  c(as.raw(c(0x01, codec, 0x00, length(digest))), digest)
}

# Tag 42 around a byte string holding 0x00 and the binary CID.
cbor_link <- function(cid) {
  n <- length(cid) + 1
  bytes_head <- if (n < 24) as.raw(0x40 + n) else as.raw(c(0x58, n))
  c(hex("d8 2a"), bytes_head, as.raw(0), cid)
}

car_header <- function(roots, version = 1L) {
  links <- unlist(lapply(roots, cbor_link))
  car_section(c(hex("a2 65"), charToRaw("roots"), as.raw(0x80 + length(roots)), links,
                hex("67"), charToRaw("version"), as.raw(version)))
}

car_block <- function(cid, data) car_section(c(cid, data))

# The text form of a binary CID, as decode_car names its block.
cid_text <- function(cid) decode_dag_cbor(cbor_link(cid))

# Blocks in a fixed order, since the order of decode_car's blocks carries no meaning.
by_cid <- function(blocks) blocks[order(names(blocks), method = "radix")]
