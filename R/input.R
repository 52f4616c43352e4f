# Inputs of the readers: a file path, an address on the web or a connection,
# read forward in pieces. An input is an environment, so the pieces taken so far
# are counted in one place whoever reads: `taken` bytes read, `size` the bytes
# it will give in all when that is known (a plain file), and `limit` the bytes
# it may give at most (a CAR version 2 payload ends before its file does).
# `pending` holds bytes already read from the connection that are handed over
# first (the start of a stream sniffed for its magic number).
#
# Compressed data (gzip, bzip2, xz) is decompressed by the package itself
# where it was built with that format's library (zlib, libbz2, liblzma; see
# native_formats()): the connection then gives the compressed bytes as they
# are, `native` holds the decompressor (quarnreaders' decompressor_take()), and
# `compressed_taken` counts the compressed bytes used, of `compressed_size`
# when that is known (a regular file), which progress reports against.
#
# What is read through what:
# - a regular file by path: file() when plain; when it starts with the magic
#   number of gzip, bzip2 or xz, file() and the native decompressor, or
#   gzfile() for a format built without its library;
# - a path that is not a regular file with content (a FIFO, /dev/stdin, a
#   device; an empty file reads the same): opened once with file(), its first
#   bytes sniffed from that connection, and compressed data decompressed
#   natively (refused for a format built without its library);
# - an address (http://, https://, ftp://): url(), its first bytes sniffed, and
#   compressed data decompressed natively; plain data passes through. Without
#   zlib: gzcon(url(address));
# - a connection that is not open yet, closed after the call: a file(),
#   gzfile(), bzfile() or xzfile() of a regular file in a format the package
#   decompresses is read by its path as above (open_native_file()); any other
#   is opened ("rb"), and then a gzfile(), bzfile() or xzfile() is read as it
#   is (R decompresses) and the rest sniffed as an address is (without zlib,
#   read through gzcon(), see wants_gzcon());
# - a connection already open: read as it is and left open.
#
# Damage: the native decompressor checks every member of the data (CRC and
# size of each gzip member, the block and stream checks of bzip2 and xz) and
# the end: data ending inside a member gives a libquarn_compressed_cut warning
# (a libquarn_incomplete) and the bytes before it are read as the whole input;
# damage, and bytes after a whole member that do not start another, raise a
# libquarn_decompression_error with the library's words and the position in
# the compressed data.
# On the fallback through R's connections, R's readers say little about
# damaged compressed data, so take_bytes() turns what they do say into
# conditions and checks the end of a compressed file itself. gzfile() warns
# "invalid or incomplete compressed data" and then fails for damaged gzip
# data, and says nothing for gzip data cut short; its xz reader warns "lzma
# decoding result 10" for data cut short and "lzma decoder corrupt data" for
# damage; its bzip2 reader stops silently at both. So a warning or error of R
# while reading becomes a libquarn_decompression_error, except the xz warning
# for a cut, and at the end of a compressed file read by path the end is
# checked: for gzip, the size in the last member's trailer against the bytes
# decompressed; for bzip2, the end-of-stream mark. gzcon() prints "crc error"
# for damage and stops silently when cut, so inputs read through it (only
# without zlib) are checked only by what the decoders find in the bytes.

open_input <- function(path, call) {
  input <- new.env(parent = emptyenv())
  input$taken <- 0
  input$limit <- Inf
  input$close <- FALSE
  input$pending <- raw(0)
  input$produced <- 0
  input$ended <- FALSE
  input$format <- NA_character_
  input$file <- NULL
  input$native <- NULL
  input$compressed_size <- NA_real_
  input$compressed_taken <- 0
  input$chunk <- 2^16
  input$given <- NULL
  input$call <- call
  if (inherits(path, "connection")) {
    input$description <- summary(path)$description
    input$size <- connection_size(path)
    if (!isOpen(path) && open_native_file(input, path, call)) return(input)
    if (!isOpen(path)) {
      tryCatch(open(path, "rb"),
               error = function(e) file_error(input$description, conditionMessage(e), call),
               warning = function(w) file_error(input$description, conditionMessage(w), call))
      input$close <- TRUE
      if (summary(path)$class %in% c("gzfile", "bzfile", "xzfile")) {
        input$con <- path
      } else if (native_gzip()) {
        input$con <- path
        input$compressed_size <- regular_file_size(path)
        sniff_native(input, refuse = FALSE)
      } else {
        input$con <- if (wants_gzcon(path)) gzcon(path) else path
      }
    } else {
      input$con <- path
    }
    return(input)
  }
  if (is_url(path)) {
    input$description <- path
    input$size <- NA_real_
    input$con <- open_url(path, call, gzcon = !native_gzip())
    input$close <- TRUE
    if (native_gzip()) sniff_native(input, refuse = FALSE)
    return(input)
  }
  check_path(path, call)
  input$description <- path
  if (!is_regular_file(path)) {
    input$size <- NA_real_
    input$con <- tryCatch(file(path, open = "rb", raw = TRUE),
                          error = function(e) file_error(path, conditionMessage(e), call),
                          warning = function(w) file_error(path, conditionMessage(w), call))
    input$close <- TRUE
    sniff_native(input, refuse = TRUE)
    return(input)
  }
  # A plain file goes through file(), which tells its size, so that it is read
  # in one piece and progress knows the total. A compressed one goes through
  # file() too when the package decompresses its format (then the compressed
  # size and position are known), else through gzfile(), which reads gzip,
  # bzip2 and xz.
  format <- compression_format(peek_file(path, 6L))
  compressed <- !is.na(format)
  native <- compressed && native_format(format)
  input$path <- if (compressed) NULL else path
  input$size <- if (compressed) NA_real_ else file.size(path)
  input$format <- format
  input$file <- path
  input$con <- tryCatch(
    if (compressed && !native) gzfile(path, open = "rb") else file(path, open = "rb", raw = TRUE),
    error = function(e) file_error(path, conditionMessage(e), call),
    warning = function(w) file_error(path, conditionMessage(w), call)
  )
  input$close <- TRUE
  if (native) {
    input$compressed_size <- file.size(path)
    input$chunk <- 2^20
    start_native(input, format, raw(0))
  }
  input
}

# A file(), gzfile(), bzfile() or xzfile() connection not yet open, of a
# regular file holding compressed data that the package decompresses: R made
# it a decompressing connection already (file() does so for a compressed file),
# so the file is read by its path instead, as a path is, and the connection is
# closed with the input. FALSE for any other connection.
open_native_file <- function(input, con, call) {
  info <- summary(con)
  file <- info$description
  if (!info$class %in% c("file", "gzfile", "bzfile", "xzfile") || !file.exists(file) || !is_regular_file(file) ||
      file.access(file, 4L) != 0L) {
    return(FALSE)
  }
  format <- compression_format(peek_file(file, 6L))
  if (is.na(format) || !native_format(format)) return(FALSE)
  input$format <- format
  input$file <- file
  input$con <- tryCatch(file(file, open = "rb", raw = TRUE),
                        error = function(e) file_error(input$description, conditionMessage(e), call),
                        warning = function(w) file_error(input$description, conditionMessage(w), call))
  input$close <- TRUE
  input$given <- con
  input$compressed_size <- file.size(file)
  input$chunk <- 2^20
  start_native(input, format, raw(0))
  TRUE
}

# The formats the package decompresses itself: those whose library the build
# found. The option libquarn.native_decompression = FALSE (internal, for the
# tests) sends every format through R's connections.
native_format <- function(format) {
  if (isFALSE(getOption("libquarn.native_decompression", TRUE))) return(FALSE)
  known <- input_state$native_formats
  if (is.null(known)) {
    known <- vapply(c("gzip", "bzip2", "xz"), function(f) !is.null(decompressor_new(f)), TRUE)
    input_state$native_formats <- known
  }
  isTRUE(known[format])
}

native_gzip <- function() native_format("gzip")

# What the inputs learn once per session.
input_state <- new.env(parent = emptyenv())

# Reads the first bytes of a stream (a connection, an address, a FIFO) and,
# when they start compressed data that the package decompresses, hands them to
# a decompressor; other data is kept in `pending` and read as it is. With
# `refuse`, compressed data of a format built without its library is refused.
sniff_native <- function(input, refuse) {
  start <- read_piece(input, 6L)
  format <- compression_format(start)
  if (!is.na(format) && native_format(format)) {
    input$format <- format
    start_native(input, format, start)
    return(invisible())
  }
  input$compressed_size <- NA_real_
  input$pending <- start
  if (refuse && !is.na(format)) {
    close_input(input)
    file_error(input$description, sprintf(paste("it holds %s data and is not a regular file, and this build of",
                                                "libquarn has no %s library: decompress it first"),
                                          format, format), input$call)
  }
  invisible()
}

start_native <- function(input, format, start) {
  input$format <- format
  input$native <- decompressor_new(format)
  decompressor_take(input$native, start, 0)
  input$compressed_taken <- 0
  input$ended <- FALSE
  invisible()
}

# Without zlib, a connection opened by the reader is read through gzcon(),
# unless it decompresses already (gzfile(), bzfile(), xzfile()) or is a file()
# whose file is not gzip: gzcon() gives two bytes of its own for an input
# shorter than two bytes, so it is kept for the inputs that may need it.
wants_gzcon <- function(con) {
  info <- summary(con)
  if (info$class %in% c("gzfile", "bzfile", "xzfile")) return(FALSE)
  if (identical(info$class, "file")) {
    path <- info$description
    return(file.exists(path) && is_regular_file(path) && identical(compression_format(peek_file(path, 2L)), "gzip"))
  }
  TRUE
}

is_url <- function(path) is.character(path) && length(path) == 1L && !is.na(path) &&
  grepl("^(https?|ftp)://", path, ignore.case = TRUE)

# An address opened for reading (through gzcon() with `gzcon`); a failed
# download is a libquarn_file_error naming the address.
open_url <- function(address, call, gzcon = TRUE) {
  problem <- NULL
  con <- url(address)
  withCallingHandlers(
    tryCatch(open(con, "rb"), error = function(e) {
      close(con)
      file_error(address, paste(c(problem, conditionMessage(e)), collapse = "; "), call)
    }),
    warning = function(w) {
      problem <<- c(problem, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  if (gzcon) gzcon(con) else con
}

# A file with content that stat() calls regular tells its size; FIFOs, devices
# and /proc files have the size 0 and are read as streams.
is_regular_file <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  isTRUE(!info$isdir && info$size > 0)
}

close_input <- function(input) {
  if (!is.null(input$native)) {
    decompressor_release(input$native)
    input$native <- NULL
  }
  if (isTRUE(input$close)) {
    close(input$con)
    if (!is.null(input$given)) close(input$given)
  }
  input$close <- FALSE
}

# Up to `n` bytes; fewer only at the input's end.
take_bytes <- function(input, n) {
  n <- min(n, input$limit - input$taken)
  if (n <= 0) return(raw(0))
  got <- raw(0)
  held <- length(input$pending)
  if (held > 0L) {
    if (held > n) {
      got <- input$pending[seq_len(n)]
      input$pending <- input$pending[-seq_len(n)]
    } else {
      got <- input$pending
      input$pending <- raw(0)
    }
  }
  if (length(got) < n) {
    more <- read_piece(input, n - length(got))
    got <- if (length(got) == 0L) more else c(got, more)
  }
  input$taken <- input$taken + length(got)
  got
}

# Up to `n` bytes from the connection, with R's warnings and errors of reading
# turned into libquarn conditions; at the end of the data, its end is checked.
read_piece <- function(input, n) {
  if (input$ended) return(raw(0))
  if (!is.null(input$native)) return(read_native(input, n))
  problems <- character()
  cut <- FALSE
  got <- withCallingHandlers(
    tryCatch(readBin(input$con, "raw", n), error = function(e) {
      decompression_error(input$description, paste(unique(c(problems, conditionMessage(e))), collapse = "; "),
                          input$produced, input$call)
    }),
    warning = function(w) {
      text <- conditionMessage(w)
      if (grepl("lzma decoding result 10", text, fixed = TRUE)) cut <<- TRUE else problems <<- c(problems, text)
      invokeRestart("muffleWarning")
    }
  )
  if (length(problems) > 0L) {
    decompression_error(input$description, paste(unique(problems), collapse = "; "), input$produced, input$call)
  }
  input$produced <- input$produced + length(got)
  if (length(got) < n) {
    input$ended <- TRUE
    if (!cut) cut <- compressed_end_cut(input)
    if (cut) warn_compressed_cut(input$description, input$format %|na|% "compressed", input$produced, input$call)
  }
  got
}

`%|na|%` <- function(a, b) if (is.na(a)) b else a

# Up to `n` decompressed bytes, feeding the decompressor pieces of the
# compressed input as it asks for them; it gathers the bytes itself and hands
# them over in one piece. Damage raises, a cut warns and hands over the bytes
# before it; either way the input has ended.
read_native <- function(input, n) {
  feed <- raw(0)
  repeat {
    r <- decompressor_take(input$native, feed, n)
    input$compressed_taken <- r[[3L]][1L]
    status <- r[[2L]]
    if (status != "hungry") break
    if (is.null(feed)) stop("internal: the decompressor asks for input after its end")
    feed <- read_compressed(input)
  }
  got <- r[[1L]]
  input$produced <- input$produced + length(got)
  if (status == "full") return(got)
  input$ended <- TRUE
  decompressor_release(input$native)
  if (status == "damaged") decompression_error(input$description, r[[4L]], r[[3L]][2L], input$call)
  if (status == "cut") warn_compressed_cut(input$description, input$format, r[[3L]][2L], input$call)
  got
}

# The next piece of compressed bytes, or NULL at their end.
read_compressed <- function(input) {
  more <- tryCatch(readBin(input$con, "raw", input$chunk),
                   error = function(e) file_error(input$description, conditionMessage(e), input$call))
  if (length(more) == 0L) NULL else more
}

# Whether a compressed file read by path to its end was cut inside a member.
compressed_end_cut <- function(input) {
  if (is.null(input$file) || is.na(input$format)) return(FALSE)
  size <- file.size(input$file)
  tail <- read_file_tail(input$file, size, 11L)
  switch(input$format,
         gzip = gzip_cut(input$file, tail, input$produced),
         bzip2 = !bzip2_has_end(tail),
         FALSE)
}

read_file_tail <- function(path, size, n) {
  con <- file(path, "rb")
  on.exit(close(con))
  if (size > n) seek(con, size - n)
  readBin(con, "raw", n)
}

# A gzip file ends with its last member's size modulo 2^32. When that is not
# the size decompressed, the file is cut, unless it holds several members
# (as `cat a.gz b.gz` makes): gzcon() reads the first member only, so a file
# of one member gives it the same bytes as gzfile() did.
gzip_cut <- function(path, tail, produced) {
  if (length(tail) < 8L) return(TRUE)
  last <- as.numeric(tail[(length(tail) - 3L):length(tail)])
  isize <- sum(last * 256^(0:3))
  if (isize == produced %% 2^32) return(FALSE)
  con <- gzcon(file(path, "rb"))
  on.exit(close(con))
  first <- 0
  repeat {
    piece <- suppressWarnings(readBin(con, "raw", 2^22))
    if (length(piece) == 0L) break
    first <- first + length(piece)
  }
  first == produced
}

# A bzip2 stream ends with the 48-bit mark 0x177245385090, a 32-bit checksum
# and up to 7 bits of padding; the mark is not aligned to bytes.
bzip2_has_end <- function(tail) {
  if (length(tail) < 10L) return(FALSE)
  bits <- as.integer(unlist(lapply(tail, function(b) rev(as.integer(rawToBits(b))))))
  mark <- as.integer(unlist(lapply(as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90)),
                                   function(b) rev(as.integer(rawToBits(b))))))
  n <- length(bits)
  any(vapply(0:7, function(pad) {
    end <- n - pad - 32L
    identical(bits[(end - 47L):end], mark)
  }, TRUE))
}

# Bytes the input still holds, or NA when it cannot tell.
bytes_left <- function(input) min(input$size, input$limit) - input$taken

# The size of the regular file a file() connection reads, or NA.
regular_file_size <- function(con) {
  info <- summary(con)
  if (identical(info$class, "file") && file.exists(info$description) && is_regular_file(info$description)) {
    return(file.size(info$description))
  }
  NA_real_
}

# A file connection that has not been read from can tell its size, when the
# file is plain; other connections (compressed, sockets, URLs) cannot.
connection_size <- function(con) {
  info <- summary(con)
  path <- info$description
  if (identical(info$class, "file") && !isOpen(con) && file.exists(path) && is_regular_file(path) &&
      is.na(compression_format(peek_file(path, 6L)))) {
    return(file.size(path))
  }
  NA_real_
}

check_path <- function(path, call) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop(errorCondition(
      paste0("`path` must be a file path (one string) or a connection, not ", describe_argument(path)),
      call = call
    ))
  }
  if (!file.exists(path)) file_error(path, "no such file", call)
  if (dir.exists(path)) file_error(path, "it is a directory", call)
  if (file.access(path, 4L) != 0L) file_error(path, "permission denied", call)
  path
}

peek_file <- function(path, n) readBin(path, "raw", n)

# The compression the magic number at `start` names: "gzip", "bzip2", "xz",
# or NA for none of them.
compression_format <- function(start) {
  starts_with <- function(magic) length(start) >= length(magic) && identical(start[seq_along(magic)], magic)
  if (starts_with(as.raw(c(0x1f, 0x8b)))) return("gzip")
  if (starts_with(charToRaw("BZh"))) return("bzip2")
  if (starts_with(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) return("xz")
  NA_character_
}

is_compressed <- function(start) !is.na(compression_format(start))

describe_argument <- function(x) {
  if (is.raw(x)) {
    return("a raw vector: decode bytes already in R with the decode_ functions")
  }
  if (is.character(x)) {
    return(if (length(x) == 1L) "NA" else sprintf("%d strings", length(x)))
  }
  paste("an object of class", paste(class(x), collapse = "/"))
}

# Every byte left in the input, as one raw vector. When the size is known the
# bytes are read in one piece of exactly that size (readBin() sets aside all it
# is asked for, so asking for more would cost a second copy's worth of memory),
# then in small reads that find a file that grew. Otherwise the pieces grow from
# 1 MiB to 64 MiB and are joined at the end.
take_all <- function(input) {
  left <- bytes_left(input)
  known <- !is.na(left)
  piece <- if (known) max(left, 1) else 2^20
  pieces <- list()
  repeat {
    got <- take_bytes(input, piece)
    if (length(got) == 0L) break
    pieces[[length(pieces) + 1L]] <- got
    piece <- if (known) 2^16 else min(piece * 2, 2^26)
  }
  if (length(pieces) == 0L) return(raw(0))
  if (length(pieces) == 1L) return(pieces[[1L]])
  unlist(pieces, use.names = FALSE)
}

#' @section Addresses, connections and compressed data:
#' Data compressed with gzip, bzip2 or xz is recognised by its first bytes and
#' decompressed by the package itself (with zlib, libbz2 and liblzma, where
#' the package was built with them: see below), wherever it comes from: a file
#' by path, an address, a connection the reader opens, or a path that is not a
#' regular file. Every member of a file of several joined (`cat a.gz b.gz`) is
#' read. Other data is read as it is.
#'
#' A string starting with `http://`, `https://` or `ftp://` is read from the
#' web through [url()]; a download that fails raises a `libquarn_file_error`
#' whose `path` holds the address. A connection that is not open yet is opened
#' and closed after the call (a [file()], [gzfile()], [bzfile()] or
#' [xzfile()] of a compressed file is read by its path); an open connection is
#' read as it is. A path that is not a regular file, such as a FIFO or
#' `/dev/stdin` on a pipe, is opened once and read as a stream.
#'
#' Damaged or cut compressed data is never read as a whole input. Damage,
#' including bytes after the last whole member that do not start another,
#' raises an error of class `libquarn_decompression_error` (a
#' `libquarn_file_error` too) with the fields `path`, `problem` (the
#' decompressor's words and the byte of the compressed data where it failed,
#' as in `"gzip: incorrect data check, at byte 13851 of the compressed data"`)
#' and `offset` (the decompressed bytes before it). Data that ends inside a
#' member is read up to there, with a warning of class
#' `libquarn_compressed_cut` (a `libquarn_incomplete`, with fields `path`,
#' `offset`, `reason`, `read` and `unit = "bytes"`), and then the decoders
#' judge the bytes as for any input that ends there. For a compressed file the
#' progress bar of the paged readers shows the share of the compressed file
#' read and an ETA.
#'
#' A package built where one of the libraries was missing reads that format
#' through R's own connections: by path with [gzfile()], which reports damage
#' and a cut file less precisely (its bzip2 reader stops silently at damage,
#' which reaches the decoders as data cut short, and a gzip file of several
#' members whose last is cut is not told from a whole one); without zlib,
#' addresses and connections are read through [gzcon()], which only prints
#' "crc error" for damage; and compressed data in a FIFO is refused.
#'
#' @section Errors:
#' A decoder's failure inside a reader raises an error of class
#' `libquarn_error` with the reader's call, whose message says what could not
#' be read, why and where, with the decoder's own words in parentheses, for
#' example `cannot read the CAR header: the input ends at byte 30 (early
#' eof)`. Its fields are those of the decoder's condition (`function_name`,
#' `reason`, `offset`, `offset_unit`); the decoder's fault report is not shown.
#' @name read_car
NULL
