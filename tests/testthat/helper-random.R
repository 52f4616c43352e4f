# Random values, streams and archives for the property tests, with a model of
# what the decoders give for them written in a few lines of plain R.

# How many random cases each property runs: the memory checks, which run the
# suite under valgrind, ask for fewer.
cases <- function(n) {
  scale <- as.numeric(Sys.getenv("LIBQUARN_PROPERTY_SCALE", "1"))
  max(1L, as.integer(round(n * scale)))
}

# ---- a model of the values ---------------------------------------------------

# A CID's text as the decoders write it: "b", then base32 in lower case without
# padding (version 1). Written here from the alphabet, not taken from the
# package, so that the model does not lean on the code under test.
base32_text <- function(bytes) {
  bits <- unlist(lapply(as.integer(bytes), function(b) bitwAnd(bitwShiftR(b, 7:0), 1L)))
  bits <- c(bits, integer((5 - length(bits) %% 5) %% 5))
  digits <- colSums(matrix(bits, nrow = 5) * c(16L, 8L, 4L, 2L, 1L))
  paste0("b", paste(strsplit("abcdefghijklmnopqrstuvwxyz234567", "")[[1]][digits + 1L], collapse = ""))
}

# Texts that R cannot hold: a NUL inside a text or a key. Such a value is one
# the decoders cannot hand to R.
nul_texts <- list(hex("62 61 00"), hex("61 00"), hex("a1 61 00 01"), hex("82 01 63 61 00 62"))
unholdable <- function() verbatim(nul_texts[[sample.int(length(nul_texts), 1)]])

# What decoding the written form of `x` gives in R; NULL-safe, so it returns a
# list: `ok` is FALSE when x holds a text R cannot hold.
model <- function(x) {
  if (inherits(x, "cbor_verbatim")) return(list(ok = FALSE))
  if (inherits(x, "cbor_link")) return(list(ok = TRUE, value = base32_text(x[[1]])))
  if (inherits(x, "cbor_int")) {
    n <- unclass(x)
    v <- if (n > -2^31 && n < 2^31) as.integer(n) else as.numeric(n)
    return(list(ok = TRUE, value = v))
  }
  if (is.list(x)) {
    parts <- lapply(x, model)
    if (!all(vapply(parts, `[[`, TRUE, "ok"))) return(list(ok = FALSE))
    values <- lapply(parts, `[[`, "value")
    if (!is.null(names(x))) {
      keys <- enc2utf8(names(x))
      values <- setNames(values, keys)[order(keys, method = "radix")]
    }
    return(list(ok = TRUE, value = values))
  }
  list(ok = TRUE, value = x)
}

random_text <- function() {
  pieces <- c("a", "b", "key", "\u00e9", "\u4e2d", "\U0001f600", " ", "0")
  enc2utf8(paste(sample(pieces, sample(0:5, 1), replace = TRUE), collapse = ""))
}

# One random value of the kinds R holds in different ways; `nul` is the chance
# of a text R cannot hold at each scalar.
random_value <- function(depth = 3, nul = 0) {
  if (runif(1) < nul) return(unholdable())
  kinds <- c("null", "bool", "int", "bigint", "double", "text", "bytes", "link",
             if (depth > 0) c("list", "map"))
  switch(sample(kinds, 1),
    null = NULL,
    bool = runif(1) < 0.5,
    int = sample(c(0L, 1L, -1L, 23L, 24L, 255L, 256L, 65535L, 65536L, .Machine$integer.max,
                   -.Machine$integer.max, sample.int(1e6, 1)), 1),
    bigint = cbor_int(sample(c(2^31, -2^31, -2^31 - 1, 2^32, 2^53 - 1, -(2^53 - 1)), 1)),
    double = sample(c(0.5, -0.0, 1e300, -2.25, Inf, -Inf, 3), 1),
    text = random_text(),
    bytes = as.raw(sample.int(256, sample(0:6, 1), replace = TRUE) - 1L),
    link = link(tag_cid(sample(c("a", "bb", "ccc"), 1))),
    list = lapply(seq_len(sample(0:4, 1)), function(i) random_value(depth - 1, nul)),
    map = {
      keys <- unique(vapply(seq_len(sample(0:4, 1)), function(i) random_text(), ""))
      setNames(lapply(keys, function(k) random_value(depth - 1, nul)), keys)
    }
  )
}

# Block data of every kind the R values differ in, plus data that does not
# decode and data that R cannot hold.
block_kinds <- list(
  null = function() NULL, false = function() FALSE, list = function() list(),
  map = function() setNames(list(), character(0)), text0 = function() "", raw0 = function() raw(0),
  int = function() sample.int(1000, 1), double = function() runif(1), text = random_text,
  link = function() link(tag_cid("L")), nested = function() random_value(3, nul = 0.03),
  bad = function() verbatim(hex(sample(c("ff", "", "d8 2b 01", "82 01"), 1))),
  nul = unholdable
)

# A later block that decodes (and that R can hold) replaces the value; an entry
# keeps the place where its CID first got a value; any other block is left out.
model_blocks <- function(names, data) {
  out <- list()
  for (k in seq_along(names)) {
    m <- if (inherits(data[[k]], "undecodable")) list(ok = FALSE) else model(data[[k]])
    if (m$ok) out[names[[k]]] <- list(m$value)
  }
  if (length(out) == 0) out <- setNames(list(), character(0))
  out
}

random_archive <- function(cid_count, block_count) {
  tags <- sprintf("cid%d", seq_len(cid_count))
  # some CIDs name raw blocks: the codec does not change how a block is read
  cids <- lapply(tags, function(t) tag_cid(t, codec = if (runif(1) < 0.2) 0x55 else 0x71))
  which <- sample.int(cid_count, block_count, replace = TRUE)
  data <- lapply(seq_len(block_count), function(k) {
    kind <- sample(names(block_kinds), 1)
    x <- block_kinds[[kind]]()
    if (kind == "bad") class(x) <- c("undecodable", class(x))
    x
  })
  list(cids = cids[which], names = vapply(cids[which], base32_text, ""), data = data)
}

write_archive <- function(a) {
  write <- function(x) if (inherits(x, "undecodable")) unclass(x) else cbor(x)
  car_archive(a$cids[1], a$cids, lapply(a$data, write))
}

