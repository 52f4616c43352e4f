# decode_firehose(), read_firehose() and stream_firehose() against a model in R
# made from decode_dag_cbor_multi() and decode_car().

sample_path <- function() system.file("extdata", "firehose-sample.cbor", package = "libquarn")

# The model: every value pair of the stream; per #commit op a row, its record
# from the message's blocks by CID.
model_ops <- function(bytes) {
  values <- decode_dag_cbor_multi(bytes)
  rows <- list()
  events <- list()
  errors <- list()
  for (i in seq(1, length(values), by = 2)) {
    header <- values[[i]]
    body <- values[[i + 1]]
    if (identical(header$op, -1L)) {
      errors[[length(errors) + 1]] <- body
      next
    }
    if (!identical(header$t, "#commit")) {
      events[[length(events) + 1]] <- list(seq = as.numeric(body$seq), type = header$t, body = body)
      next
    }
    blocks <- decode_car(body$blocks)$blocks
    for (op in body$ops) {
      rows[[length(rows) + 1]] <- list(
        seq = as.numeric(body$seq), time = body$time, repo = body$repo, rev = body$rev, action = op$action,
        path = op$path, cid = if (is.null(op$cid)) NA_character_ else op$cid,
        record = if (is.null(op$cid)) NULL else blocks[[op$cid]])
    }
  }
  list(rows = rows, events = events, errors = errors)
}

expect_ops_match_model <- function(got, model) {
  col <- function(name, type) vapply(model$rows, function(r) r[[name]], type)
  expect_identical(got$seq, col("seq", 0))
  expect_identical(got[c("time", "repo", "rev", "action", "cid")],
                   new_frame(lapply(c(time = "time", repo = "repo", rev = "rev", action = "action", cid = "cid"),
                                    col, ""), length(model$rows)))
  expect_identical(paste0(got$collection, "/", got$rkey)[seq_len(nrow(got))], col("path", ""))
  expect_identical(got$uri, paste0("at://", col("repo", ""), "/", col("path", ""))[seq_len(nrow(got))])
  expect_identical(got$record, lapply(model$rows, `[[`, "record"))
}

no_error_frames <- function(expr) {
  withCallingHandlers(expr, libquarn_firehose_error = function(w) invokeRestart("muffleWarning"))
}

new_frame <- function(columns, n) structure(columns, class = "data.frame", row.names = .set_row_names(n))

test_that("the shipped session reads as the model says: ops, events and the error frame", {
  bytes <- readBin(sample_path(), "raw", file.size(sample_path()))
  model <- model_ops(bytes)
  w <- NULL
  got <- withCallingHandlers(read_firehose(sample_path()), libquarn_firehose_error = function(x) {
    w <<- x
    invokeRestart("muffleWarning")
  })
  expect_ops_match_model(got, model)
  expect_setequal(unique(got$action), c("create", "update", "delete"))
  expect_null(got$record[[which(got$action == "delete")]])
  events <- attr(got, "events")
  expect_identical(events$type, vapply(model$events, `[[`, "", "type"))
  expect_identical(events$seq, vapply(model$events, `[[`, 0, "seq"))
  expect_identical(events$body, lapply(model$events, `[[`, "body"))
  expect_identical(events$repo, vapply(model$events, function(e) e$body$did, ""))
  expect_identical(c(w$error, w$message), c(model$errors[[1]]$error, model$errors[[1]]$message))
  expect_match(conditionMessage(w), "ConsumerTooSlow")
  # The same from the bytes, and from a list of one message each.
  expect_identical(suppressWarnings(decode_firehose(bytes)), got)
})

test_that("stream_firehose() without a handler is read_firehose(); with one, its pages join to it", {
  whole <- suppressWarnings(read_firehose(sample_path()))
  for (pagesize in c(1, 7, 10000)) {
    expect_identical(suppressWarnings(stream_firehose(sample_path(), pagesize = pagesize, verbose = FALSE)), whole)
    pages <- list()
    events <- 0L
    counts <- suppressWarnings(stream_firehose(sample_path(), function(p) {
      expect_lte(nrow(p), pagesize)
      events <<- events + nrow(attr(p, "events"))
      pages[[length(pages) + 1]] <<- p
    }, pagesize = pagesize, verbose = FALSE))
    joined <- do.call(rbind, lapply(pages, function(p) {
      attr(p, "events") <- NULL
      p
    }))
    rownames(joined) <- NULL
    plain <- whole
    attr(plain, "events") <- NULL
    expect_identical(as.list(joined), as.list(plain))
    expect_identical(events, nrow(attr(whole, "events")))
    expect_identical(counts$rows, as.numeric(nrow(whole)))
  }
  # Pieces so small that they end at every kind of place inside a message.
  old <- options(libquarn.firehose_piece = 1)
  on.exit(options(old))
  for (piece in c(1, 97, 1000)) {
    options(libquarn.firehose_piece = piece)
    expect_identical(suppressWarnings(stream_firehose(sample_path(), pagesize = 4, verbose = FALSE)), whole)
  }
  options(old)
  # One collection: its rows alone, the records' fields as columns.
  posts <- suppressWarnings(read_firehose(sample_path(), "app.bsky.feed.post"))
  expect_identical(posts$rkey, whole$rkey[whole$collection == "app.bsky.feed.post"])
  expect_identical(names(posts)[1:8], c("seq", "time", "repo", "rev", "action", "rkey", "uri", "cid"))
  texts <- vapply(whole$record[whole$collection == "app.bsky.feed.post"],
                  function(r) if (is.null(r)) NA_character_ else r$text, "")
  expect_identical(posts$text, texts)
  expect_identical(suppressWarnings(stream_firehose(sample_path(), pagesize = 3, verbose = FALSE,
                                                    collection = "app.bsky.feed.post")), posts)
})

fixture_messages <- function() {
  skip_if_not_installed("jsonlite")
  skip_if_not_installed("digest")
  dir <- fixture_path("real-world", "atproto-indigo", "firehose")
  lapply(list.files(dir, pattern = "[.]json$", full.names = TRUE), function(file) {
    json <- jsonlite::fromJSON(file, simplifyVector = FALSE)
    car_path <- sub("[.]json$", ".blocks.car", file)
    blocks <- readBin(car_path, "raw", file.size(car_path))
    ops <- lapply(json$ops, function(o) {
      repo_op(o$action, o$path, if (is.null(o$cid)) NULL else cid_from_text(o$cid$`$link`))
    })
    body <- commit_event(seq = json$seq, repo = json$repo, rev = json$rev, since = json$since,
                         commit = cid_from_text(json$commit$`$link`), blocks = blocks, ops = ops,
                         time = json$time, blobs = list(), rebase = json$rebase, tooBig = json$tooBig)
    list(json = json, blocks = blocks, message = write_firehose_message(list(op = 1L, t = "#commit"), body))
  })
}

test_that("the real #commit events give their ops, records checked against their CIDs", {
  fixtures <- fixture_messages()
  got <- decode_firehose(lapply(fixtures, `[[`, "message"))
  expect_identical(decode_firehose(unlist(lapply(fixtures, `[[`, "message"))), got)
  ops <- unlist(lapply(fixtures, function(f) lapply(f$json$ops, function(o) c(o, list(f = f)))), recursive = FALSE)
  expect_identical(nrow(got), length(ops))
  for (i in seq_along(ops)) {
    o <- ops[[i]]
    expect_identical(got$seq[[i]], o$f$json$seq)
    expect_identical(got$repo[[i]], o$f$json$repo)
    expect_identical(paste0(got$collection[[i]], "/", got$rkey[[i]]), o$path)
    expect_identical(got$cid[[i]], o$cid$`$link`)
    expect_identical(got$record[[i]], decode_car(o$f$blocks)$blocks[[o$cid$`$link`]])
    expect_false(is.null(got$record[[i]]))
  }
  expect_gt(max(got$seq), 2^31)
})

test_that("a message that cannot be read is skipped and counted", {
  bytes <- readBin(sample_path(), "raw", file.size(sample_path()))
  whole <- suppressWarnings(decode_firehose(bytes))
  messages <- list(
    c(hex("a2 626f70 01 6174 67 23636f6d6d6974"), hex("ff")),  # a body that is no value
    hex("01 02"),                                                                             # a header that is no map
    hex("a1 626f70 01"))                                                                      # a header without its body
  expect_identical(nrow(suppressWarnings(decode_firehose(messages))), 0L)
  w <- tryCatch(decode_firehose(messages), libquarn_incomplete = function(w) w)
  expect_identical(w$count, 3)
  expect_match(w$reason, "does not decode")
  # Back to back: a cut message at the end is one unreadable message, the rest is read.
  cut <- c(bytes, bytes[1:40])
  w <- tryCatch(no_error_frames(decode_firehose(cut)), libquarn_incomplete = function(w) w)
  expect_identical(c(w$count, w$offset), c(1, length(bytes)))
  path <- tempfile()
  writeBin(cut, path)
  a <- suppressWarnings(read_firehose(path))
  expect_identical(a, whole)
  expect_identical(suppressWarnings(stream_firehose(path, pagesize = 5, verbose = FALSE)), a)
  w <- tryCatch(no_error_frames(stream_firehose(path, verbose = FALSE)), libquarn_incomplete = function(w) w)
  expect_identical(c(w$count, w$offset), c(1, length(bytes)))
})

test_that("a record whose block does not match its CID is NULL", {
  skip_if_not_installed("digest")
  record <- cbor(list(`$type` = "app.bsky.feed.like", createdAt = "2025-01-01T00:00:00.000Z"))
  cid <- block_cid(record)
  commit <- cbor(list(did = "did:plc:x", version = 3L))
  commit_cid <- block_cid(commit)
  spoilt <- record
  spoilt[length(spoilt)] <- as.raw(0x30)
  message <- function(data) {
    blocks <- car_archive(list(commit_cid), list(commit_cid, cid), list(commit, data))
    write_firehose_message(list(op = 1L, t = "#commit"), commit_event(
      5e9, "did:plc:x", "3kaaa", NULL, commit_cid, blocks,
      list(repo_op("create", "app.bsky.feed.like/3kaaaaaaaaaaa", cid)), "2025-01-01T00:00:00.000Z"))
  }
  got <- decode_firehose(list(message(record), message(spoilt)))
  expect_identical(got$cid, rep(cid_text(cid), 2))
  expect_identical(got$record[[1]], decode_dag_cbor(record))
  expect_null(got$record[[2]])
  expect_identical(got$seq, c(5e9, 5e9))
})

test_that("arguments are checked", {
  expect_error(decode_firehose("x"), "`data`")
  expect_error(decode_firehose(list(raw(1), 1)), "`data`")
  expect_error(read_firehose(sample_path(), collection = NA), "`collection`")
  expect_error(stream_firehose(sample_path(), handler = 1), "`handler`")
  expect_error(stream_firehose(sample_path(), pagesize = 0), "`pagesize`")
})
