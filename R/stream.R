# Paged readers: archives and streams of any size, read a piece at a time and
# handed over a page at a time, built on the decoders as the whole-file readers
# are. Without a handler they give exactly what the whole-file readers give.

#' Read an archive or a stream of any size, a page at a time
#'
#' `stream_car()` reads a CAR archive and `stream_dag_cbor_multi()` a stream of
#' DAG-CBOR values stored back to back, from a file path or a connection, a
#' piece at a time. Like `jsonlite::stream_in()`, they hand what they read to
#' `handler` a page at a time, so a file larger than memory can be read: memory
#' holds about one piece of the file (8 MiB) and one page of values, whatever
#' the file's size.
#'
#' For `stream_car()`, a page is a named list of at most `pagesize` blocks, as
#' [decode_car()]'s `blocks` would hold those blocks: names are CID texts, values
#' in file order, and a CID that comes twice in the page keeps its later value.
#' Blocks that do not decode (or hold a text R cannot hold) are left out, as
#' `decode_car()` leaves them out. The archive's header, `list(version, roots)`,
#' is the page's attribute `"header"`: `attr(page, "header")$roots`.
#'
#' For `stream_dag_cbor_multi()`, a page is an unnamed list of at most
#' `pagesize` values, in stream order.
#'
#' Without a handler, the pages are joined and the result is exactly what
#' [read_car()] or [read_dag_cbor_multi()] gives for the same bytes, `identical()`
#' on every input, damaged or cut short ones too: a block of a CID already read
#' on an earlier page replaces its value, and `bytes_consumed` counts the bytes
#' of the values read. Reading stops where the decoders stop: at the first
#' section of an archive that cannot be framed, at the first value of a stream
#' that does not decode, or at the end. A damaged value ends the stream at once;
#' the reader does not read on past it.
#'
#' With `simplify = TRUE` (and `type`, `columns`: see "Records as data frames"
#' in [read_car()]), a page is a data frame of its records, typed over that
#' page's rows alone (a field may be integer on one page and double on the
#' next), with the count of its values that are not rows as its attribute
#' `"not_rows"` (and for `stream_car()` the header as its attribute
#' `"header"`). Without a handler, the result is `identical()` to the
#' whole-file reader's with the same arguments, typed over all rows: the
#' reader keeps the bytes of the rows (a CID read again on a later page takes
#' its first place, when its block decodes) and builds the one frame at the
#' end, so the peak of memory is about the kept bytes twice, then the bytes
#' and the frame; with a handler, memory holds a piece of the file and one
#' page's bytes and frame.
#'
#' With a handler, nothing is kept from one page to the next, and the call
#' returns, invisibly, how the reading went (see Value).
#'
#' When input is left unread (an archive cut short or damaged between blocks, a
#' stream whose values stop before its end), both signal a warning of class
#' `libquarn_incomplete` once the reading is over, as [read_car()] does.
#'
#' Both read CAR files of version 2 too, through the version 1 archive they
#' carry (the index is not read), its header marked as [read_car()] marks it
#' (the attribute `"car_version"`, `2L`); a file whose header puts that archive outside
#' the file raises an error of class `libquarn_car_v2_error`. Offsets
#' (`bytes_consumed`, `bytes_read`) count from the start of that archive.
#'
#' Paths and connections are taken as [read_car()] takes them.
#'
#' @section Pages and memory:
#' A page is handed over when it holds `pagesize` blocks or values, or when the
#' blocks or values read for it take 64 MiB of the file (the option
#' `libquarn.page_bytes` sets this budget, in bytes), so memory stays bounded by
#' bytes as well as by count. Blocks are checked and read by codec as
#' [read_car()] checks and reads them (`verify`, `by_codec`), with the same
#' `libquarn_unverified` warning once the reading is over.
#'
#' @param con A file path (one string), or a connection.
#' @param handler `NULL`, or a function called with each page.
#' @param pagesize The most blocks or values in a page.
#' @param verbose Report progress with a cli progress bar: the bytes handed
#'   over (of how many, with an ETA, when that is known), the blocks or values
#'   so far and the rate, then one closing [message()]. The default,
#'   [show_progress()], is on in an interactive session only.
#' @inheritParams read_car
#' @return Without a handler, what [read_car()] or [read_dag_cbor_multi()]
#'   returns. With one, invisibly, a list: `header` (for `stream_car()`), `pages`
#'   (the handler's calls), `blocks` or `values` (the blocks or values handed
#'   over), `left_out` (for `stream_car()`: blocks that did not decode, held a
#'   text R cannot hold or did not match their CID), `bytes_read` (the bytes of
#'   the archive or stream read through, as far as the decoders went),
#'   `complete` (`TRUE` when the input was read to its end) and `reason` (why
#'   reading stopped before the end, or `NA`); with `simplify = TRUE`, also
#'   `not_rows` (the values handed over that were not rows, over all pages).
#' @seealso [read_car()] to read a whole file at once.
#' @examples
#' path <- system.file("extdata", "repo-export.car", package = "libquarn")
#' # The type of every record, a page of 100 blocks at a time
#' types <- character()
#' stream_car(path, function(page) {
#'   is_record <- vapply(page, function(b) is.list(b) && is.character(b[["$type"]]), TRUE)
#'   types <<- c(types, vapply(page[is_record], `[[`, "", "$type"))
#' }, pagesize = 100)
#' table(types)
#'
#' # Without a handler: the same as read_car()
#' identical(stream_car(path, pagesize = 100), read_car(path))
#'
#' # Records as data frames, a page at a time: posts per day
#' days <- list()
#' stream_car(path, function(posts) {
#'   days[[length(days) + 1L]] <<- substr(posts$createdAt, 1, 10)
#' }, pagesize = 100, simplify = TRUE, type = "app.bsky.feed.post", columns = "createdAt")
#' table(unlist(days))
#' # Without a handler: read_car()'s frame, typed over all rows
#' identical(stream_car(path, pagesize = 100, simplify = TRUE),
#'           read_car(path, simplify = TRUE))
#'
#' events <- system.file("extdata", "repo-events.cbor", package = "libquarn")
#' done <- stream_dag_cbor_multi(events, function(page) NULL, pagesize = 50)
#' done$values
#' @export
stream_car <- function(con, handler = NULL, pagesize = 10000, verbose = show_progress(), n_max = Inf,
                       verify = TRUE, by_codec = TRUE, simplify = FALSE, type = NULL, columns = NULL) {
  call <- sys.call()
  check_stream_args(handler, pagesize, verbose, call)
  check_read_args(n_max, verify, by_codec, call)
  shape <- check_simplify_args(simplify, type, columns, call)
  input <- open_input(con, call)
  on.exit(close_input(input))
  buf <- enter_car_archive(input, call)
  piece <- piece_size()
  budget <- page_byte_budget()
  progress <- start_progress(verbose, input, "blocks")

  # The header section, read whole.
  repeat {
    head <- car_header(buf)
    if (head$state != "cut") break
    more <- take_bytes(input, max(piece, head$need, na.rm = TRUE))
    if (length(more) == 0L) break
    buf <- c(buf, more)
  }
  head <- car_header_of(buf, call)
  header <- car_file_header(head$header, input)
  empty <- car_page(raw(0), 0, 0, 0, FALSE, FALSE, "values", NULL, NULL)$blocks
  # With simplify, the pieces give the bytes of their kept blocks; a page's
  # frame is built from its own, and without a handler the one frame from all.
  sink <- if (simplify) "rows" else "values"
  # Sections are read from `at` in buf, whose first byte is byte `base` of the archive.
  at <- head$end
  base <- 0
  progress$read <- at

  pages <- list()
  parts <- list()
  in_page <- 0
  page_bytes <- 0
  counts <- list(pages = 0L, blocks = 0L, sections = 0, not_rows = 0)
  hand_over <- function() {
    page <- if (simplify) join_rows(parts) else join_blocks(parts, empty)
    parts <<- list()
    in_page <<- 0
    page_bytes <<- 0
    counts$pages <<- counts$pages + 1L
    counts$blocks <<- counts$blocks + if (simplify) length(page$cids) else length(page)
    if (is.null(handler)) {
      pages[[length(pages) + 1L]] <<- page
    } else {
      if (simplify) {
        page <- rows_frame(page, shape)
        counts$not_rows <<- counts$not_rows + attr(page, "not_rows")
      }
      attr(page, "header") <- header
      progress_pause(progress)
      handler(page)
    }
    report_progress(progress, progress$read, counts$blocks)
  }

  left_out <- 0
  unverified <- list(mismatched = character(), unchecked = character(), codes = numeric())
  stop <- NULL
  requested <- FALSE
  repeat {
    page <- car_page(buf, at, min(pagesize - in_page, n_max - counts$sections), budget - page_bytes, verify,
                     by_codec, sink, NULL, NULL)
    if (page$sections > 0) {
      parts[[length(parts) + 1L]] <- page$blocks
      in_page <- in_page + page$sections
      page_bytes <- page_bytes + page$bytes
      counts$sections <- counts$sections + page$sections
      left_out <- left_out + page$left_out
      if (verify) {
        unverified$mismatched <- c(unverified$mismatched, page$mismatched)
        unverified$unchecked <- c(unverified$unchecked, page$unchecked)
        unverified$codes <- c(unverified$codes, page$unchecked_codes)
      }
    }
    page$blocks <- NULL
    at <- page$end
    progress$read <- base + at
    if (page$state == "full") {
      if (counts$sections >= n_max) {
        requested <- TRUE
        break
      }
      hand_over()
      next
    }
    if (page$state == "bad") {
      stop <- list(offset = base + page$at, reason = page$reason)
      break
    }
    # The bytes end at a section's end or inside one: read on.
    more <- take_bytes(input, max(piece, page$need, na.rm = TRUE))
    if (length(more) == 0L) {
      if (page$state == "cut") stop <- list(offset = base + page$at, reason = page$reason)
      break
    }
    buf <- c(slice_bytes(buf, at, length(buf)), more)
    base <- base + at
    at <- 0
  }
  rm(buf)
  if (in_page > 0) hand_over()
  finish_car_payload(input, call, stopped = !is.null(stop) || requested)
  bytes_read <- if (is.null(stop)) progress$read else stop$offset
  report_progress(progress, bytes_read, counts$blocks, last = TRUE)
  read <- count_value(counts$sections)
  if (is.null(handler)) {
    blocks <- if (simplify) {
      rows <- join_rows(pages)
      rm(pages)
      rows_frame(rows, shape)
    } else {
      join_blocks(pages, empty)
    }
    result <- list(header = header, blocks = blocks)
    if (!is.null(stop)) warn_incomplete(stop, read, "blocks", call)
    if (verify) warn_unverified(unverified$mismatched, unverified$unchecked, unverified$codes, call)
    return(result)
  }
  if (!is.null(stop)) warn_incomplete(stop, read, "blocks", call)
  if (verify) warn_unverified(unverified$mismatched, unverified$unchecked, unverified$codes, call)
  reason <- if (!is.null(stop)) stop$reason else if (requested) "n_max blocks read" else NA_character_
  out <- list(header = header, pages = counts$pages, blocks = counts$blocks, left_out = count_value(left_out),
              bytes_read = bytes_read, complete = is.null(stop) && !requested, reason = reason)
  if (simplify) out$not_rows <- count_value(counts$not_rows)
  invisible(out)
}

#' @rdname stream_car
#' @export
stream_dag_cbor_multi <- function(con, handler = NULL, pagesize = 10000, verbose = show_progress(), n_max = Inf,
                                  simplify = FALSE, type = NULL, columns = NULL) {
  call <- sys.call()
  check_stream_args(handler, pagesize, verbose, call)
  check_read_args(n_max, TRUE, TRUE, call)
  shape <- check_simplify_args(simplify, type, columns, call)
  input <- open_input(con, call)
  on.exit(close_input(input))
  piece <- piece_size()
  budget <- page_byte_budget()
  progress <- start_progress(verbose, input, "values")

  # Values are read from `at` in buf, whose first byte is byte `base` of the stream.
  buf <- raw(0)
  at <- 0
  base <- 0
  parts <- list()
  in_page <- 0
  page_bytes <- 0
  pages <- list()
  counts <- list(pages = 0L, values = 0, not_rows = 0)
  hand_over <- function() {
    page <- if (simplify) join_slices(parts) else if (length(parts) == 1L) parts[[1L]] else do.call(c, parts)
    parts <<- list()
    in_page <<- 0
    page_bytes <<- 0
    counts$pages <<- counts$pages + 1L
    if (is.null(handler)) {
      pages[[length(pages) + 1L]] <<- page
    } else {
      if (simplify) {
        page <- slices_frame(page, shape)
        counts$not_rows <<- counts$not_rows + attr(page, "not_rows")
      }
      progress_pause(progress)
      handler(page)
    }
    report_progress(progress, base + at, counts$values)
  }
  stop <- NULL
  requested <- FALSE
  repeat {
    left <- bytes_left(input)
    page <- cbor_page(buf, at, min(pagesize - in_page, n_max - counts$values), budget - page_bytes,
                      if (is.na(left)) Inf else left, simplify)
    if (page$count > 0) {
      parts[[length(parts) + 1L]] <- if (simplify) {
        list(data = slice_bytes(buf, at, page$end), offsets = page$values$offsets - at, sizes = page$values$sizes)
      } else {
        page$values
      }
      in_page <- in_page + page$count
      page_bytes <- page_bytes + page$bytes
      counts$values <- counts$values + page$count
    }
    page$values <- NULL
    at <- page$end
    if (page$state == "full") {
      if (counts$values >= n_max) {
        requested <- TRUE
        break
      }
      hand_over()
      next
    }
    if (page$state == "bad") {
      stop <- list(offset = base + page$at, reason = page$reason)
      break
    }
    # A value longer than the bytes held is read on in ever larger pieces, so
    # that it is decoded from its start only a few times; a length it claims
    # is trusted only as far as 64 MiB at a time.
    more <- take_bytes(input, max(piece, length(buf) - at, min(page$need, 2^26), na.rm = TRUE))
    if (length(more) == 0L) {
      if (page$state == "cut") stop <- list(offset = base + page$at, reason = page$reason)
      break
    }
    buf <- if (at >= length(buf)) more else c(slice_bytes(buf, at, length(buf)), more)
    base <- base + at
    at <- 0
  }
  rm(buf)
  if (in_page > 0) hand_over()
  consumed <- base + at
  report_progress(progress, consumed, counts$values, last = TRUE)
  reason <- NA_character_
  if (!is.null(stop)) {
    reason <- stop$reason
    warn_incomplete(stop, count_value(counts$values), "values", call)
  } else if (requested) {
    reason <- "n_max values read"
  }
  if (is.null(handler)) {
    if (simplify) {
      slices <- join_slices(pages)
      rm(pages)
      values <- slices_frame(slices, shape)
    } else {
      values <- if (length(pages) == 1L) pages[[1L]] else do.call(c, pages)
      if (is.null(values)) values <- list()
    }
    attr(values, "bytes_consumed") <- count_value(consumed)
    return(values)
  }
  out <- list(pages = counts$pages, values = count_value(counts$values), bytes_read = consumed,
              complete = is.null(stop) && !requested, reason = reason)
  if (simplify) out$not_rows <- count_value(counts$not_rows)
  invisible(out)
}

# A count as decode_dag_cbor_multi() gives one, an integer, unless it is too
# large for one.
count_value <- function(n) if (n <= .Machine$integer.max) as.integer(n) else n

# The size of the pieces read from the input. An option, so that the tests can
# make pieces small enough to split blocks and values.
piece_size <- function() {
  size <- getOption("libquarn.piece_size", 2^23)
  stopifnot(is.numeric(size), length(size) == 1L, size >= 1)
  size
}

check_stream_args <- function(handler, pagesize, verbose, call) {
  fail <- function(...) stop(errorCondition(paste0(...), call = call))
  if (!is.null(handler) && !is.function(handler)) fail("`handler` must be a function or NULL")
  if (!is.numeric(pagesize) || length(pagesize) != 1L || is.na(pagesize) || pagesize < 1 ||
      pagesize != floor(pagesize)) {
    fail("`pagesize` must be a whole number of 1 or more")
  }
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose)) fail("`verbose` must be TRUE or FALSE")
}
