# The test-only repository writer (helper-repo-writer.R) against the rules of
# the search tree, read back with decode_car() and walked here in R.

skip_if_not_installed("digest")

read_repo <- function(path) decode_car(readBin(path, "raw", file.size(path)))

# The in-order walk of the tree under `cid`: keys and record CID texts, with
# each node's prefix compression and layers checked on the way. Nodes that are
# missing, or whose `e` is not a list, are noted and not followed.
walk_tree <- function(blocks, cid) {
  out <- list(keys = character(), values = character(), missing = character(), bad = character())
  # The layers of all keys under the node, its own entries' included.
  visit <- function(cid) {
    node <- blocks[[cid]]
    if (is.null(node)) {
      out$missing <<- c(out$missing, cid)
      return(numeric())
    }
    expect_setequal(names(node), c("l", "e"))
    if (!is.list(node$e)) {
      out$bad <<- c(out$bad, cid)
      return(numeric())
    }
    below <- if (is.null(node$l)) numeric() else visit(node$l)
    prev <- ""
    mine <- numeric()
    for (e in node$e) {
      expect_setequal(names(e), c("p", "k", "v", "t"))
      key <- paste0(substr(prev, 1, e$p), rawToChar(e$k))
      expect_identical(e$p, as.integer(common_prefix(prev, key)))  # the longest shared prefix
      mine <- c(mine, key_layer(key))
      out$keys <<- c(out$keys, key)
      out$values <<- c(out$values, e$v)
      if (!is.null(e$t)) below <- c(below, visit(e$t))
      prev <- key
    }
    # A node's entries share one layer; the keys below it lie in lower layers.
    if (length(mine)) {
      expect_length(unique(mine), 1)
      expect_true(all(below < mine[[1]]))
    }
    c(mine, below)
  }
  visit(cid)
  out
}

# The bytes a decoded node was written from, rebuilt with the writer: its CID must
# be the node's name.
reencode_node <- function(node) {
  lnk <- function(text) if (is.null(text)) NULL else link(cid_from_text(text))
  cbor(list(l = lnk(node$l), e = lapply(node$e, function(e) list(p = e$p, k = e$k, v = lnk(e$v), t = lnk(e$t)))))
}

random_records <- function(n) {
  collections <- c("app.bsky.feed.post", "app.bsky.feed.like", "app.bsky.graph.follow", "app.bsky.actor.profile")
  tid <- strsplit("234567abcdefghijklmnopqrstuvwxyz", "")[[1]]
  keys <- unique(vapply(seq_len(n), function(i) {
    paste0(sample(collections, 1), "/", paste(sample(tid, sample(3:13, 1), TRUE), collapse = ""))
  }, ""))
  stats::setNames(lapply(keys, function(k) {
    list(`$type` = sub("/.*", "", k), createdAt = "2024-03-01T00:00:00.000Z", n = sample(1000L, 1))
  }), keys)
}

test_that("key layers follow the SHA-256 rule", {
  expect_identical(vapply(c("2653ae71", "blue", "app.bsky.feed.post/454397e440ec",
                            "app.bsky.feed.post/9adeb165882c"), key_layer, 0, USE.NAMES = FALSE),
                   c(0, 1, 4, 8))
})

test_that("written repositories walk back to their records, in key order", {
  set.seed(42)
  for (n in c(0, 1, 7, 60, 300)) {
    records <- random_records(n)
    r <- write_repo(records, version = if (n == 7) 2L else 3L)
    car <- read_repo(r$path)
    commit <- car$blocks[[car$header$roots]]
    expect_identical(car$header$roots, cid_text(r$commit))
    expect_identical(commit[c("did", "version", "prev")],
                     list(did = "did:plc:testwriter00000000000000", version = if (n == 7) 2L else 3L, prev = NULL))
    expect_identical(commit$data, cid_text(r$data))
    expect_length(commit$sig, 64)

    walk <- walk_tree(car$blocks, commit$data)
    expect_identical(walk$keys, sort(names(records), method = "radix"))
    expect_identical(walk$keys, r$keys)
    expect_identical(walk$values, vapply(r$records[walk$keys], cid_text, "", USE.NAMES = FALSE))
    expect_length(walk$missing, 0)
    for (k in walk$keys) expect_identical(car$blocks[[cid_text(r$records[[k]])]], records[[k]])
    # Every block is here once, under the CID of its bytes.
    expect_setequal(names(car$blocks), c(cid_text(r$commit), vapply(c(r$nodes, r$records), cid_text, "")))
    for (node in r$nodes) {
      expect_identical(cid_text(block_cid(reencode_node(car$blocks[[cid_text(node)]]))), cid_text(node))
    }
    expect_identical(r$nodes[[1]], r$data)
  }
})

test_that("each kind of damage spoils the tree as asked", {
  set.seed(7)
  records <- random_records(80)
  sorted <- sort(names(records), method = "radix")
  clean <- write_repo(records)
  for (damage in c("drop_node", "drop_record", "swap_keys", "not_tree_node")) {
    r <- write_repo(records, damage = damage)
    blocks <- read_repo(r$path)$blocks
    root <- blocks[[cid_text(r$commit)]]$data
    switch(damage,
      drop_node = {
        expect_false(cid_text(r$damaged) %in% names(blocks))
        expect_true(any(vapply(clean$nodes, identical, NA, r$damaged)))
        walk <- walk_tree(blocks, root)
        expect_identical(walk$missing, cid_text(r$damaged))
        expect_true(all(walk$keys %in% sorted) && length(walk$keys) < length(sorted))
        expect_identical(walk$keys, sort(walk$keys, method = "radix"))
      },
      drop_record = {
        expect_identical(r$damaged, sorted[[1]])
        expect_null(blocks[[cid_text(r$records[[sorted[[1]]]])]])
        expect_identical(walk_tree(blocks, root)$keys, sorted)
      },
      swap_keys = {
        expect_identical(r$keys[1:2], sorted[2:1])
        walk <- walk_tree(blocks, root)
        expect_identical(walk$keys, r$keys)  # the walk meets the first two the other way round
        expect_identical(sort(walk$keys, method = "radix"), sorted)
      },
      not_tree_node = {
        expect_identical(blocks[[cid_text(r$damaged)]], list(e = "not a list", l = NULL))
        walk <- walk_tree(blocks, root)
        expect_identical(walk$bad, cid_text(r$damaged))
        expect_true(all(walk$keys %in% sorted) && length(walk$keys) < length(sorted))
        expect_identical(walk$keys, sort(walk$keys, method = "radix"))
      }
    )
  }
})

# DAG-JSON bytes: base64 without padding.
unbase64 <- function(s) jsonlite::base64_dec(paste0(s, strrep("=", (4 - nchar(s) %% 4) %% 4)))

# A DAG-JSON value (as jsonlite reads it, simplifyVector = FALSE) as a value for
# cbor(): {"$link"} a link, {"$bytes"} bytes, whole numbers integers.
from_dag_json <- function(x) {
  if (is.list(x) && identical(names(x), "$link")) return(link(cid_from_text(x[[1]])))
  if (is.list(x) && identical(names(x), "$bytes")) return(unbase64(x[[1]]))
  if (is.list(x)) return(lapply(x, from_dag_json))
  if (is.numeric(x) && x == round(x)) return(if (abs(x) < 2^31) as.integer(x) else cbor_int(x))
  x
}

test_that("the firehose writer rebuilds the real #commit events from their JSON and blocks", {
  skip_if_not_installed("jsonlite")
  dir <- fixture_path("real-world", "atproto-indigo", "firehose")
  files <- list.files(dir, pattern = "[.]json$", full.names = TRUE)
  expect_length(files, 4)
  for (file in files) {
    json <- jsonlite::fromJSON(file, simplifyVector = FALSE)
    car_path <- sub("[.]json$", ".blocks.car", file)
    blocks <- readBin(car_path, "raw", file.size(car_path))
    expect_identical(unbase64(json$blocks$`$bytes`), blocks)
    ops <- lapply(json$ops, function(o) repo_op(o$action, o$path, cid_from_text(o$cid$`$link`)))
    body <- commit_event(seq = json$seq, repo = json$repo, rev = json$rev, since = json$since,
                         commit = cid_from_text(json$commit$`$link`), blocks = blocks, ops = ops,
                         time = json$time, blobs = json$blobs, rebase = json$rebase, tooBig = json$tooBig,
                         prev = json$prev)
    header <- list(op = 1L, t = "#commit")
    message <- write_firehose_message(header, body)
    # The same bytes as the JSON's own fields written one by one.
    expect_identical(message, c(cbor(header), cbor(from_dag_json(json))), info = basename(file))
    values <- decode_dag_cbor_multi(message)
    expect_length(values, 2)
    expect_identical(values[[1]], header)
    got <- values[[2]]
    expect_setequal(names(got), names(json))
    expect_identical(got$blocks, blocks)
    expect_equal(as.numeric(got$seq), json$seq)
    expect_identical(got$commit, json$commit$`$link`)
    expect_identical(got[c("repo", "rev", "since", "time", "rebase", "tooBig")],
                     json[c("repo", "rev", "since", "time", "rebase", "tooBig")])
    expect_identical(lapply(got$ops, `[[`, "cid"), lapply(json$ops, function(o) o$cid$`$link`))
    expect_identical(lapply(got$ops, `[[`, "path"), lapply(json$ops, `[[`, "path"))
    # The blocks hold the commit the event names, and each new record.
    car <- decode_car(blocks)
    expect_identical(car$header$roots, json$commit$`$link`)
    for (o in json$ops) expect_false(is.null(car$blocks[[o$cid$`$link`]]), info = o$path)
  }
})
