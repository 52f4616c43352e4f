# A test-only writer of AT Protocol repositories and firehose messages, built on
# the DAG-CBOR and CAR writer of helper-cbor-writer.R (cbor, link, block_cid,
# car_archive). tools/make-repo-export.R uses its search-tree builder too.
#
#   write_repo(records, ...)           a repository export as a CAR v1 file
#   write_firehose_message(h, body)   one frame: two DAG-CBOR values back to back
#   commit_event(...), repo_op(...)    the body of a #commit event
#   cid_from_text(text)                a base32 CIDv1 text ("b...") as binary
#
# Needs the 'digest' package for SHA-256.

# ---- the search tree ------------------------------------------------------------

# A key's layer: the number of leading zero bits of the SHA-256 of the key, halved.
key_layer <- function(key) {
  nib <- strtoi(strsplit(digest::digest(charToRaw(key), algo = "sha256", serialize = FALSE), "")[[1]], 16L)
  first <- which(nib != 0)[[1]]
  (4 * (first - 1) + c(4, 3, 2, 2, 1, 1, 1, 1, rep(0, 8))[[nib[[first]] + 1]]) %/% 2
}
# How many leading bytes two keys share, as an integer (written as a CBOR integer).
common_prefix <- function(a, b) {
  a <- charToRaw(a); b <- charToRaw(b)
  n <- min(length(a), length(b))
  differ <- which(a[seq_len(n)] != b[seq_len(n)])
  if (length(differ)) differ[[1]] - 1L else n
}

# The tree of the records `keys` (in the order the entries are to be written,
# normally sorted by bytes) whose values are `cids`: the root's CID and every
# node and record block, each node before what it links to. `alter`, when given,
# is called on each node's value just before it is encoded, lowest nodes first,
# and returns the value to encode instead.
build_tree <- function(keys, cids, data, layers, alter = NULL) {
  node <- function(idx, h) {
    here <- idx[layers[idx] == h]
    below <- function(part) if (length(part)) node(part, h - 1) else NULL
    left <- below(idx[idx < if (length(here)) here[[1]] else Inf])
    entries <- list()
    after <- list()
    prev <- ""
    for (j in seq_along(here)) {
      i <- here[[j]]
      right <- below(idx[idx > i & idx < if (j < length(here)) here[[j + 1]] else Inf])
      p <- common_prefix(prev, keys[[i]])
      key <- charToRaw(keys[[i]])
      entries[[j]] <- list(p = p, k = key[seq_len(length(key) - p) + p], v = link(cids[[i]]),
                           t = if (is.null(right)) NULL else link(right$cid))
      after <- c(after, list(list(cid = cids[[i]], data = data[[i]])), right$blocks)
      prev <- keys[[i]]
    }
    value <- list(l = if (is.null(left)) NULL else link(left$cid), e = entries)
    if (!is.null(alter)) value <- alter(value)
    bytes <- cbor(value)
    cid <- block_cid(bytes)
    list(cid = cid, blocks = c(list(list(cid = cid, data = bytes)), left$blocks, after))
  }
  node(seq_along(keys), if (length(keys)) max(layers) else 0)
}

# ---- a repository export ------------------------------------------------------------

# Writes `records` (a named list, "collection/rkey" -> an R value for cbor()) as
# a repository export: the commit {did, version, data, rev, prev: null, sig},
# then the tree's nodes and records. `damage` spoils it on purpose:
#   "drop_node"      leaves out the first node finished (the lowest, leftmost)
#   "drop_record"    leaves out the first record's block
#   "swap_keys"      writes the first two keys' entries the other way round
#   "not_tree_node"  writes the first node finished as {l: null, e: "not a list"}
# Returns a list: path, commit and data (the commit's and the root node's binary
# CIDs), keys (in written order), records (binary CIDs named by key), nodes (the
# nodes' binary CIDs, root first) and damaged (the binary CID or key spoilt).
write_repo <- function(records, did = "did:plc:testwriter00000000000000", version = 3L,
                       path = tempfile(fileext = ".car"), damage = NULL, rev = "3kabcdefghij2") {
  stopifnot(is.list(records), length(records) == 0 || !is.null(names(records)), !anyDuplicated(names(records)))
  if (!is.null(damage)) damage <- match.arg(damage, c("drop_node", "drop_record", "swap_keys", "not_tree_node"))
  keys <- sort(names(records), method = "radix")
  if (identical(damage, "swap_keys")) {
    stopifnot(length(keys) >= 2)
    keys[1:2] <- keys[2:1]
  }
  data <- lapply(keys, function(k) cbor(records[[k]]))
  cids <- lapply(data, block_cid)
  first <- NULL  # the value of the first node finished, once it is
  spoil <- function(value) if (identical(damage, "not_tree_node")) list(l = NULL, e = "not a list") else value
  alter <- function(value) {
    if (!is.null(first)) return(value)
    first <<- value
    spoil(value)
  }
  tree <- build_tree(keys, cids, data, vapply(keys, key_layer, 0), alter)
  is_node <- vapply(tree$blocks, function(b) !any(vapply(cids, identical, NA, b$cid)), NA)
  nodes <- lapply(tree$blocks[is_node], `[[`, "cid")
  blocks <- tree$blocks
  damaged <- NULL
  if (identical(damage, "not_tree_node")) damaged <- block_cid(cbor(spoil(first)))
  if (identical(damage, "drop_node")) {
    damaged <- block_cid(cbor(first))
    blocks <- Filter(function(b) !identical(b$cid, damaged), blocks)
  }
  if (identical(damage, "drop_record")) {
    damaged <- keys[[1]]
    blocks <- Filter(function(b) !identical(b$cid, cids[[1]]), blocks)
  }
  sig <- as.raw(rep(0xa5, 64))  # a stand-in: the writer holds no key to sign with
  commit <- cbor(list(did = did, version = version, data = link(tree$cid), rev = rev, prev = NULL, sig = sig))
  commit_cid <- block_cid(commit)
  writeBin(car_archive(list(commit_cid), c(list(commit_cid), lapply(blocks, `[[`, "cid")),
                       c(list(commit), lapply(blocks, `[[`, "data"))), path)
  list(path = path, commit = commit_cid, data = tree$cid, keys = keys,
       records = stats::setNames(cids, keys), nodes = nodes, damaged = damaged)
}

# ---- the firehose ----------------------------------------------------------------------

# One frame of com.atproto.sync.subscribeRepos: the header, then the body.
write_firehose_message <- function(header, body) c(cbor(header), cbor(body))

# One op of a #commit: binary CIDs (or NULL) for `cid` and, when given, `prev`.
repo_op <- function(action, path, cid, prev = NULL, with_prev = !is.null(prev)) {
  op <- list(action = action, path = path, cid = if (is.null(cid)) NULL else link(cid))
  if (with_prev) op$prev <- if (is.null(prev)) NULL else link(prev)
  op
}

# The body of a #commit event: `commit` a binary CID, `blocks` the bytes of a CAR
# v1 archive, `ops` a list of repo_op(); `seq` a whole number, written as an
# integer however large. `extra` adds or replaces fields (a named list).
commit_event <- function(seq, repo, rev, since, commit, blocks, ops, time, blobs = list(),
                         rebase = FALSE, tooBig = FALSE, prev = NULL, extra = list()) {
  body <- list(seq = cbor_int(seq), repo = repo, rev = rev, since = since, commit = link(commit),
               blocks = blocks, ops = ops, time = time, blobs = blobs, rebase = rebase, tooBig = tooBig,
               prev = prev)
  body[names(extra)] <- extra
  body
}

# A CIDv1 in base32 text ("b" then lower-case RFC 4648 base32, no padding) as bytes.
cid_from_text <- function(text) {
  stopifnot(substr(text, 1, 1) == "b")
  symbols <- match(strsplit(substring(text, 2), "")[[1]], c(letters, 2:7)) - 1
  stopifnot(!anyNA(symbols))
  bits <- as.vector(vapply(symbols, function(s) as.integer(intToBits(s))[5:1], integer(5)))
  bits <- bits[seq_len(length(bits) %/% 8 * 8)]
  as.raw(colSums(matrix(bits, nrow = 8) * 2^(7:0)))
}
