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
  start <- enter_car_archive(input, call)
  piece <- piece_size()
  budget <- page_byte_budget()
  progress <- start_progress(verbose, input, "blocks")

  # The header section, read whole; the sections follow from its end. The loop
  # reads it first, and then holds the only copy of the bytes.
  header <- NULL
  read_header <- function() {
    buf <- start
    repeat {
      head <- car_header(buf)
      if (head$state != "cut") break
      more <- take_bytes(input, max(piece, head$need, na.rm = TRUE))
      if (length(more) == 0L) break
      buf <- c(buf, more)
    }
    head <- car_header_of(buf, call)
    header <<- car_file_header(head$header, input)
    list(bytes = buf, at = head$end)
  }
  empty <- car_page(raw(0), 0, 0, 0, FALSE, FALSE, "values", NULL, NULL)$blocks
  # With simplify, the pieces give the bytes of their kept blocks; a page's
  # frame is built from its own, and without a handler the one frame from all.
  sink <- if (simplify) "rows" else "values"
  left_out <- 0
  unverified <- list(mismatched = character(), unchecked = character(), codes = numeric())
  read_page <- function(buf, at, most, bytes) {
    page <- car_page(buf, at, most, bytes, verify, by_codec, sink, NULL, NULL)
    if (page$sections > 0) {
      left_out <<- left_out + page$left_out
      if (verify) {
        unverified$mismatched <<- c(unverified$mismatched, page$mismatched)
        unverified$unchecked <<- c(unverified$unchecked, page$unchecked)
        unverified$codes <<- c(unverified$codes, page$unchecked_codes)
      }
    }
    page$count <- page$sections
    page$part <- page$blocks
    page$blocks <- NULL
    page
  }
  run <- read_pages(input, read_header, read_page, budget, pagesize, n_max, handler, progress, simplify,
                    more = function(page, held) max(piece, page$need, na.rm = TRUE),
                    join = if (simplify) join_rows else function(parts) join_blocks(parts, empty),
                    present = function(page) {
                      if (simplify) page <- rows_frame(page, shape)
                      attr(page, "header") <- header
                      page
                    },
                    size = if (simplify) function(rows) length(rows$cids) else length)
  stop <- run$stop
  finish_car_payload(input, call, stopped = !is.null(stop) || run$requested)
  bytes_read <- if (is.null(stop)) run$read else stop$offset
  report_progress(progress, bytes_read, run$handed, last = TRUE)
  read <- count_value(run$count)
  if (is.null(handler)) {
    result <- list(header = header, blocks = if (simplify) rows_frame(run$value, shape) else run$value)
    if (!is.null(stop)) warn_incomplete(stop, read, "blocks", call)
    if (verify) warn_unverified(unverified$mismatched, unverified$unchecked, unverified$codes, call)
    return(result)
  }
  if (!is.null(stop)) warn_incomplete(stop, read, "blocks", call)
  if (verify) warn_unverified(unverified$mismatched, unverified$unchecked, unverified$codes, call)
  reason <- if (!is.null(stop)) stop$reason else if (run$requested) "n_max blocks read" else NA_character_
  out <- list(header = header, pages = run$pages, blocks = run$handed, left_out = count_value(left_out),
              bytes_read = bytes_read, complete = is.null(stop) && !run$requested, reason = reason)
  if (simplify) out$not_rows <- count_value(run$not_rows)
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

  read_page <- function(buf, at, most, bytes) {
    left <- bytes_left(input)
    page <- cbor_page(buf, at, most, bytes, if (is.na(left)) Inf else left, simplify)
    if (page$count > 0) {
      page$part <- if (simplify) {
        list(data = slice_bytes(buf, at, page$end), offsets = page$values$offsets - at, sizes = page$values$sizes)
      } else {
        page$values
      }
    }
    page$values <- NULL
    page
  }
  # A value longer than the bytes held is read on in ever larger pieces, so
  # that it is decoded from its start only a few times; a length it claims
  # is trusted only as far as 64 MiB at a time.
  more <- function(page, held) max(piece, held, min(page$need, 2^26), na.rm = TRUE)
  run <- read_pages(input, NULL, read_page, budget, pagesize, n_max, handler, progress, simplify, more,
                    join = if (simplify) join_slices else function(parts) {
                      if (length(parts) == 1L) parts[[1L]] else do.call(c, parts)
                    },
                    present = if (simplify) function(slices) slices_frame(slices, shape) else identity)
  consumed <- run$read
  report_progress(progress, consumed, run$count, last = TRUE)
  reason <- NA_character_
  if (!is.null(run$stop)) {
    reason <- run$stop$reason
    warn_incomplete(run$stop, count_value(run$count), "values", call)
  } else if (run$requested) {
    reason <- "n_max values read"
  }
  if (is.null(handler)) {
    values <- if (simplify) slices_frame(run$value, shape) else run$value
    if (is.null(values)) values <- list()
    attr(values, "bytes_consumed") <- count_value(consumed)
    return(values)
  }
  out <- list(pages = run$pages, values = count_value(run$count), bytes_read = consumed,
              complete = is.null(run$stop) && !run$requested, reason = reason)
  if (simplify) out$not_rows <- count_value(run$not_rows)
  invisible(out)
}

# The loop of the paged readers: it reads the input a piece at a time, has a
# native page routine read what the bytes held give, hands pages over and
# carries the bytes the routine stopped in to the next piece. `budget`,
# `pagesize`, `n_max`, `handler` and `progress` are the reader's.
#
# `start()` (NULL: none) gives list(bytes, at): the bytes read before the loop
# and where in them the first block or value starts. `read_page(buf, at, most,
# bytes)` reads at most `most` blocks or values from `at` in `buf`, of at most
# `bytes` bytes (past the first), and gives the routine's list (end, bytes,
# state, at, need, reason) with `count`, how many it read, and `part`, what
# they add to a page. When the bytes held end, `more(page, held)` is how many
# to read on, `held` the bytes past the page's end. A page is `join(parts)`,
# handed over as `present(page)`; with `simplify`, that is a data frame with
# its attribute "not_rows". Progress counts the blocks or values read, or
# with `size`, the total of size(page) over the pages.
#
# Gives list(value: without a handler, join() of the pages; count: read;
# handed: the total of `size`; pages; not_rows; read: the bytes read through;
# stop: NULL, or where and why a damaged or cut value stopped the reading;
# requested: whether it stopped at n_max).
read_pages <- function(input, start, read_page, budget, pagesize, n_max, handler, progress, simplify, more, join,
                       present, size = NULL) {
  buf <- raw(0)
  at <- 0
  if (!is.null(start)) {
    first <- start()
    buf <- first$bytes
    at <- first$at
    rm(first)
  }
  # Blocks or values are read from `at` in buf, whose first byte is byte `base`
  # of the archive or stream.
  base <- 0
  parts <- list()
  in_page <- 0
  page_bytes <- 0
  count <- 0
  run <- list(pages = 0L, handed = 0L, not_rows = 0)
  pages <- list()
  hand_over <- function() {
    page <- join(parts)
    parts <<- list()
    in_page <<- 0
    page_bytes <<- 0
    run$pages <<- run$pages + 1L
    if (!is.null(size)) run$handed <<- run$handed + size(page)
    if (is.null(handler)) {
      pages[[length(pages) + 1L]] <<- page
    } else {
      page <- present(page)
      if (simplify) run$not_rows <<- run$not_rows + attr(page, "not_rows")
      progress_pause(progress)
      handler(page)
    }
    report_progress(progress, base + at, if (is.null(size)) count else run$handed)
  }
  stop <- NULL
  requested <- FALSE
  repeat {
    page <- read_page(buf, at, min(pagesize - in_page, n_max - count), budget - page_bytes)
    if (page$count > 0) {
      parts[[length(parts) + 1L]] <- page$part
      in_page <- in_page + page$count
      page_bytes <- page_bytes + page$bytes
      count <- count + page$count
    }
    page$part <- NULL
    at <- page$end
    if (page$state == "full") {
      if (count >= n_max) {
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
    # The bytes end at the end of a block or value, or inside one: read on.
    got <- take_bytes(input, more(page, length(buf) - at))
    if (length(got) == 0L) {
      if (page$state == "cut") stop <- list(offset = base + page$at, reason = page$reason)
      break
    }
    buf <- if (at >= length(buf)) got else c(slice_bytes(buf, at, length(buf)), got)
    base <- base + at
    at <- 0
  }
  rm(buf)
  if (in_page > 0) hand_over()
  if (is.null(handler)) {
    run$value <- join(pages)
    rm(pages)
  }
  c(run, list(count = count, read = base + at, stop = stop, requested = requested))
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
