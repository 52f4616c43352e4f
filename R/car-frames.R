# What is left of the framing of CAR archives in R: the header read through the
# native side, the pages' byte budget, joining pages, and what a version 2
# file carries. Sections are framed natively (car_header(), car_page()).

# The header section at the start of `bytes`, read whole: list(end, header).
# A header that cannot be read raises decode_car()'s own error for the bytes,
# in the reader's call.
car_header_of <- function(bytes, call) {
  head <- car_header(bytes)
  if (head$state != "full") {
    with_call(decode_car(bytes), call)
    stop("internal error: decode_car() read a header the framing refused")  # nocov
  }
  head
}

# The block bytes a page may hold before it is handed over, whatever its count
# of blocks: an option, so that the tests can make pages small.
page_byte_budget <- function() {
  size <- getOption("libquarn.page_bytes", 2^26)
  stopifnot(is.numeric(size), length(size) == 1L, size >= 1)
  size
}

# Bytes `from` to `to` (offsets from 0). readBin() copies a raw vector's first
# bytes in one piece, where indexing goes byte by byte at several times the cost.
slice_bytes <- function(bytes, from, to) {
  if (from >= to) return(raw(0))
  if (from == 0) return(readBin(bytes, "raw", to))
  bytes[(from + 1):to]
}

# Joins runs of decode_car()'s blocks, in file order, as decode_car() would
# have made them in one call: a CID keeps its first place and its last value.
join_blocks <- function(parts, empty) {
  parts <- parts[lengths(parts) > 0L]
  if (length(parts) == 0L) return(empty)
  all <- if (length(parts) == 1L) parts[[1L]] else do.call(c, unname(parts))
  names <- names(all)
  if (!anyDuplicated(names)) return(all)
  first <- names[!duplicated(names)]
  last <- length(names) + 1L - match(first, rev(names))
  out <- all[last]
  names(out) <- first
  out
}

# ---- CAR version 2 -----------------------------------------------------------

# A version 2 file opens with this fixed section, a header of {version: 2},
# then 40 bytes: 16 of characteristics and the payload's offset, the payload's
# size and the index's offset as little-endian 64-bit numbers. The payload is a
# whole version 1 archive; the index is not needed to read it.
car_v2_pragma <- as.raw(c(0x0a, 0xa1, 0x67, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x02))
car_v2_header_size <- 51

# Makes `input` stand on the version 1 archive it holds: the file itself, or a
# version 2 file's payload, which the input is then limited to. Returns the
# bytes of the archive already read from the input, if any.
enter_car_archive <- function(input, call) {
  start <- if (!is.null(input$path)) peek_file(input$path, car_v2_header_size) else take_bytes(input, 11)
  if (length(start) < 11L || !identical(start[1:11], car_v2_pragma)) {
    return(if (is.null(input$path)) start else raw(0))
  }
  if (is.null(input$path)) start <- c(start, take_bytes(input, car_v2_header_size - 11))
  if (length(start) < car_v2_header_size) {
    car_v2_error("its header is cut short", call)
  }
  offset <- le_uint64(start[28:35])
  size <- le_uint64(start[36:43])
  file_size <- input$size
  outside <- offset < car_v2_header_size || (!is.na(file_size) && offset + size > file_size)
  if (outside) {
    car_v2_error(sprintf("its header puts the payload at bytes %s to %s, outside the file%s",
                         format(offset, scientific = FALSE), format(offset + size, scientific = FALSE),
                         if (is.na(file_size)) "" else sprintf(" of %s bytes", format(file_size, scientific = FALSE))),
                 call)
  }
  skip_bytes(input, offset - input$taken, call)
  input$limit <- offset + size
  input$payload_size <- size
  raw(0)
}

# The header as the readers give it: the version 1 archive's own, marked with
# the attribute "car_version" (2L) when it came from a version 2 file.
car_file_header <- function(header, input) {
  if (!is.null(input$payload_size)) attr(header, "car_version") <- 2L
  header
}

# Fails when a version 2 payload ended before the size its header gives.
check_car_payload_read <- function(input, call) {
  if (is.finite(input$limit) && input$taken < input$limit) {
    read <- input$payload_size - (input$limit - input$taken)
    car_v2_error(sprintf("its header gives the payload %s bytes, but the file ends after %s of them",
                         format(input$payload_size, scientific = FALSE), format(read, scientific = FALSE)),
                 call)
  }
}

car_v2_error <- function(problem, call) {
  stop(errorCondition(paste("cannot read this CAR version 2 file:", problem), class = "libquarn_car_v2_error",
                      call = call))
}

le_uint64 <- function(b) sum(as.numeric(b) * 256^(0:7))

skip_bytes <- function(input, n, call) {
  while (n > 0) {
    got <- take_bytes(input, min(n, 2^24))
    if (length(got) == 0L) car_v2_error("the file ends before its payload begins", call)
    n <- n - length(got)
  }
}

# A reader that stopped at a section it refuses has not read the rest of a
# version 2 payload. When the file's size is known, entering the payload checked
# that the file holds it; otherwise the rest is read through (and dropped), so
# that a payload the file does not hold fails as it does for read_car().
finish_car_payload <- function(input, call, stopped) {
  if (!is.finite(input$limit)) return(invisible())
  if (stopped) {
    if (!is.na(input$size)) return(invisible())
    while (length(take_bytes(input, 2^24)) > 0L) NULL
  }
  check_car_payload_read(input, call)
}
