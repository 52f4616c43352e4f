# Readers that take a file or a connection, read every byte of it and hand the
# bytes to the decoders, so nobody has to guess a byte count for readBin().

#' Read a file or a connection whole and decode it
#'
#' `read_car()`, `read_dag_cbor()` and `read_dag_cbor_multi()` read every byte
#' of a file or a connection and decode them with [decode_car()],
#' [decode_dag_cbor()] and [decode_dag_cbor_multi()]. They return what those
#' return and fail as they fail. They hold the whole file and then the whole
#' result: for a file larger than memory, read it a page at a time with
#' [stream_car()] or [stream_dag_cbor_multi()].
#'
#' `read_car()` also reads a CAR version 2 file, through the version 1 archive
#' it carries (its index is not read); [decode_car()] reads version 1 only. The
#' header is then that archive's (`version` 1), with the attribute
#' `"car_version"` set to `2L` to say the file was version 2:
#' `attr(car$header, "car_version")` is `NULL` for a version 1 file. A
#' version 2 header that puts that archive outside the file raises an error of
#' class `libquarn_car_v2_error`.
#'
#' A file compressed with gzip, bzip2 or xz is decompressed as it is read,
#' by path, by address or through a connection (see Addresses, connections
#' and compressed data below).
#'
#' A connection is read to its end, in pieces, since most connections cannot
#' tell their size. One that is not open yet is opened in binary mode (`"rb"`)
#' for the call and closed after it, so `read_car(gzfile(path))` leaves nothing
#' behind. One that is already open is read from where it stands and left open,
#' as R's own readers leave it: close it yourself. It must have been opened in
#' binary mode. A `gzcon()` is open when the connection it wraps is, as in
#' `gzcon(file(path, "rb"))`, so close that one after the call.
#'
#' A path that names no file, a directory or a file that cannot be read raises
#' an error of class `libquarn_file_error` whose field `path` holds the path.
#' Anything other than one string or a connection is refused; bytes already in
#' R go to the `decode_` functions. A decoder's failure names the reader's call.
#'
#' @section Input left unread:
#' The decoders stop quietly: [decode_car()] in front of damage after the
#' header, [decode_dag_cbor_multi()] in front of a value that does not decode,
#' and [decode_dag_cbor()] ignores bytes after its value. The readers return
#' the same, and then, when input was left unread, signal a warning of class
#' `libquarn_incomplete` whose fields say where and why: `offset`, the byte
#' where reading stopped, counted from 0 (the start of the section or value that
#' could not be read, or the end of `read_dag_cbor()`'s value); `reason`, the
#' text a failing decoder gives for what stopped it; and `read` with `unit`,
#' how many blocks or values were read before it. A whole file gives no
#' warning, even when blocks that do not decode are left out of it.
#'
#' @section Blocks you can trust:
#' With `verify = TRUE` (the default), `read_car()` hashes each block's bytes
#' with the hash function its CID names and compares the result with the CID's
#' digest. A block whose bytes do not match is left out, as a block that does
#' not decode is; a block whose hash function cannot be computed here is kept.
#' After reading, one warning of class `libquarn_unverified` lists what did not
#' pass: `mismatched` (the CID texts of the blocks left out), `unchecked` (the
#' CID texts of the blocks kept unchecked) and `unchecked_codes` (their hash
#' functions' codes). `verify = FALSE` hashes nothing; [decode_car()] never
#' hashes.
#'
#' With `by_codec = TRUE` (the default), a block is read by the codec its CID
#' names: DAG-CBOR (0x71) as [decode_car()] reads it, DAG-PB (0x70) as
#' `list(Data = <raw or NULL>, Links = list(list(Hash = <CID text>, Name =
#' <text or NULL>, Tsize = <number or NULL>), ...))`, and raw (0x55) or any
#' other codec as a raw vector of its bytes. A block that does not decode by its
#' codec is left out. `by_codec = FALSE` reads every block as DAG-CBOR, as
#' [decode_car()] does: with `by_codec = FALSE, verify = FALSE`, `read_car()`
#' gives what [decode_car()] gives for the file's bytes.
#'
#' @section Records as data frames:
#' With `simplify = TRUE`, `read_car()` returns `list(header, blocks)` with
#' `blocks` a data frame of the archive's records, and `read_dag_cbor_multi()`
#' a data frame of the stream's values (with its attribute `bytes_consumed`).
#' The frame is built natively from each block's or value's bytes, without
#' making the R list first; it holds exactly what these rules make of the list
#' that `simplify = FALSE` gives:
#'
#' * Rows are the blocks or values that are maps, in reader order (for an
#'   archive, the order in which each CID first appears; a block read later
#'   under the same CID gives the row, at that place, when it decodes). With
#'   `type`, only the maps whose `$type` field is one of its texts are rows.
#'   A DAG-PB block read by codec is the map `{Data, Links}`, so it is a row;
#'   a raw block is not a map. The count of values that decoded but are not
#'   rows (not maps, or of another `$type`) is the frame's attribute
#'   `"not_rows"`; blocks left out as for `simplify = FALSE` (they do not
#'   decode, do not match their CID, or hold a text R cannot hold) are not
#'   counted there.
#' * Columns: for an archive, `cid` (the block's CID text) first; then one
#'   column per field path, in order of first appearance (rows in order, each
#'   map's keys in byte order). A field whose non-null values are all maps
#'   gives way to its own fields, named `parent.child` (recursively). Names
#'   are made unique as [make.unique()] makes them.
#' * Types come from a field's non-null values over all rows: all booleans
#'   give a logical column, all integers within R's integer range an integer
#'   one, all numbers a double one, all texts or links a character one. Byte
#'   strings give a list of raw vectors; arrays a list whose cells are atomic
#'   vectors when an array's elements are all scalars of one of those kinds,
#'   the array as a list otherwise; any other mix, a list of the values as
#'   `simplify = FALSE` gives them. A null or missing field is `NA` (`NULL` in
#'   a list column); a field null or missing in every row is a logical column
#'   of `NA`.
#' * `columns` picks field paths such as `"reply.parent.uri"`, in its order
#'   (`cid` stays first); a name given to one (`c(when = "createdAt")`) names
#'   its column, and a path that is not a column gives a logical column of
#'   `NA`.
#'
#' [stream_car()] and [stream_dag_cbor_multi()] take the same arguments and
#' hand their handler a data frame per page, typed over that page's rows.
#'
#' @param path A file path (one string), or a connection.
#' @param n_max The most blocks or values to read (`Inf`: all). Reading stops
#'   quietly after them: no warning for the input left unread.
#' @param verify Check each block's bytes against its CID's digest.
#' @param by_codec Read each block by the codec its CID names, rather than as
#'   DAG-CBOR.
#' @param simplify Return the records as a data frame (see Records as data
#'   frames) rather than a list of values.
#' @param type `NULL`, or the `$type` texts of the maps that are rows (with
#'   `simplify = TRUE` only).
#' @param columns `NULL` (every field path), or the field paths to keep as
#'   columns, named where a column takes another name (with `simplify = TRUE`
#'   only).
#' @return What [decode_car()], [decode_dag_cbor()] or [decode_dag_cbor_multi()]
#'   gives for the bytes read, with a warning when some were left unread; with
#'   `simplify = TRUE`, the data frame of the records in place of the list.
#' @seealso [libquarn] for how values map to R and what happens on bad input;
#'   [stream_car()] for files larger than memory.
#' @examples
#' car <- read_car(system.file("extdata", "sample.car", package = "libquarn"))
#' car$header$roots
#'
#' # A stream of values stored back to back
#' events <- read_dag_cbor_multi(
#'   system.file("extdata", "repo-events.cbor", package = "libquarn"))
#' length(events)
#'
#' # A compressed archive, through a connection that decompresses it
#' path <- system.file("extdata", "sample.car", package = "libquarn")
#' gz <- tempfile(fileext = ".car.gz")
#' con <- gzfile(gz, "wb")
#' writeBin(readBin(path, "raw", file.size(path)), con)
#' close(con)
#' identical(read_car(gzfile(gz)), car)
#' # An open connection is read and left open
#' con <- gzcon(file(gz, "rb"))
#' identical(read_car(con), car)
#' close(con)
#' unlink(gz)
#'
#' # Records as a data frame: the posts of a repository export
#' path <- system.file("extdata", "repo-export.car", package = "libquarn")
#' posts <- read_car(path, simplify = TRUE, type = "app.bsky.feed.post")$blocks
#' head(posts[, c("createdAt", "text")])
#' # Three fields only, one of them renamed
#' likes <- read_car(path, simplify = TRUE, type = "app.bsky.feed.like",
#'                   columns = c("createdAt", post = "subject.uri"))$blocks
#' str(likes)
#' attr(read_car(path, simplify = TRUE)$blocks, "not_rows")  # blocks that are not maps
#' @name read_car
#' @export
read_car <- function(path, n_max = Inf, verify = TRUE, by_codec = TRUE, simplify = FALSE, type = NULL,
                     columns = NULL) {
  call <- sys.call()
  check_read_args(n_max, verify, by_codec, call)
  shape <- check_simplify_args(simplify, type, columns, call)
  input <- open_input(path, call)
  on.exit(close_input(input))
  bytes <- read_car_bytes(input, call)
  header <- car_header_of(bytes, call)
  page <- car_page(bytes, header$end, n_max, Inf, verify, by_codec, if (simplify) "frame" else "values",
                   shape$type, shape$columns)
  rm(bytes)
  car <- list(header = car_file_header(header$header, input),
              blocks = if (simplify) built_frame(page$blocks) else page$blocks)
  page$blocks <- NULL
  if (page$state %in% c("cut", "bad")) {
    warn_incomplete(list(offset = page$at, reason = page$reason), count_value(page$sections), "blocks", call)
  }
  if (verify) warn_unverified(page$mismatched, page$unchecked, page$unchecked_codes, call)
  car
}

#' @rdname read_car
#' @export
read_dag_cbor <- function(path) {
  call <- sys.call()
  bytes <- read_all_bytes(path, call)
  first <- cbor_page(bytes, 0, 1, Inf, 0, FALSE)
  # No value: decode_dag_cbor() raises the error for the bytes.
  if (first$count == 0) return(with_call(decode_dag_cbor(bytes), call))
  if (first$end < length(bytes)) {
    warn_incomplete(list(offset = first$end, reason = "bytes after the value"), 1L, "value", call)
  }
  first$values[[1L]]
}

#' @rdname read_car
#' @export
read_dag_cbor_multi <- function(path, n_max = Inf, simplify = FALSE, type = NULL, columns = NULL) {
  call <- sys.call()
  check_read_args(n_max, TRUE, TRUE, call)
  shape <- check_simplify_args(simplify, type, columns, call)
  bytes <- read_all_bytes(path, call)
  page <- cbor_page(bytes, 0, n_max, Inf, 0, simplify)
  values <- if (simplify) {
    built_frame(frame_of_values(bytes, page$values$offsets, page$values$sizes, NULL, shape$type, shape$columns))
  } else {
    page$values
  }
  rm(bytes)
  page$values <- NULL  # so that the attribute is set on the one copy
  attr(values, "bytes_consumed") <- count_value(page$end)
  if (page$state %in% c("cut", "bad")) {
    warn_incomplete(list(offset = page$at, reason = page$reason), count_value(page$count), "values", call)
  }
  values
}

# The bytes of the version 1 archive an opened input holds (the file, or a
# version 2 file's payload), read whole; a payload cut short fails.
read_car_bytes <- function(input, call) {
  start <- enter_car_archive(input, call)
  bytes <- take_all(input)
  if (length(start) > 0L) bytes <- c(start, bytes)
  check_car_payload_read(input, call)
  bytes
}

# Every byte of a file path or a connection, as one raw vector. Errors carry
# `call`, the reader's own call.
read_all_bytes <- function(path, call) {
  input <- open_input(path, call)
  on.exit(close_input(input))
  take_all(input)
}

# The warning of an archive reader whose blocks did not all pass the check of
# their bytes against their CIDs: `mismatched` blocks were left out, the
# `unchecked` ones (of hash functions `codes`) kept unchecked. One entry a block.
warn_unverified <- function(mismatched, unchecked, codes, call) {
  if (length(mismatched) == 0L && length(unchecked) == 0L) return(invisible())
  parts <- c(
    if (length(mismatched) > 0L) {
      sprintf("%s %s whose bytes do not match %s CID left out", format(length(mismatched), big.mark = ","),
              if (length(mismatched) == 1L) "block" else "blocks", if (length(mismatched) == 1L) "its" else "their")
    },
    if (length(unchecked) > 0L) {
      sprintf("%s %s kept unchecked (hash %s %s cannot be computed)", format(length(unchecked), big.mark = ","),
              if (length(unchecked) == 1L) "block" else "blocks",
              if (length(unique(codes)) == 1L) "function" else "functions",
              paste(sprintf("0x%s", as.hexmode(unique(codes))), collapse = ", "))
    }
  )
  warning(warningCondition(paste0("blocks not verified: ", paste(parts, collapse = "; ")),
                           class = "libquarn_unverified", call = call, mismatched = mismatched,
                           unchecked = unchecked, unchecked_codes = codes))
}

# Checks simplify, type and columns; gives type and columns as the frame
# routines take them (UTF-8 texts; `columns` keeps its names).
check_simplify_args <- function(simplify, type, columns, call) {
  fail <- function(...) stop(errorCondition(paste0(...), call = call))
  if (!is.logical(simplify) || length(simplify) != 1L || is.na(simplify)) fail("`simplify` must be TRUE or FALSE")
  if (!is.null(type) && !is.character(type)) fail("`type` must be NULL or a character vector")
  if (!is.null(columns) && (!is.character(columns) || anyNA(columns))) {
    fail("`columns` must be NULL or a character vector of field paths, without NA")
  }
  if (!simplify && (!is.null(type) || !is.null(columns))) fail("`type` and `columns` need `simplify = TRUE`")
  if (!is.null(type)) type <- enc2utf8(type)
  if (!is.null(columns)) {
    nm <- names(columns)
    columns <- enc2utf8(as.vector(columns))
    if (!is.null(nm)) names(columns) <- enc2utf8(nm)
  }
  list(type = type, columns = columns)
}

# The data frame of a frame routine's list(frame, left_out, undecodable), with
# the count of values that are not rows as its attribute "not_rows".
built_frame <- function(built) {
  frame <- built$frame
  attr(frame, "not_rows") <- count_value(built$left_out)
  frame
}

check_read_args <- function(n_max, verify, by_codec, call) {
  fail <- function(...) stop(errorCondition(paste0(...), call = call))
  if (!is.numeric(n_max) || length(n_max) != 1L || is.na(n_max) || n_max < 0 ||
      (is.finite(n_max) && n_max != floor(n_max))) {
    fail("`n_max` must be a whole number of 0 or more, or Inf")
  }
  if (!is.logical(verify) || length(verify) != 1L || is.na(verify)) fail("`verify` must be TRUE or FALSE")
  if (!is.logical(by_codec) || length(by_codec) != 1L || is.na(by_codec)) fail("`by_codec` must be TRUE or FALSE")
}
