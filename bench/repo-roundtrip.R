# The search-tree walk on a large repository: random keys written by the tests'
# tree writer (layers from SHA-256, prefix compression), read back by
# read_repo(), which must give exactly the keys and record CIDs written, in
# order. Too slow for the test suite at this size (writing takes minutes).
# Usage: Rscript bench/repo-roundtrip.R [N] [LIB]
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0) as.numeric(args[[1]]) else 1e5
if (length(args) > 1) .libPaths(c(args[[2]], .libPaths()))
library(libquarn)
for (f in c("helper-cbor-writer.R", "helper-repo-writer.R")) source(file.path("tests", "testthat", f))
set.seed(20270103)
tids <- strsplit("234567abcdefghijklmnopqrstuvwxyz", "")[[1]]
collections <- sample(c("app.bsky.feed.post", "app.bsky.feed.like", "app.bsky.graph.follow"), n, TRUE)
keys <- unique(paste0(collections, "/", vapply(seq_len(n), function(i) paste(sample(tids, 13, TRUE), collapse = ""), "")))
keys <- keys[order(keys, method = "radix")]
data <- lapply(keys, function(k) cbor(list(`$type` = sub("/.*", "", k), createdAt = "2024-03-01T10:00:00.000Z")))
cids <- lapply(data, block_cid)
tree <- build_tree(keys, cids, data, vapply(keys, key_layer, 0))
commit <- cbor(list(did = "did:plc:roundtriproundtriproundt", version = 3L, data = link(tree$cid),
                    rev = "3kabcdefghij2", prev = NULL, sig = as.raw(rep(0xa5, 64))))
commit_cid <- block_cid(commit)
path <- tempfile(fileext = ".car")
writeBin(car_archive(list(commit_cid), c(list(commit_cid), lapply(tree$blocks, `[[`, "cid")),
                     c(list(commit), lapply(tree$blocks, `[[`, "data"))), path)
repo <- read_repo(path)
written <- decode_cids(vapply(cids, function(cid) paste0("f", paste(sprintf("%02x", as.integer(cid)), collapse = "")), ""))$cid
ok <- identical(paste0(repo$collection, "/", repo$rkey), keys) && identical(repo$cid, written)
cat(sprintf("%d records written, %d read back; keys and CIDs %s\n", length(keys), nrow(repo),
            if (ok) "identical" else "DIFFER"))
