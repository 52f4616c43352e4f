# Writes inst/extdata/sample.car: a small CAR v1 archive of linked DAG-CBOR records
# (a profile, two posts and an index), with version-0 and version-1 CIDs and a
# root listed twice. Needs the 'digest' package for SHA-256.
#
# Usage: Rscript tools/make-sample-archive.R

uvarint <- function(n) {
  out <- raw(0)
  repeat {
    byte <- n %% 128
    n <- n %/% 128
    if (n > 0) byte <- byte + 128
    out <- c(out, as.raw(byte))
    if (n == 0) return(out)
  }
}

cbor_head <- function(major, n) {
  if (n < 24) return(as.raw(major * 32 + n))
  if (n < 256) return(as.raw(c(major * 32 + 24, n)))
  if (n < 65536) return(as.raw(c(major * 32 + 25, n %/% 256, n %% 256)))
  if (n < 2^32) return(as.raw(c(major * 32 + 26, (n %/% 256^(3:0)) %% 256)))
  as.raw(c(major * 32 + 27, (n %/% 256^(7:0)) %% 256))
}

link <- function(cid) structure(list(cid), class = "cid_link")

# A tiny DAG-CBOR encoder: maps in canonical key order (length first, then bytes).
cbor <- function(x) {
  if (inherits(x, "cid_link")) return(c(as.raw(c(0xd8, 0x2a)), cbor(c(as.raw(0), x[[1]]))))
  if (is.null(x)) return(as.raw(0xf6))
  if (is.raw(x)) return(c(cbor_head(2, length(x)), x))
  if (is.logical(x)) return(as.raw(if (x) 0xf5 else 0xf4))
  if (is.character(x)) {
    bytes <- charToRaw(enc2utf8(x))
    return(c(cbor_head(3, length(bytes)), bytes))
  }
  if (is.integer(x)) return(if (x >= 0) cbor_head(0, x) else cbor_head(1, -1 - x))
  if (is.double(x)) return(c(as.raw(0xfb), rev(writeBin(x, raw(), endian = "little"))))
  if (is.list(x) && !is.null(names(x))) {
    keys <- names(x)
    order <- order(nchar(keys, type = "bytes"), vapply(keys, function(k) paste(charToRaw(k), collapse = ""), ""))
    body <- lapply(order, function(i) c(cbor(keys[[i]]), cbor(x[[i]])))
    return(c(cbor_head(5, length(x)), unlist(body)))
  }
  if (is.list(x)) return(c(cbor_head(4, length(x)), unlist(lapply(x, cbor))))
  stop("cannot encode")
}

sha256 <- function(bytes) {
  hex <- digest::digest(bytes, algo = "sha256", serialize = FALSE)
  as.raw(strtoi(substring(hex, seq(1, 63, 2), seq(2, 64, 2)), 16L))
}
cid_v1 <- function(data) c(as.raw(c(0x01, 0x71, 0x12, 0x20)), sha256(data))
cid_v0 <- function(data) c(as.raw(c(0x12, 0x20)), sha256(data))

section <- function(bytes) c(uvarint(length(bytes)), bytes)

profile <- cbor(list(name = "Ada", bio = "Mathematician \u2014 \u03b1\u03bd\u03ac\u03bb\u03c5\u03c3\u03b7",
                     langs = list("en", "el")))
post1 <- cbor(list(text = "Hello, IPLD!", author = link(cid_v1(profile)), likes = 42L,
                   score = 4.5, tags = list("intro")))
post2 <- cbor(list(text = "\u3053\u3093\u306b\u3061\u306f", author = link(cid_v1(profile)),
                   reply = link(cid_v1(post1)), likes = 3000000000, sig = as.raw(0:15)))
index <- cbor(list(posts = list(link(cid_v1(post1)), link(cid_v1(post2))), count = 2L))

header <- cbor(list(roots = list(link(cid_v0(index)), link(cid_v1(post2)), link(cid_v0(index))),
                    version = 1L))
car <- c(section(header),
         section(c(cid_v0(index), index)),
         section(c(cid_v1(post1), post1)),
         section(c(cid_v1(post2), post2)),
         section(c(cid_v1(profile), profile)))
dir.create(file.path("inst", "extdata"), recursive = TRUE, showWarnings = FALSE)
writeBin(car, file.path("inst", "extdata", "sample.car"))
cat("wrote inst/extdata/sample.car,", length(car), "bytes\n")
