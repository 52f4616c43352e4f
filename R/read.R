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
#' it carries (its index is not read); [decode_car()] reads version 1 only. A
#' version 2 header that puts that archive outside the file raises an error of
#' class `libquarn_car_v2_error`.
#'
#' A path to a file compressed with gzip, bzip2 or xz is read through
#' decompression (with [gzfile()], which reads plain files as they are); for a
#' compressed file on the web, use a connection such as `gzcon(url(address))`.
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
#' @param path A file path (one string), or a connection.
#' @return What [decode_car()], [decode_dag_cbor()] or [decode_dag_cbor_multi()]
#'   gives for the bytes read, with a warning when some were left unread.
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
#' @name read_car
#' @export
read_car <- function(path) {
  call <- sys.call()
  input <- open_input(path, call)
  on.exit(close_input(input))
  start <- enter_car_archive(input, call)
  bytes <- take_all(input)
  if (length(start) > 0L) bytes <- c(start, bytes)
  check_car_payload_read(input, call)
  car <- with_call(decode_car(bytes), call)
  stop <- car_bytes_stop(bytes, length(car$blocks))
  if (!is.null(stop)) warn_incomplete(stop, length(car$blocks), "blocks", call)
  car
}

#' @rdname read_car
#' @export
read_dag_cbor <- function(path) {
  call <- sys.call()
  bytes <- read_all_bytes(path, call)
  # Read as a stream, which says where the value ends; the first value is the
  # one decode_dag_cbor() gives, which also raises the error when none decodes.
  values <- decode_dag_cbor_multi(bytes)
  if (length(values) == 0L) return(with_call(decode_dag_cbor(bytes), call))
  end <- if (length(values) == 1L) attr(values, "bytes_consumed") else first_value_end(bytes)
  if (end < length(bytes)) {
    warn_incomplete(list(offset = end, reason = "bytes after the value"), 1L, "value", call)
  }
  values[[1L]]
}

#' @rdname read_car
#' @export
read_dag_cbor_multi <- function(path) {
  call <- sys.call()
  bytes <- read_all_bytes(path, call)
  values <- decode_dag_cbor_multi(bytes)
  used <- attr(values, "bytes_consumed")
  if (used < length(bytes)) {
    failure <- decode_failure(decode_dag_cbor, drop_head(bytes, used))
    reason <- if (is.null(failure)) "a value that does not decode" else failure$reason
    warn_incomplete(list(offset = used, reason = reason), length(values), "values", call)
  }
  values
}

# Every byte of a file path or a connection, as one raw vector. Errors carry
# `call`, the reader's own call.
read_all_bytes <- function(path, call) {
  input <- open_input(path, call)
  on.exit(close_input(input))
  take_all(input)
}

# Where the first of several values in `bytes` ends: the shortest start of the
# bytes that holds a whole value, found by doubling and then halving.
first_value_end <- function(bytes) {
  holds_value <- function(n) length(decode_dag_cbor_multi(readBin(bytes, "raw", n))) > 0L
  hi <- 1
  while (!holds_value(hi)) hi <- min(hi * 2, length(bytes))
  lo <- 1
  while (lo < hi) {
    mid <- (lo + hi) %/% 2
    if (holds_value(mid)) hi <- mid else lo <- mid + 1
  }
  hi
}
