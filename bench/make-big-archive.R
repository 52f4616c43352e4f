# Writes a large CAR v1 archive for the benchmark: 260,000 blocks of about
# 420 bytes (some 110 MB), each a small record with a link to an earlier block,
# written with the same column-wise writer as bench/make-corpus.R. Beside it
# goes the same block data as a stream of values, for decode_dag_cbor_multi.
# Deterministic (fixed seed).
#
# Usage: Rscript bench/make-big-archive.R [DATA_DIR] [BLOCKS]
#   DATA_DIR  where to write big.car and big.stream.cbor (default bench/data)
#   BLOCKS    how many blocks (default 260000)

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[[1]] else "bench/data"
n <- if (length(args) >= 2) as.integer(args[[2]]) else 260000L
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
prev <- pmax(1, seq_len(n) - 1 - floor(rexp(n, 0.01)))  # an earlier block (the first links itself)
ntags <- sample(0:3, n, replace = TRUE)
tag_owner <- rep.int(seq_len(n), ntags)
dates <- format(as.POSIXct("2024-01-01", tz = "UTC") + sort(runif(n, 0, 365 * 86400)),
                "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
b32 <- c(letters, 2:7)
dids <- paste0("did:plc:", vapply(seq_len(n), function(i) paste(sample(b32, 24, TRUE), collapse = ""), ""))

# Keys in canonical order: by length, then by bytes.
data <- col_map(list(
  n = col_int(seq_len(n)),
  kind = col_text(sample(kinds, n, replace = TRUE)),
  prev = col_link(cids[as.vector(outer(1:36, (prev - 1) * 36, `+`))]),
  tags = col_array(col_text(paste0("#", sample(words, length(tag_owner), TRUE))), tag_owner, n),
  text = col_text(texts(sample(20:60, n, replace = TRUE))),
  owner = col_map(list(did = col_text(dids), name = col_text(sample(words, n, TRUE)))),
  score = col_float(round(runif(n), 4)),
  createdAt = col_text(dates)))

root <- cid_v1_bytes(matrix(as.raw(sample.int(256, 32, TRUE) - 1), nrow = 32))
car <- car_file(root, cids, data)
writeBin(car, file.path(dir, "big.car"))
writeBin(data$bytes, file.path(dir, "big.stream.cbor"))
cat(sprintf("big.car %.1f MB, %d blocks; big.stream.cbor %.1f MB\n", length(car) / 1e6, n,
            length(data$bytes) / 1e6))
