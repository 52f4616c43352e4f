# A small DAG-CBOR and CAR v1 writer (and a JSON writer for the benchmarks),
# shared by the tests, the benchmark corpora (bench/make-corpus.R) and the
# scripts that write the shipped archives (tools/make-*.R). It only writes the
# forms those need, and only in DAG-CBOR's canonical form.
#
# Writing tens of megabytes one value at a time in R is slow, so most of it works
# on "columns": a column is many encoded items at once, held as their bytes
# back to back (`bytes`) and the byte length of each item (`len`). Columns of the
# same item count are concatenated item by item with `cat_cols()`, and runs of
# consecutive items are joined into one item with `group_col()`. Every step is a
# handful of vectorised operations, whatever the number of items. `cbor()` at the
# end writes one R value at a time, for small archives and tests.

col <- function(bytes, len) list(bytes = bytes, len = as.integer(len))
col_n <- function(x) length(x$len)

# The same piece of bytes, n times.
col_const <- function(piece, n) col(rep(piece, n), rep(length(piece), n))

# Item i of the result is item i of the first column, then of the second, ...
cat_cols <- function(...) {
  cols <- list(...)
  n <- col_n(cols[[1]])
  stopifnot(all(vapply(cols, col_n, 0) == n))
  w <- do.call(rbind, lapply(cols, `[[`, "len"))  # one row per column
  ends <- matrix(cumsum(as.vector(w)), nrow = nrow(w))
  out <- raw(sum(w))
  for (k in seq_along(cols)) {
    wk <- w[k, ]
    if (sum(wk) == 0) next
    out[sequence(wk, from = ends[k, ] - wk + 1L)] <- cols[[k]]$bytes
  }
  col(out, colSums(w))
}

# Joins consecutive items into one per group; `group` numbers the groups 1..n in
# item order, and groups without items become empty items.
group_col <- function(x, group, n) {
  len <- integer(n)
  if (length(group)) {
    sums <- rowsum(x$len, group, reorder = TRUE)
    len[as.integer(rownames(sums))] <- sums[, 1]
  }
  col(x$bytes, len)
}

# Big-endian bytes of non-negative whole numbers below 2^53, `width` bytes each,
# item after item.
be_bytes <- function(n, width) {
  if (!length(n)) return(raw(0))
  m <- vapply(seq_len(width), function(k) (n %/% 256^(width - k)) %% 256, numeric(length(n)))
  if (is.null(dim(m))) m <- matrix(m, nrow = length(n))
  as.raw(t(m))
}

# Places fixed-width encodings of the items selected by `which` into `out`.
place <- function(out, starts, width, bytes) {
  if (!length(starts)) return(out)
  out[rep(starts, each = width) + rep.int(seq_len(width), length(starts))] <- bytes
  out
}

# Initial bytes with their arguments (shortest form), for one major type.
col_heads <- function(major, n) {
  n <- as.numeric(n)
  stopifnot(all(n >= 0), all(n < 2^53))
  width <- ifelse(n < 24, 1, ifelse(n < 256, 2, ifelse(n < 65536, 3, ifelse(n < 2^32, 5, 9))))
  starts <- cumsum(width) - width
  out <- raw(sum(width))
  for (w in c(1, 2, 3, 5, 9)) {
    sel <- which(width == w)
    if (!length(sel)) next
    info <- if (w == 1) n[sel] else rep(c(24, 25, NA, 26, NA, NA, NA, 27)[w - 1], length(sel))
    arg <- if (w == 1) raw(0) else be_bytes(n[sel], w - 1)
    bytes <- if (w == 1) as.raw(major * 32 + info) else
      as.raw(rbind(as.raw(major * 32 + info), matrix(arg, nrow = w - 1)))
    out <- place(out, starts[sel], w, bytes)
  }
  col(out, width)
}

col_int <- function(v) {
  v <- as.numeric(v)
  neg <- v < 0
  pos <- col_heads(0, ifelse(neg, 0, v))
  if (!any(neg)) return(pos)
  nh <- col_heads(1, ifelse(neg, -1 - v, 0))
  # Both columns have every item; keep the right one of each pair.
  cat_cols(col_pick(pos, !neg), col_pick(nh, neg))
}

# The items where `keep` is true, the others made empty.
col_pick <- function(x, keep) {
  item <- rep.int(seq_along(x$len), x$len)
  col(x$bytes[keep[item]], ifelse(keep, x$len, 0))
}

col_float <- function(x) {
  b <- matrix(writeBin(as.numeric(x), raw(), size = 8, endian = "big"), nrow = 8)
  col(as.raw(rbind(as.raw(0xfb), b)), rep(9, length(x)))
}

utf8_col <- function(s) {
  pieces <- iconv(enc2utf8(as.character(s)), from = "UTF-8", to = "UTF-8", toRaw = TRUE)
  col(unlist(pieces, use.names = FALSE), lengths(pieces))
}

col_text <- function(s) {
  body <- utf8_col(s)
  cat_cols(col_heads(3, body$len), body)
}

col_bytes <- function(pieces) {
  body <- col(unlist(pieces, use.names = FALSE), lengths(pieces))
  cat_cols(col_heads(2, body$len), body)
}

col_null <- function(n) col_const(as.raw(0xf6), n)

# A list per group: `items` is a column of encoded items, `group` their group.
col_array <- function(items, group, n) {
  counts <- tabulate(group, nbins = n)
  cat_cols(col_heads(4, counts), group_col(items, group, n))
}

# A map of fixed keys: `values` is a named list of columns, in the order the keys
# are to be written (DAG-CBOR's canonical order is by key length, then bytes).
col_map <- function(values) {
  n <- col_n(values[[1]])
  parts <- list(col_const(head_bytes(5, length(values)), n))
  for (key in names(values)) {
    parts[[length(parts) + 1]] <- col_const(text_bytes(key), n)
    parts[[length(parts) + 1]] <- values[[key]]
  }
  do.call(cat_cols, parts)
}

head_bytes <- function(major, n) col_heads(major, n)$bytes
text_bytes <- function(s) col_text(s)$bytes

canonical_key_order <- function(keys) {
  keys[order(nchar(keys, type = "bytes"), keys, method = "radix")]
}

# Version-1 CIDs (dag-cbor codec, sha2-256 multihash code) over the given 32-byte
# digests, one per column of `digests` (a 32-row raw matrix).
cid_v1_bytes <- function(digests) {
  as.raw(rbind(matrix(as.raw(c(0x01, 0x71, 0x12, 0x20)), 4, ncol(digests)), digests))
}

# Tag 42 around a byte string holding 0x00 and the binary CID (36 bytes each).
col_link <- function(cids) {
  n <- length(cids) / 36
  m <- matrix(cids, nrow = 36)
  col(as.raw(rbind(matrix(as.raw(c(0xd8, 0x2a, 0x58, 0x25, 0x00)), 5, n), m)), rep(41, n))
}

col_uvarint <- function(n) {
  n <- as.numeric(n)
  stopifnot(all(n >= 0), all(n < 2^35))
  width <- ifelse(n < 2^7, 1, ifelse(n < 2^14, 2, ifelse(n < 2^21, 3, ifelse(n < 2^28, 4, 5))))
  starts <- cumsum(width) - width
  out <- raw(sum(width))
  for (w in 1:5) {
    sel <- which(width == w)
    if (!length(sel)) next
    groups <- vapply(seq_len(w), function(k) {
      g <- (n[sel] %/% 128^(k - 1)) %% 128
      if (k < w) g + 128 else g
    }, numeric(length(sel)))
    if (is.null(dim(groups))) groups <- matrix(groups, nrow = length(sel))
    out <- place(out, starts[sel], w, as.raw(t(groups)))
  }
  col(out, width)
}

# A CAR v1 archive: one root, then one section per block (CID bytes + data).
car_file <- function(root_cid, cids, data) {
  blocks <- cat_cols(col_uvarint(36 + data$len), col(cids, rep(36, col_n(data))), data)
  c(car_header(list(root_cid)), blocks$bytes)
}

# ---- one value at a time ---------------------------------------------------

uvarint <- function(n) col_uvarint(n)$bytes

# Tag 42 around a byte string holding 0x00 and the binary CID, of any length.
cbor_link <- function(cid) c(as.raw(c(0xd8, 0x2a)), head_bytes(2, length(cid) + 1), as.raw(0), cid)

# A CAR section: the length of its content as an unsigned varint, then the content.
car_section <- function(content) c(uvarint(length(content)), content)
car_block <- function(cid, data) car_section(c(cid, data))
car_header <- function(roots, version = 1L) {
  car_section(c(head_bytes(5, 2), text_bytes("roots"), head_bytes(4, length(roots)),
                unlist(lapply(roots, cbor_link)), text_bytes("version"), head_bytes(0, version)))
}
# A whole archive: `roots` a list of binary CIDs, `cids` and `blocks` lists of the
# blocks' binary CIDs and data, in file order.
car_archive <- function(roots, cids, blocks) {
  c(car_header(roots), unlist(Map(car_block, cids, blocks), use.names = FALSE))
}

# The version-1 CID of a block: sha2-256 of its bytes, with the DAG-CBOR codec
# (0x71) or another one, such as raw (0x55). Needs the 'digest' package.
block_cid <- function(block, codec = 0x71) {
  hex <- digest::digest(block, algo = "sha256", serialize = FALSE)
  digest <- as.raw(strtoi(substring(hex, seq(1, 63, 2), seq(2, 64, 2)), 16L))
  c(as.raw(c(0x01, codec, 0x12, 0x20)), digest)
}

# Marks a binary CID to be written as a link, and a whole number (a double, for
# numbers beyond R's integer range) to be written as a DAG-CBOR integer.
link <- function(cid) structure(list(cid), class = "cbor_link")
cbor_int <- function(n) structure(n, class = "cbor_int")
# Bytes written as they stand, for what cbor() cannot write from an R value (a
# text holding NUL, say).
verbatim <- function(bytes) structure(bytes, class = "cbor_verbatim")

# One R value as DAG-CBOR: NULL, TRUE or FALSE, a string, an integer, a double
# (written as a 64-bit float), a raw vector (bytes), an unnamed list (a list), a
# named list (a map, keys in canonical order), link(), cbor_int() and verbatim().
cbor <- function(x) {
  if (inherits(x, "cbor_verbatim")) return(unclass(x))
  if (inherits(x, "cbor_link")) return(cbor_link(x[[1]]))
  if (inherits(x, "cbor_int")) return(col_int(unclass(x))$bytes)
  if (is.null(x)) return(as.raw(0xf6))
  if (is.raw(x)) return(c(head_bytes(2, length(x)), x))
  if (is.list(x) && is.null(names(x))) return(c(head_bytes(4, length(x)), unlist(lapply(x, cbor))))
  if (is.list(x)) {
    stopifnot(!anyDuplicated(names(x)))
    keys <- names(x)
    # by position: x[[""]] would not find the empty key
    order <- order(nchar(keys, type = "bytes"), keys, method = "radix")
    entries <- lapply(order, function(i) c(text_bytes(keys[[i]]), cbor(x[[i]])))
    return(c(head_bytes(5, length(x)), unlist(entries)))
  }
  stopifnot(length(x) == 1, !is.na(x))
  if (is.logical(x)) return(as.raw(if (x) 0xf5 else 0xf4))
  if (is.character(x)) return(text_bytes(x))
  if (is.integer(x)) return(col_int(x)$bytes)
  if (is.double(x)) return(col_float(x)$bytes)
  stop("cannot write a value of class ", class(x)[[1]])
}

# JSON texts.
json_str <- function(s) {
  s <- enc2utf8(as.character(s))
  s <- gsub("\\", "\\\\", s, fixed = TRUE)
  s <- gsub("\"", "\\\"", s, fixed = TRUE)
  stopifnot(!any(grepl("[\001-\037]", s, useBytes = TRUE)))
  paste0("\"", s, "\"")
}
json_int <- function(v) sprintf("%.0f", as.numeric(v))
json_float <- function(x) sprintf("%.17g", x)
json_group <- function(items, group, n, open = "[", close = "]") {
  joined <- rep("", n)
  if (length(items)) {
    parts <- split(items, factor(group, levels = seq_len(n)))
    joined <- vapply(parts, paste, "", collapse = ",")
  }
  paste0(open, joined, close)
}
json_object <- function(values) {
  fields <- Map(function(key, v) paste0(json_str(key), ":", v), names(values), values)
  paste0("{", do.call(paste, c(unname(fields), sep = ",")), "}")
}
