# Writes a large CAR v1 archive for the benchmark: 260,000 blocks of about
# 510 bytes (133.5 MB) by default, each a small record with a link to an
# earlier block, written with the same column-wise writer as
# bench/make-corpus.R. Beside it goes the same block data as a stream of
# values, for decode_dag_cbor_multi. Deterministic (fixed seed).
#
# Usage: Rscript bench/make-big-archive.R [DATA_DIR] [BLOCKS] [BATCH]
#   DATA_DIR  where to write big.car and big.stream.cbor (default bench/data)
#   BLOCKS    how many blocks (default 260000; 1,000,000 make an archive of
#             514 MB, 2,500,000 one of about 1.3 GB)
#   BATCH     how many blocks are encoded at a time and appended to the files
#             (default 260000). The column-wise writer holds several copies
#             of what it encodes, so the memory a batch takes grows with the
#             batch, not with the archive: the default archive peaks at 1.4 GB,
#             1,000,000 blocks at 1.5 GB and 2,500,000 at 1.9 GB (the blocks'
#             CIDs and the draws that span blocks are held for all of them).
#             Writing 2,500,000 blocks takes 6.5 to 9 minutes here.
#
# The draws that span blocks (the CIDs, the links to earlier blocks, the number
# of tags and the sorted dates) are made for all blocks first; everything else
# is drawn batch by batch. With one batch the random numbers are drawn in the
# order this script drew them before it wrote in batches, so the default
# archive is byte for byte the one of earlier runs; a given BLOCKS and BATCH
# always give the same bytes.

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[[1]] else "bench/data"
n <- if (length(args) >= 2) as.integer(args[[2]]) else 260000L
batch <- if (length(args) >= 3) as.integer(args[[3]]) else 260000L
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "..", "tests", "testthat", "helper-cbor-writer.R"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
set.seed(20240612)

words <- c("the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "data", "graph", "content",
           "address", "block", "archive", "river", "mountain", "coffee", "morning", "thread", "release",
           "version", "people", "données", "граф", "δεδομένα", "数据", "データ", "\U1F680")
kinds <- c("post", "like", "repost", "follow", "profile")

# Texts of `count[i]` words each, built in one pass.
texts <- function(count) {
  owner <- rep.int(seq_along(count), count)
  tok <- sample(words, length(owner), replace = TRUE)
  unname(vapply(split(tok, owner), paste, "", collapse = " "))
}

digests <- matrix(as.raw(sample.int(256, 32 * n, replace = TRUE) - 1), nrow = 32)
cids <- cid_v1_bytes(digests)
rm(digests)
prev <- pmax(1, seq_len(n) - 1 - floor(rexp(n, 0.01)))  # an earlier block (the first links itself)
ntags <- sample(0:3, n, replace = TRUE)
times <- sort(runif(n, 0, 365 * 86400))
b32 <- c(letters, 2:7)

# Blocks `from` to `to`, as a column of DAG-CBOR values.
block_data <- function(from, to) {
  k <- to - from + 1L
  idx <- from:to
  tag_owner <- rep.int(seq_len(k), ntags[idx])
  dates <- format(as.POSIXct("2024-01-01", tz = "UTC") + times[idx], "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
  dids <- paste0("did:plc:", vapply(seq_len(k), function(i) paste(sample(b32, 24, TRUE), collapse = ""), ""))
  # Keys in canonical order: by length, then by bytes.
  col_map(list(
    n = col_int(idx),
    kind = col_text(sample(kinds, k, replace = TRUE)),
    prev = col_link(cids[as.vector(outer(1:36, (prev[idx] - 1) * 36, `+`))]),
    tags = col_array(col_text(paste0("#", sample(words, length(tag_owner), TRUE))), tag_owner, k),
    text = col_text(texts(sample(20:60, k, replace = TRUE))),
    owner = col_map(list(did = col_text(dids), name = col_text(sample(words, k, TRUE)))),
    score = col_float(round(runif(k), 4)),
    createdAt = col_text(dates)))
}

# The header names a root drawn after every block, so it is written last, over
# a placeholder of its size (a root CID is always 36 bytes).
placeholder <- car_header(list(raw(36)))
car_path <- file.path(dir, "big.car")
car_con <- file(car_path, "w+b")
stream_con <- file(file.path(dir, "big.stream.cbor"), "wb")
writeBin(placeholder, car_con)
# Sizes in doubles: length() gives integers, whose sums stop at 2^31 - 1 bytes.
car_size <- as.numeric(length(placeholder))
stream_size <- 0
for (from in seq(1L, n, by = batch)) {
  to <- min(n, from + batch - 1L)
  data <- block_data(from, to)
  sections <- cat_cols(col_uvarint(36 + data$len), col(cids[(36 * (from - 1) + 1):(36 * to)], rep(36, col_n(data))),
                       data)
  writeBin(sections$bytes, car_con)
  writeBin(data$bytes, stream_con)
  car_size <- car_size + as.numeric(length(sections$bytes))
  stream_size <- stream_size + as.numeric(length(data$bytes))
  rm(data, sections)
  invisible(gc())
}
close(stream_con)
root <- cid_v1_bytes(matrix(as.raw(sample.int(256, 32, TRUE) - 1), nrow = 32))
header <- car_header(list(root))
stopifnot(length(header) == length(placeholder))
invisible(seek(car_con, 0, rw = "write"))
writeBin(header, car_con)
close(car_con)
stopifnot(file.size(car_path) == car_size)
cat(sprintf("big.car %.1f MB, %d blocks; big.stream.cbor %.1f MB\n", car_size / 1e6, n, stream_size / 1e6))
