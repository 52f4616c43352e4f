# Speed and memory of the AT Protocol readers.
#
#   read_repo(path, "app.bsky.feed.post") on a repository of 100,000 records
#   against read_car(path) on the same file; and read_firehose() on 50,000
#   real-shaped #commit messages (one op each, about 1.3 KB a message).
#
# Usage: Rscript bench/atproto.R [LIB]   (from the repository root; LIB is a
# library holding the package, e.g. /tmp/atproto-lib). Needs 'digest'. The
# repository is written with the test writer (a few minutes), and kept in
# $TMPDIR/libquarn-bench-repo.car for the next run.
args <- commandArgs(TRUE)
if (length(args)) .libPaths(c(args[[1]], .libPaths()))
library(libquarn)
source("tests/testthat/helper-cbor-writer.R")
source("tests/testthat/helper-repo-writer.R")
set.seed(1)

best_of <- function(n, f) {
  times <- replicate(n, {
    gc()
    system.time(f())[["elapsed"]]
  })
  min(times)
}
# The peak of R's heap (Vcells, in MB) while f runs, above what was in use before.
peak_mb <- function(f) {
  gc(reset = TRUE)
  before <- sum(gc()[, 2])
  f()
  sum(gc()[, 6]) - before
}

tids <- strsplit("234567abcdefghijklmnopqrstuvwxyz", "")[[1]]
rkey <- function(n) vapply(seq_len(n), function(i) paste(sample(tids, 13, TRUE), collapse = ""), "")
text <- function() paste(sample(c("morning", "coffee", "river", "train", "weather", "walk", "friends", "today",
                                  "great", "new", "release"), sample(5:25, 1), TRUE), collapse = " ")

path <- file.path(tempdir(), "..", "libquarn-bench-repo.car")
if (!file.exists(path)) {
  n <- 100000
  collections <- sample(c("app.bsky.feed.post", "app.bsky.feed.like", "app.bsky.graph.follow"), n, TRUE,
                        prob = c(0.4, 0.45, 0.15))
  keys <- unique(paste0(collections, "/", rkey(n)))
  records <- lapply(keys, function(k) {
    type <- sub("/.*", "", k)
    switch(type,
      app.bsky.feed.post = list(`$type` = type, text = text(), createdAt = "2024-03-01T10:00:00.000Z",
                                langs = list("en")),
      app.bsky.feed.like = list(`$type` = type, createdAt = "2024-03-01T10:00:00.000Z",
                                subject = list(uri = "at://did:plc:aaaaaaaaaaaaaaaaaaaaaaaa/app.bsky.feed.post/3kaaaaaaaaaaa",
                                               cid = "bafyreibebddcaqznlsr74kk6fbv5i66oi4flnxccevztum3u3vwdx7os3e")),
      list(`$type` = type, subject = "did:plc:bbbbbbbbbbbbbbbbbbbbbbbb", createdAt = "2024-03-01T10:00:00.000Z"))
  })
  cat("writing", length(keys), "records ...\n")
  # write_repo() sorts out which blocks are nodes in a way meant for test sizes;
  # its tree builder and archive writer are used straight here.
  order <- order(keys, method = "radix")
  keys <- keys[order]
  data <- lapply(records[order], cbor)
  cids <- lapply(data, block_cid)
  tree <- build_tree(keys, cids, data, vapply(keys, key_layer, 0))
  commit <- cbor(list(did = "did:plc:benchbenchbenchbenchbenc", version = 3L, data = link(tree$cid),
                      rev = "3kabcdefghij2", prev = NULL, sig = as.raw(rep(0xa5, 64))))
  commit_cid <- block_cid(commit)
  writeBin(car_archive(list(commit_cid), c(list(commit_cid), lapply(tree$blocks, `[[`, "cid")),
                       c(list(commit), lapply(tree$blocks, `[[`, "data"))), path)
}
size_mb <- file.size(path) / 2^20
cat(sprintf("repository: %.1f MB\n", size_mb))
t_car <- best_of(3, function() read_car(path))
t_all <- best_of(3, function() read_repo(path))
t_posts <- best_of(3, function() read_repo(path, "app.bsky.feed.post"))
t_noverify <- best_of(3, function() read_repo(path, "app.bsky.feed.post", verify = FALSE))
posts <- read_repo(path, "app.bsky.feed.post")
result_mb <- as.numeric(utils::object.size(posts)) / 2^20
m_posts <- peak_mb(function() read_repo(path, "app.bsky.feed.post"))
cat(sprintf("read_car: %.2f s; read_repo (all): %.2f s; read_repo(posts): %.2f s (%.2f x read_car), %.2f s unverified\n",
            t_car, t_all, t_posts, t_posts / t_car, t_noverify))
cat(sprintf("read_repo(posts): %d rows, peak %.0f MB over file %.1f MB + result %.1f MB (%.2f x)\n", nrow(posts),
            m_posts, size_mb, result_mb, m_posts / (size_mb + result_mb)))

# ---- the firehose ----------------------------------------------------------------
n_messages <- 50000
record <- function(i) cbor(list(`$type` = "app.bsky.feed.post", text = text(), createdAt = "2025-02-06T01:43:21.299Z",
                                langs = list("en")))
did <- "did:plc:sxtoas2sxjv6gh2bibdg3g4b"
one <- function(i) {
  data <- record(i)
  cid <- block_cid(data)
  # A commit and two tree nodes besides the record, as a real commit carries.
  commit <- cbor(list(did = did, version = 3L, data = link(block_cid(as.raw(i %% 256))), rev = "3lhhxizu5wr2d",
                      prev = NULL, sig = as.raw(sample(0:255, 64, TRUE))))
  nodes <- lapply(1:2, function(k) cbor(list(l = NULL, e = lapply(1:4, function(j) list(
    p = 0L, k = charToRaw(paste0("app.bsky.feed.post/", rkey(1))), v = link(cid), t = NULL)))))
  commit_cid <- block_cid(commit)
  blocks <- car_archive(list(commit_cid), c(list(commit_cid, cid), lapply(nodes, block_cid)),
                        c(list(commit, data), nodes))
  write_firehose_message(list(op = 1L, t = "#commit"), commit_event(
    4623075231 + i, did, "3lhhxizu5wr2d", "3lhhxiz32k52v", commit_cid, blocks,
    list(repo_op("create", paste0("app.bsky.feed.post/", rkey(1)), cid)), "2025-02-06T01:43:22.273Z"))
}
distinct <- lapply(seq_len(200), one)
stream <- unlist(distinct[rep(seq_len(200), length.out = n_messages)])
fpath <- tempfile(fileext = ".cbor")
writeBin(stream, fpath)
cat(sprintf("firehose: %d messages, %.0f bytes a message\n", n_messages, length(stream) / n_messages))
t_read <- best_of(3, function() read_firehose(fpath))
t_stream <- best_of(3, function() stream_firehose(fpath, function(p) NULL, verbose = FALSE))
t_decode <- best_of(3, function() decode_firehose(stream))
cat(sprintf("read_firehose: %.2f s (%.0f messages/s); stream_firehose with a handler: %.2f s (%.0f/s); decode_firehose: %.2f s (%.0f/s)\n",
            t_read, n_messages / t_read, t_stream, n_messages / t_stream, t_decode, n_messages / t_decode))

# ---- the whole process's peak (C++ memory included), in fresh processes ------------
hwm <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(.libPaths()[[1]])), "library(libquarn)",
               sprintf("path <- %s", deparse(path)), code,
               "s <- readLines('/proc/self/status'); cat(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', s, value = TRUE)))"),
             script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)) / 1024
}
if (file.exists("/proc/self/status")) {
  base <- hwm("invisible(0)")
  bytes <- hwm("x <- readBin(path, 'raw', file.size(path))")
  posts_hwm <- hwm("x <- read_repo(path, 'app.bsky.feed.post')")
  car_hwm <- hwm("x <- read_car(path)")
  cat(sprintf("process peak above an idle R: reading the file %.0f MB; read_repo(posts) %.0f MB (file + result = %.0f MB); read_car %.0f MB\n",
              bytes - base, posts_hwm - base, size_mb + result_mb, car_hwm - base))
}
