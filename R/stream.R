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
#' With a handler, nothing is kept from one page to the next, and the call
#' returns, invisibly, how the reading went (see Value).
#'
#' When input is left unread (an archive cut short or damaged between blocks, a
#' stream whose values stop before its end), both signal a warning of class
#' `libquarn_incomplete` once the reading is over, as [read_car()] does.
#'
#' Both read CAR files of version 2 too, through the version 1 archive they
#' carry (the index is not read); a file whose header puts that archive outside
#' the file raises an error of class `libquarn_car_v2_error`. Offsets
#' (`bytes_consumed`, `bytes_read`) count from the start of that archive.
#'
#' Paths and connections are taken as [read_car()] takes them.
#'
#' @param con A file path (one string), or a connection.
#' @param handler `NULL`, or a function called with each page.
#' @param pagesize The most blocks or values in a page.
#' @param verbose Report progress with a cli progress bar: the bytes handed
#'   over (of how many, with an ETA, when that is known), the blocks or values
#'   so far and the rate, then one closing [message()]. The default,
#'   [show_progress()], is on in an interactive session only.
#' @return Without a handler, what [read_car()] or [read_dag_cbor_multi()]
#'   returns. With one, invisibly, a list: `header` (for `stream_car()`), `pages`
#'   (the handler's calls), `blocks` or `values` (the blocks or values handed
#'   over), `left_out` (for `stream_car()`: blocks that did not decode or held a
#'   text R cannot hold), `bytes_read` (the bytes of the archive or stream read
#'   through, as far as the decoders went), `complete` (`TRUE` when the input was
#'   read to its end) and `reason` (why reading stopped before the end, or `NA`).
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
#' events <- system.file("extdata", "repo-events.cbor", package = "libquarn")
#' done <- stream_dag_cbor_multi(events, function(page) NULL, pagesize = 50)
#' done$values
#' @export
stream_car <- function(con, handler = NULL, pagesize = 10000, verbose = show_progress()) {
  call <- sys.call()
  check_stream_args(handler, pagesize, verbose, call)
  input <- open_input(con, call)
  on.exit(close_input(input))
  buf <- enter_car_archive(input, call)
  piece <- piece_size()
  progress <- start_progress(verbose, input, "blocks")

  # The header section, read whole: it is the start of every run of sections
  # handed to decode_car(), which also raises the error for a header it cannot
  # read, exactly as read_car() would.
  repeat {
    walk <- car_sections(buf, 0L, 1L)
    if (walk$state %in% c("full", "bad")) break
    more <- take_bytes(input, max(piece, walk$need, na.rm = TRUE))
    if (length(more) == 0L) break
    buf <- c(buf, more)
  }
  if (walk$state != "full") with_call(decode_car(buf), call)
  header_section <- buf[seq_len(walk$ends[[1L]])]
  first <- with_call(decode_car(header_section), call)
  header <- first$header
  empty <- first$blocks
  mark <- page_end_mark(header_section)
  # buf always starts with the header section, so that it is itself an archive
  # to hand to decode_car(); its sections start at `hlen`, and where buf's
  # sections start in the archive is `base`, `shift` away.
  hlen <- length(header_section)
  base <- hlen
  progress$read <- hlen

  pages <- list()
  parts <- list()
  in_page <- 0L
  counts <- list(pages = 0L, blocks = 0L)
  hand_over <- function() {
    page <- join_blocks(parts, empty)
    parts <<- list()
    in_page <<- 0L
    counts$pages <<- counts$pages + 1L
    counts$blocks <<- counts$blocks + length(page)
    if (is.null(handler)) {
      pages[[length(pages) + 1L]] <<- page
    } else {
      attr(page, "header") <- header
      progress_pause(progress)
      handler(page)
    }
    report_progress(progress, progress$read, counts$blocks)
  }
  # Blocks for `sections` sections, which fill the page up at most.
  add_part <- function(blocks, sections) {
    parts[[length(parts) + 1L]] <<- blocks
    in_page <<- in_page + sections
    if (in_page >= pagesize) hand_over()
  }

  left_out <- 0L
  stop <- NULL
  repeat {
    shift <- base - hlen
    walk <- car_sections(buf, hlen, Inf)
    ends <- walk$ends
    at <- if (length(ends) > 0L) ends[[length(ends)]] else hlen
    if (length(ends) > 0L) {
      progress$read <- shift + at  # for the progress of the pages below
      # decode_car() reads buf's whole sections and stops quietly at a cut one
      # after them. When each gave a block of its own (no CID twice, none left
      # out, none it could not read), its blocks are cut into pages by
      # position; otherwise the sections are decoded again a page's share at
      # a time, for the page's own map, with the mark that tells where
      # decode_car() stopped.
      blocks <- decode_car(buf)$blocks
      if (length(blocks) == length(ends)) {
        for (cut in page_cuts(length(ends), in_page, pagesize)) add_part(blocks[cut], length(cut))
      } else {
        starts <- c(hlen, ends)
        for (cut in page_cuts(length(ends), in_page, pagesize)) {
          share <- decode_sections(header_section, buf, starts[[cut[[1L]]]], ends[[cut[[length(cut)]]]], mark)
          if (!share$whole) {
            bad <- locate_bad_section(header_section, buf, starts[cut], ends[cut], mark, shift)
            stop <- bad[c("offset", "reason")]
            cut <- cut[seq_len(bad$index - 1L)]
          }
          left_out <- left_out + count_left_out(header_section, buf, starts[cut], ends[cut], share$blocks, mark)
          add_part(share$blocks, length(cut))
          if (!share$whole) break
        }
      }
      rm(blocks)
    }
    if (!is.null(stop)) break
    progress$read <- shift + at
    if (walk$state == "bad") {
      stop <- walk_stop(walk, shift)
      break
    }
    more <- take_bytes(input, max(piece, walk$need, na.rm = TRUE))
    if (length(more) == 0L) {
      stop <- walk_stop(walk, shift)
      break
    }
    buf <- c(header_section, slice_bytes(buf, at, length(buf)), more)
    base <- shift + at
  }
  if (in_page > 0L) hand_over()
  check_car_payload_read(input, call)
  bytes_read <- if (is.null(stop)) progress$read else stop$offset
  report_progress(progress, bytes_read, counts$blocks, last = TRUE)
  if (is.null(handler)) {
    result <- list(header = header, blocks = join_blocks(pages, empty))
    if (!is.null(stop)) warn_incomplete(stop, length(result$blocks), "blocks", call)
    return(result)
  }
  if (!is.null(stop)) warn_incomplete(stop, counts$blocks, "blocks", call)
  invisible(list(header = header, pages = counts$pages, blocks = counts$blocks, left_out = left_out,
                 bytes_read = bytes_read, complete = is.null(stop),
                 reason = if (is.null(stop)) NA_character_ else stop$reason))
}

# How many of a run's sections gave no block: those that do not decode or hold
# a text R cannot hold. `blocks` is what the run gave; when it has a block per
# section, none was left out, and otherwise each section is decoded alone.
count_left_out <- function(header_section, bytes, starts, ends, blocks, mark) {
  if (length(blocks) == length(ends)) return(0L)
  gave <- vapply(seq_along(ends), function(k) {
    length(decode_sections(header_section, bytes, starts[[k]], ends[[k]], mark)$blocks) > 0L
  }, TRUE)
  sum(!gave)
}

# The runs of `n` items, by position, that fill pages of `pagesize` when the
# page being filled already holds `in_page`.
page_cuts <- function(n, in_page, pagesize) {
  first <- min(n, pagesize - in_page)
  bounds <- unique(c(0, seq(first, n, by = pagesize), n))
  lapply(seq_len(length(bounds) - 1L), function(i) (bounds[[i]] + 1):bounds[[i + 1L]])
}

#' @rdname stream_car
#' @export
stream_dag_cbor_multi <- function(con, handler = NULL, pagesize = 10000, verbose = show_progress()) {
  call <- sys.call()
  check_stream_args(handler, pagesize, verbose, call)
  input <- open_input(con, call)
  on.exit(close_input(input))
  piece <- piece_size()
  progress <- start_progress(verbose, input, "values")

  buf <- raw(0)
  consumed <- 0
  pending <- list()
  pages <- list()
  counts <- list(pages = 0L, values = 0L)
  hand_over <- function(page) {
    counts$pages <<- counts$pages + 1L
    counts$values <<- counts$values + length(page)
    if (is.null(handler)) {
      pages[[length(pages) + 1L]] <<- page
    } else {
      progress_pause(progress)
      handler(page)
    }
    report_progress(progress, consumed, counts$values)
  }
  ended <- FALSE
  repeat {
    # A value longer than the bytes held is read on in ever larger pieces, so
    # that it is decoded from its start only a few times.
    more <- take_bytes(input, max(piece, length(buf)))
    if (length(more) == 0L) {
      ended <- TRUE
      break
    }
    buf <- if (length(buf) == 0L) more else c(buf, more)
    values <- decode_dag_cbor_multi(buf)
    used <- attr(values, "bytes_consumed")
    attributes(values) <- NULL
    consumed <- consumed + used
    buf <- drop_head(buf, used)
    pending <- if (length(pending) == 0L) values else c(pending, values)
    rm(values)
    full <- length(pending) %/% pagesize
    if (full > 0) {
      for (i in seq_len(full)) hand_over(pending[(i - 1) * pagesize + seq_len(pagesize)])
      pending <- pending[-seq_len(full * pagesize)]
    }
    if (length(buf) > 0L && stream_stop(buf) == "damaged") break
  }
  if (length(pending) > 0L) hand_over(pending)
  pending <- NULL
  complete <- ended && length(buf) == 0L
  report_progress(progress, consumed, counts$values, last = TRUE)
  reason <- NA_character_
  if (!complete) {
    failure <- decode_failure(decode_dag_cbor, buf)
    reason <- if (is.null(failure)) "a value that does not decode" else failure$reason
    warn_incomplete(list(offset = consumed, reason = reason), counts$values, "values", call)
  }
  if (is.null(handler)) {
    values <- if (length(pages) == 1L) pages[[1L]] else do.call(c, pages)
    if (is.null(values)) values <- list()
    attr(values, "bytes_consumed") <- count_value(consumed)
    return(values)
  }
  invisible(list(pages = counts$pages, values = counts$values, bytes_read = consumed, complete = complete,
                 reason = reason))
}

# Why decode_dag_cbor_multi() stopped in front of the value at the start of
# `bytes`: "cut" when the value only needs more bytes, "damaged" when no bytes
# after it can make it decode. A failure within a link's CID near the end may
# be either, since a CID cut short reads as a bad one: "unsure" asks for more
# bytes, and a failure with 128 bytes after it (more than a CID takes) is
# damage. So a damaged value costs at most one more piece, never the rest.
stream_stop <- function(bytes) {
  failure <- decode_failure(decode_dag_cbor, bytes)
  if (is.null(failure)) return("damaged")
  if (failure$reason %in% c("Unexpected end of file.", "failed to fill whole buffer")) return("cut")
  if (!is.na(failure$offset) && failure$offset + 128 > length(bytes)) return("unsure")
  "damaged"
}

drop_head <- function(bytes, n) {
  if (n <= 0) return(bytes)
  if (n >= length(bytes)) return(raw(0))
  bytes[(n + 1):length(bytes)]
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
