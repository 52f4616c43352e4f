# Writes inst/extdata/firehose-sample.cbor: a small recorded session of the AT
# Protocol event stream (com.atproto.sync.subscribeRepos), its messages written
# back to back, each a header {op, t} and a body. A few accounts post, like,
# follow, edit and delete (#commit messages of one op each, their blocks a CAR
# v1 archive of the commit and the new record), one account changes its handle
# (#identity) and one is deactivated (#account); the session ends with an error
# frame (op -1).
#
# Everything is made up and seeded: the same bytes come out on every run. The
# commits' tree links and signatures are random stand-ins (no tree is written);
# every record block is named by the CID of its bytes, so readers can check it.
# Needs the 'digest' package for SHA-256.
#
# Usage: Rscript tools/make-firehose-sample.R   (from the repository root)

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "tests", "testthat", "helper-cbor-writer.R"))
source(file.path(here, "..", "tests", "testthat", "helper-repo-writer.R"))
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20250206)

b32 <- c(letters, 2:7)
rand_did <- function() paste0("did:plc:", paste(sample(b32, 24, TRUE), collapse = ""))
rand_bytes <- function(n) as.raw(sample(0:255, n, TRUE))
sortable <- strsplit("234567abcdefghijklmnopqrstuvwxyz", "")[[1]]
tid <- function(micros) {
  digits <- c((micros %/% 32^(10:0)) %% 32, sample(0:31, 2, TRUE))
  paste(sortable[digits + 1], collapse = "")
}
iso <- function(ms) {
  paste0(format(as.POSIXct(ms %/% 1000, origin = "1970-01-01", tz = "UTC"), "%Y-%m-%dT%H:%M:%S"),
         sprintf(".%03dZ", as.integer(ms %% 1000)))
}

people <- replicate(6, rand_did())
texts <- c("good morning", "coffee first", "the river is high today", "new release out \u2728",
           "Guten Morgen", "caf\u00e9 au lait", "\u4eca\u65e5\u306f\u3044\u3044\u5929\u6c17",
           "\u043f\u0440\u0438\u0432\u0435\u0442", "reading about graphs", "train delayed again")
now_ms <- as.numeric(as.POSIXct("2025-02-06 01:43:00", tz = "UTC")) * 1000
seq_no <- 4623075000
revs <- list()
posts <- list()       # rkey, did, cid of posts made, for likes, edits and deletes
messages <- list()

commit_message <- function(did, action, collection, rkey, record) {
  now_ms <<- now_ms + round(runif(1, 50, 900))
  seq_no <<- seq_no + round(runif(1, 1, 40))
  rev <- tid(now_ms * 1000)
  commit <- cbor(list(did = did, version = 3L, data = link(block_cid(rand_bytes(32))), rev = rev,
                      prev = NULL, sig = rand_bytes(64)))
  commit_cid <- block_cid(commit)
  cids <- list(commit_cid)
  blocks <- list(commit)
  cid <- NULL
  if (!is.null(record)) {
    data <- cbor(record)
    cid <- block_cid(data)
    cids <- c(cids, list(cid))
    blocks <- c(blocks, list(data))
  }
  path <- paste0(collection, "/", rkey)
  body <- commit_event(seq_no, did, rev, revs[[did]], commit_cid, car_archive(list(commit_cid), cids, blocks),
                       list(repo_op(action, path, cid)), iso(now_ms))
  revs[[did]] <<- rev
  messages[[length(messages) + 1L]] <<- write_firehose_message(list(op = 1L, t = "#commit"), body)
  invisible(list(did = did, rkey = rkey, cid = cid))
}

post <- function(did) {
  rkey <- tid(now_ms * 1000 + 7)
  rec <- list(`$type` = "app.bsky.feed.post", text = sample(texts, 1), createdAt = iso(now_ms),
              langs = list(sample(c("en", "de", "ja"), 1)))
  posts[[length(posts) + 1L]] <<- commit_message(did, "create", "app.bsky.feed.post", rkey, rec)
}
like <- function(did) {
  target <- posts[[sample(length(posts), 1)]]
  rec <- list(`$type` = "app.bsky.feed.like", createdAt = iso(now_ms),
              subject = list(uri = paste0("at://", target$did, "/app.bsky.feed.post/", target$rkey),
                             cid = target$cid))
  commit_message(did, "create", "app.bsky.feed.like", tid(now_ms * 1000 + 11), rec)
}
follow <- function(did) {
  rec <- list(`$type` = "app.bsky.graph.follow", createdAt = iso(now_ms),
              subject = sample(setdiff(people, did), 1))
  commit_message(did, "create", "app.bsky.graph.follow", tid(now_ms * 1000 + 13), rec)
}
other <- function(type, body) {
  now_ms <<- now_ms + round(runif(1, 50, 900))
  seq_no <<- seq_no + round(runif(1, 1, 40))
  body <- c(list(seq = cbor_int(seq_no)), body, list(time = iso(now_ms)))
  messages[[length(messages) + 1L]] <<- write_firehose_message(list(op = 1L, t = type), body)
}

for (who in people) post(who)
for (i in 1:30) {
  who <- sample(people, 1)
  u <- runif(1)
  if (u < 0.35) post(who) else if (u < 0.7) like(who) else follow(who)
  if (i == 12) other("#identity", list(did = people[[2]], handle = "mira.example.org"))
  if (i == 20) other("#account", list(did = people[[5]], active = FALSE, status = "deactivated"))
}
# An edit of a post and a delete of another.
edited <- posts[[3]]
commit_message(edited$did, "update", "app.bsky.feed.post", edited$rkey,
               list(`$type` = "app.bsky.feed.post", text = "edited: coffee second", createdAt = iso(now_ms),
                    langs = list("en")))
gone <- posts[[4]]
commit_message(gone$did, "delete", "app.bsky.feed.post", gone$rkey, NULL)
messages[[length(messages) + 1L]] <- write_firehose_message(
  list(op = -1L), list(error = "ConsumerTooSlow", message = "Stream consumer too slow"))

bytes <- unlist(messages)
dir.create(file.path("inst", "extdata"), recursive = TRUE, showWarnings = FALSE)
writeBin(bytes, file.path("inst", "extdata", "firehose-sample.cbor"))
cat(sprintf("wrote inst/extdata/firehose-sample.cbor (%d bytes, %d messages)\n", length(bytes),
            length(messages)))
