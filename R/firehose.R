# The AT Protocol event stream (com.atproto.sync.subscribeRepos) as data frames.
# The native routines firehose_table() and firehose_ends() (src/readers/
# firehose.cpp) read the messages' bytes; R only joins their tables.

#' Read AT Protocol firehose messages
#'
#' A firehose message (a frame of `com.atproto.sync.subscribeRepos`) is two
#' DAG-CBOR values back to back: a header `{op, t}` and a body. A dump of a
#' session is such messages written one after another.
#'
#' * `decode_firehose()` reads messages already in R: one raw vector holding
#'   one or more of them back to back, or a list of raw vectors of one message
#'   each (as a WebSocket client hands them over).
#' * `read_firehose()` reads a file or connection of messages back to back.
#' * `stream_firehose()` reads one in pieces and hands its rows to `handler` a
#'   page at a time, in bounded memory. Without a handler it returns exactly
#'   what `read_firehose()` returns.
#'
#' Each `#commit` message gives a row per operation. Its record is taken from
#' the message's `blocks` archive and checked against its CID; it is `NULL` for
#' deletes, and when the archive lacks the block or the block does not match.
#'
#' @section Other messages and errors:
#' Messages other than `#commit` (`#identity`, `#account`, `#sync` and any
#' other) are the attribute `"events"`: a data frame with columns `seq`, `type`,
#' `time`, `repo` (the body's `repo` or `did`) and `body` (a list of the bodies
#' as [decode_dag_cbor()] gives them). An error frame (`op` -1) signals a
#' warning of class `libquarn_firehose_error` with fields `error` and `message`.
#' A message that cannot be read is skipped; they are counted in one warning of
#' class `libquarn_incomplete` (fields `count`, `offset` and `reason` of the
#' first). Back to back, a message that does not decode ends the reading, since
#' nothing tells where the next one starts: the rest counts as one message.
#'
#' @param data A raw vector of messages back to back, or a list of raw vectors
#'   of one message each.
#' @param con A file path (one string), or a connection, as for [read_car()].
#' @param collection `NULL` for every operation, or one collection (an NSID
#'   such as `"app.bsky.feed.post"`) for its operations alone, with the records'
#'   fields as columns in place of `collection` and `record`, as [read_repo()]
#'   makes them (a delete is `NA` in every field).
#' @param handler `NULL`, or a function called with each page: a data frame of
#'   at most `pagesize` rows whose attribute `"events"` holds the other
#'   messages read since the page before.
#' @param pagesize Rows a page holds (the last may hold fewer).
#' @param verbose Report progress as the other paged readers do (see
#'   [stream_car()]): on by default in an interactive session only
#'   ([show_progress()]).
#' @return A data frame with a row per operation of every `#commit` message, in
#'   order: `seq` (a double: sequence numbers pass 2^31), `time` (text, as
#'   given), `repo`, `rev`, `action` (`"create"`, `"update"` or `"delete"`),
#'   `collection`, `rkey`, `uri` (`at://<repo>/<collection>/<rkey>`), `cid` (the
#'   record's CID text, `NA` for deletes) and `record` (a list). With a handler,
#'   `stream_firehose()` returns invisibly a list of `pages`, `rows` and
#'   `events` (counts).
#' @seealso [read_repo()] for a whole repository.
#' @examples
#' path <- system.file("extdata", "firehose-sample.cbor", package = "libquarn")
#' ops <- suppressWarnings(read_firehose(path))
#' table(ops$collection, ops$action)
#' attr(ops, "events")[c("seq", "type", "repo")]
#'
#' # The error frame at the end of the session
#' tryCatch(read_firehose(path), libquarn_firehose_error = function(w) w$error)
#'
#' posts <- suppressWarnings(read_firehose(path, "app.bsky.feed.post"))
#' head(posts[c("seq", "action", "rkey", "text")])
#'
#' # Pages of ten rows
#' suppressWarnings(stream_firehose(path, function(page) print(nrow(page)), pagesize = 10))
#' @name read_firehose
#' @export
read_firehose <- function(con, collection = NULL) {
  call <- sys.call()
  check_collection(collection, call)
  input <- open_input(con, call)
  on.exit(close_input(input))
  bytes <- take_all(input)
  chunk <- firehose_chunk(bytes, collection, 0)
  rm(bytes)
  firehose_result(list(chunk), collection, call)
}

#' @rdname read_firehose
#' @export
decode_firehose <- function(data, collection = NULL) {
  call <- sys.call()
  check_collection(collection, call)
  if (is.list(data)) {
    if (!all(vapply(data, is.raw, NA))) {
      stop(errorCondition("`data` must be a raw vector or a list of raw vectors", call = call))
    }
  } else if (!is.raw(data)) {
    stop(errorCondition("`data` must be a raw vector or a list of raw vectors", call = call))
  }
  firehose_result(list(firehose_chunk(data, collection, 0)), collection, call)
}

#' @rdname read_firehose
#' @export
stream_firehose <- function(con, handler = NULL, pagesize = 10000, verbose = show_progress(), collection = NULL) {
  call <- sys.call()
  check_collection(collection, call)
  check_stream_args(handler, pagesize, verbose, call)
  input <- open_input(con, call)
  on.exit(close_input(input))
  progress <- start_progress(verbose, input, "operations")
  # Bytes read at a time; an option for the tests, which cut messages everywhere.
  piece <- getOption("libquarn.firehose_piece", 2^20)
  chunks <- list()     # without a handler: every chunk read
  pending <- NULL      # with a handler: rows not handed over yet
  events <- list()     # with a handler: events not handed over yet
  notes <- list()      # with a handler: the chunks' errors and unreadable counts
  counts <- list(pages = 0L, rows = 0, events = 0)
  hand <- function(page) {
    counts$pages <<- counts$pages + 1L
    counts$rows <<- counts$rows + nrow(page)
    if (!is.null(collection)) page <- simplify_ops(page)
    attr(page, "events") <- bind_frames(events)
    events <<- list(attr(page, "events")[0L, , drop = FALSE])
    counts$events <<- counts$events + nrow(attr(page, "events"))
    progress_pause(progress)
    handler(page)
  }
  add <- function(chunk) {
    if (is.null(handler)) {
      chunks[[length(chunks) + 1L]] <<- chunk
      return()
    }
    notes[[length(notes) + 1L]] <<- firehose_notes(chunk)
    events[[length(events) + 1L]] <<- attr(chunk, "events")
    pending <<- if (is.null(pending)) strip_frame(chunk) else bind_frames(list(pending, chunk))
    while (nrow(pending) >= pagesize) {
      hand(slice_frame(pending, seq_len(pagesize)))
      pending <<- slice_frame(pending, seq_len(nrow(pending) - pagesize) + pagesize)
    }
  }
  buf <- raw(0)
  base <- 0
  repeat {
    more <- take_bytes(input, piece)
    done <- length(more) == 0L
    if (!done) buf <- c(buf, more)
    ends <- firehose_ends(buf)
    end <- ends[[1L]]
    if (end > 0) {
      add(firehose_chunk(buf[seq_len(end)], collection, base))
      buf <- buf[-seq_len(end)]
      base <- base + end
    }
    report_progress(progress, base, counts$rows + rows_kept(chunks))
    # A value cut inside a link can look broken rather than cut; only a tail
    # past the largest frame the stream sends (5 MB) is surely broken.
    broken <- ends[[2L]] == 1 && length(buf) > 2^23
    if (broken || done) {
      if (length(buf) > 0L || (length(chunks) == 0L && is.null(pending))) {
        add(firehose_chunk(buf, collection, base))
      }
      break
    }
  }
  report_progress(progress, base, counts$rows + rows_kept(chunks), last = TRUE)
  if (is.null(handler)) return(firehose_result(chunks, collection, call))
  if (nrow(pending) > 0L || sum(vapply(events, nrow, 0L)) > 0L) hand(pending)
  firehose_warnings(notes, call)
  invisible(counts)
}

check_collection <- function(collection, call) {
  if (!is.null(collection) && (!is.character(collection) || length(collection) != 1L || is.na(collection) ||
                               !nzchar(collection))) {
    stop(errorCondition("`collection` must be NULL or one collection name (a string)", call = call))
  }
}

# The native table of some messages; the first unreadable one's offset counted
# from the start of the whole input, `base` bytes before these.
firehose_chunk <- function(data, collection, base) {
  chunk <- firehose_table(data, if (is.null(collection)) "" else enc2utf8(collection))
  u <- attr(chunk, "unreadable")
  if (u$count > 0 && is.raw(data)) u$offset <- u$offset + base
  attr(chunk, "unreadable") <- u
  chunk
}

# The operations in the chunks kept for the result, for progress.
rows_kept <- function(chunks) sum(vapply(chunks, function(chunk) as.numeric(nrow(chunk)), 0))

# The chunks' rows joined, with their events, and their warnings signalled.
firehose_result <- function(chunks, collection, call) {
  frame <- bind_frames(chunks)
  if (!is.null(collection)) frame <- simplify_ops(frame)
  attr(frame, "events") <- bind_frames(lapply(chunks, attr, "events"))
  firehose_warnings(lapply(chunks, firehose_notes), call)
  frame
}

firehose_notes <- function(chunk) list(errors = attr(chunk, "errors"), unreadable = attr(chunk, "unreadable"))

# One warning per error frame, then one for the messages that could not be read.
firehose_warnings <- function(notes, call) {
  for (note in notes) {
    errors <- note$errors
    for (i in seq_along(errors$error)) {
      # The field `message` is the frame's own message; the condition's text
      # (conditionMessage()) also names the error.
      warning(structure(class = c("libquarn_firehose_error", "warning", "condition"),
                        list(message = errors$message[[i]], call = call, error = errors$error[[i]])))
    }
  }
  unreadable <- lapply(notes, `[[`, "unreadable")
  count <- sum(vapply(unreadable, function(u) u$count, 0))
  if (count > 0) {
    first <- unreadable[[which(vapply(unreadable, function(u) u$count > 0, NA))[[1L]]]]
    warning(warningCondition(
      sprintf("%s %s could not be read; the first at byte offset %s: %s", format(count),
              if (count == 1) "message" else "messages", format(first$offset, scientific = FALSE), first$reason),
      class = "libquarn_incomplete", call = call, count = count, offset = first$offset, reason = first$reason))
  }
}

# Rows of one collection: its records' fields as columns (see records_to_frame()).
# The records are bytes here (an empty map where an op has none), which the
# native frame builder takes all at once.
simplify_ops <- function(frame) {
  keep <- c("seq", "time", "repo", "rev", "action", "rkey", "uri")
  built <- values_frame(frame$record, cids = frame$cid)
  if (nrow(built$frame) == nrow(frame)) return(join_fields(unclass(frame)[keep], built$frame))
  records <- lapply(frame$record, decode_dag_cbor)
  records_to_frame(frame[c(keep, "cid")], records)
}

strip_frame <- function(frame) new_frame(unclass(frame)[names(frame)], nrow(frame))

bind_frames <- function(frames) {
  if (length(frames) == 1L) return(strip_frame(frames[[1L]]))
  columns <- lapply(names(frames[[1L]]), function(name) do.call(c, lapply(frames, `[[`, name)))
  names(columns) <- names(frames[[1L]])
  new_frame(columns, sum(vapply(frames, nrow, 0L)))
}

slice_frame <- function(frame, rows) {
  columns <- lapply(unclass(frame)[names(frame)], `[`, rows)
  new_frame(columns, length(rows))
}

#' @export
conditionMessage.libquarn_firehose_error <- function(c) {
  paste0("the firehose sent an error: ", c$error, ": ", c$message)
}
