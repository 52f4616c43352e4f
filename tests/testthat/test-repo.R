# read_repo() against a walk of the search tree in R over read_car()'s blocks,
# on the real exports and on repositories written by helper-repo-writer.R.

repo_keys <- function(repo) paste0(repo$collection, "/", repo$rkey)[seq_len(nrow(repo))]

# The R model: the in-order walk of the tree from the commit, over the blocks
# of read_car(); keys and record CIDs, and the nodes it could not find.
model_walk <- function(blocks, root) {
  out <- list(keys = character(), cids = character(), missing = character())
  visit <- function(cid) {
    node <- blocks[[cid]]
    if (is.null(node)) {
      out$missing <<- c(out$missing, cid)
      return()
    }
    if (!is.null(node$l)) visit(node$l)
    prev <- raw(0)
    for (e in node$e) {
      key <- c(prev[seq_len(e$p)], e$k)
      out$keys <<- c(out$keys, rawToChar(key))
      out$cids <<- c(out$cids, e$v)
      prev <- key
      if (!is.null(e$t)) visit(e$t)
    }
  }
  visit(root)
  out
}

# read_repo() checked against the model on the file at `path`; the problems'
# warning, when one is expected, is returned.
expect_repo_matches_model <- function(path, problems_expected = FALSE) {
  car <- read_car(path)
  commit <- car$blocks[[car$header$roots[[1]]]]
  model <- model_walk(car$blocks, commit$data)
  warned <- NULL
  repo <- withCallingHandlers(read_repo(path), libquarn_repo_problem = function(w) {
    warned <<- w
    invokeRestart("muffleWarning")
  })
  expect_identical(!is.null(warned), problems_expected, info = path)
  expect_identical(repo_keys(repo), model$keys, info = path)
  expect_identical(repo$cid, model$cids)
  expect_identical(repo$uri, paste0("at://", commit$did, "/", model$keys))
  expect_identical(repo$record, unname(lapply(model$cids, function(cid) car$blocks[[cid]])))
  expect_identical(attr(repo, "commit"),
                   list(did = commit$did, version = commit$version, rev = commit$rev, data = commit$data,
                        prev = commit$prev, sig = commit$sig, cid = car$header$roots[[1]]))
  list(repo = repo, warning = warned, model = model)
}

values_frame <- get("values_frame", asNamespace("libquarn"))

test_that("the real exports read as their trees say, the commit's fields included", {
  dir <- fixture_path("real-world", "atproto-indigo")
  for (name in c("greenground.repo.car", "paul_staging.repo.car", "fakermaker.repo.car")) {
    got <- expect_repo_matches_model(file.path(dir, name))
    expect_gt(nrow(got$repo), 0)
    expect_false(any(vapply(got$repo$record, is.null, NA)))
  }
  fakermaker <- read_repo(file.path(dir, "fakermaker.repo.car"))
  expect_identical(attr(fakermaker, "commit")$version, 2L)
  expect_null(attr(fakermaker, "commit")$rev)
  expect_true("rev" %in% names(attr(fakermaker, "commit")))
})

test_that("a partial export gives what it holds and says what it lacks", {
  path <- fixture_path("real-world", "atproto-indigo", "repo_slice.car")
  got <- expect_repo_matches_model(path, problems_expected = TRUE)
  problems <- got$warning$problems
  expect_identical(names(problems), c("key", "cid", "problem"))
  expect_setequal(problems$cid[problems$problem == "node missing"], got$model$missing)
  held <- !vapply(got$repo$record, is.null, NA)
  expect_setequal(problems$key[problems$problem == "record missing"],
                  repo_keys(got$repo)[!held])
})

random_records <- function(n) {
  collections <- c("app.bsky.feed.post", "app.bsky.feed.like", "app.bsky.graph.follow", "app.bsky.actor.profile")
  tid <- strsplit("234567abcdefghijklmnopqrstuvwxyz", "")[[1]]
  keys <- unique(vapply(seq_len(n), function(i) {
    paste0(sample(collections, 1), "/", paste(sample(tid, sample(3:13, 1), TRUE), collapse = ""))
  }, ""))
  stats::setNames(lapply(keys, function(k) {
    list(`$type` = sub("/.*", "", k), createdAt = "2024-03-01T00:00:00.000Z", n = sample(1000L, 1),
         text = if (runif(1) < 0.5) paste(sample(letters, 5), collapse = "") else NULL)
  }), keys)
}

test_that("written repositories read back to the keys and records written", {
  skip_if_not_installed("digest")
  set.seed(1)
  for (n in c(0, 1, 30, 2000)) {
    records <- random_records(n)
    did <- "did:plc:abcdefghijklmnopqrstuvwx"
    r <- write_repo(records, did = did)
    repo <- read_repo(r$path)
    keys <- sort(names(records), method = "radix")
    expect_identical(repo_keys(repo), keys)
    expect_identical(repo$record, unname(records[keys]))
    expect_identical(repo$cid, vapply(r$records[keys], cid_text, "", USE.NAMES = FALSE))
    expect_identical(attr(repo, "commit")$cid, cid_text(r$commit))
    expect_identical(attr(repo, "commit")$data, cid_text(r$data))
    if (n == 0) expect_identical(dim(repo), c(0L, 5L))

    # One collection: its rows, the fields as columns.
    posts <- read_repo(r$path, "app.bsky.feed.post")
    mine <- keys[startsWith(keys, "app.bsky.feed.post/")]
    expect_identical(posts$rkey, sub(".*/", "", mine))
    expect_identical(names(posts)[1:3], c("rkey", "uri", "cid"))
    if (length(mine)) {
      # The fields as the frame builder makes them from the records' bytes.
      fields <- values_frame(lapply(records[mine], cbor), cids = posts$cid)$frame
      expect_identical(unclass(posts)[-(1:2)], unclass(fields)[names(fields)])
      expect_identical(posts$n, vapply(records[mine], `[[`, 0L, "n", USE.NAMES = FALSE))
      text <- vapply(records[mine], function(x) if (is.null(x$text)) NA_character_ else x$text, "")
      expect_identical(posts$text, unname(text))
    }
  }
})

test_that("each kind of damage is one problem, and the rest is read", {
  skip_if_not_installed("digest")
  set.seed(7)
  records <- random_records(300)
  keys <- sort(names(records), method = "radix")
  cases <- list(
    drop_node = "node missing", drop_record = "record missing", swap_keys = "key out of order",
    not_tree_node = "not a tree node")
  for (damage in names(cases)) {
    r <- write_repo(records, damage = damage)
    w <- NULL
    repo <- withCallingHandlers(read_repo(r$path), libquarn_repo_problem = function(x) {
      w <<- x
      invokeRestart("muffleWarning")
    })
    expect_s3_class(w, "libquarn_repo_problem")
    expect_identical(w$problems$problem, cases[[damage]], info = damage)
    read <- repo_keys(repo)
    expect_true(all(read %in% keys), info = damage)
    expect_identical(read, sort(read, method = "radix"), info = damage)
    switch(damage,
      drop_node = , not_tree_node = {
        expect_identical(w$problems$cid, cid_text(r$damaged))
        expect_lt(length(read), length(keys))
      },
      drop_record = {
        expect_identical(w$problems$key, r$damaged)
        expect_identical(read, keys)
        expect_null(repo$record[[1]])
      },
      swap_keys = {
        # The second key written (the first in order) comes after the first: it is skipped.
        expect_identical(w$problems$key, keys[[1]])
        expect_identical(read, keys[-1])
      })
  }
})

test_that("a block that does not match its CID is missing when verified, and used when not", {
  skip_if_not_installed("digest")
  records <- list(`app.bsky.feed.post/3kaaaaaaaaaaa` = list(`$type` = "app.bsky.feed.post", text = "hello"),
                  `app.bsky.feed.post/3kbbbbbbbbbbb` = list(`$type` = "app.bsky.feed.post", text = "world"))
  r <- write_repo(records)
  bytes <- readBin(r$path, "raw", file.size(r$path))
  at <- grepRaw(charToRaw("hello"), bytes, fixed = TRUE)
  bytes[at] <- charToRaw("j")
  writeBin(bytes, r$path)
  expect_warning(repo <- read_repo(r$path), class = "libquarn_repo_problem")
  w <- tryCatch(read_repo(r$path), warning = function(w) w)
  expect_identical(w$problems$problem, "record missing (its block does not match its CID)")
  expect_identical(w$problems$key, names(records)[[1]])
  expect_null(repo$record[[1]])
  expect_identical(repo$record[[2]], records[[2]])
  unchecked <- expect_silent(read_repo(r$path, verify = FALSE))
  expect_identical(unchecked$record[[1]]$text, "jello")
})

test_that("an archive cut short is read up to the cut, with both warnings", {
  skip_if_not_installed("digest")
  set.seed(3)
  r <- write_repo(random_records(200))
  bytes <- readBin(r$path, "raw", file.size(r$path))
  writeBin(bytes[seq_len(length(bytes) - 20)], r$path)
  warnings <- list()
  repo <- withCallingHandlers(read_repo(r$path), warning = function(w) {
    warnings[[length(warnings) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_s3_class(warnings[[1]], "libquarn_incomplete")
  # Where and why reading stopped, and the sections before it, as read_car() says.
  car_warning <- tryCatch(read_car(r$path), libquarn_incomplete = identity)
  expect_identical(warnings[[1]][c("offset", "reason", "read", "unit")], car_warning[c("offset", "reason", "read", "unit")])
  expect_match(warnings[[1]]$reason, "early eof")
  expect_s3_class(warnings[[2]], "libquarn_repo_problem")
  expect_true(all(warnings[[2]]$problems$problem %in% c("record missing", "node missing")))
  expect_gt(nrow(repo), 0)
})

test_that("arguments are checked", {
  path <- system.file("extdata", "repo-export.car", package = "libquarn")
  expect_error(read_repo(path, collection = 1), "`collection`")
  expect_error(read_repo(path, verify = NA), "`verify`")
  expect_error(read_repo(tempfile()), class = "libquarn_file_error")
  not_car <- tempfile()
  writeBin(as.raw(1:10), not_car)
  # A header that cannot be read fails as read_car()'s does.
  expect_identical(tryCatch(read_repo(not_car), error = conditionMessage),
                   sub("read_car", "read_repo", tryCatch(read_car(not_car), error = conditionMessage)))
})
