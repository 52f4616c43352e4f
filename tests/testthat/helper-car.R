# CAR archives for tests, assembled from readable parts with the writer in
# helper-cbor-writer.R (car_header, car_block, car_section, cbor_link, uvarint).

# A version-1 dag-cbor CID whose identity-hash digest is the ASCII of `tag`:
# short, readable and distinct per tag.
tag_cid <- function(tag, codec = 0x71) {
  digest <- charToRaw(tag)
  c(as.raw(c(0x01, codec, 0x00, length(digest))), digest)
}

# The text form of a binary CID, as decode_car names its block.
cid_text <- function(cid) decode_dag_cbor(cbor_link(cid))

# Blocks in a fixed order, since the order of decode_car's blocks carries no meaning.
by_cid <- function(blocks) blocks[order(names(blocks), method = "radix")]

# The archive readers as decode_car() reads: the tests' CIDs are made up (their
# digests are no hashes of the blocks), so no digest is checked, and every
# block is read as DAG-CBOR whatever codec its CID names.
read_car_plain <- function(path, ...) read_car(path, ..., verify = FALSE, by_codec = FALSE)
stream_car_plain <- function(con, ...) stream_car(con, ..., verify = FALSE, by_codec = FALSE)
