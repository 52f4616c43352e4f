# The framing of CAR archives, shared by the readers: where the sections of a
# version 1 archive end, what a version 2 file carries, and the mark that tells
# whether decode_car() read a run of sections to its end.

# A section's content is 4 MiB at most; decode_car() stops at a longer one.
car_section_limit <- 4194304

# Frames the sections of `bytes` from offset `from` (offsets count from 0 and
# point between bytes), at most `max` of them. Gives `ends`, the end of each
# whole section found, and `state`, why the walk stopped there:
#   "full"  `max` sections were found
#   "end"   the bytes end exactly after the last section
#   "cut"   the bytes end inside a section or its length; `need` more bytes
#           would finish the section (NA while its length is cut)
#   "bad"   a length decode_car() refuses, `why` says why
# Lengths are read here byte by byte with one R call per section, not per byte:
# most take one or two bytes, read inline; longer ones go to read_length().
car_sections <- function(bytes, from, max) {
  n <- length(bytes)
  ends <- numeric(min(max, 64))
  k <- 0L
  p <- from
  state <- "full"
  need <- NA_real_
  why <- NA_character_
  while (k < max) {
    if (p >= n) {
      state <- "end"
      break
    }
    b <- as.integer(bytes[p + 1L])
    if (b < 128L) {
      len <- b
      q <- p + 1L
    } else {
      b2 <- if (p + 1L < n) as.integer(bytes[p + 2L]) else 256L
      if (b2 < 128L && b2 > 0L) {
        len <- b - 128L + b2 * 128L
        q <- p + 2L
      } else {
        head <- read_length(bytes, p)
        if (head$state != "ok") {
          state <- head$state
          why <- head$why
          break
        }
        len <- head$value
        q <- p + head$size
      }
    }
    if (len > car_section_limit) {
      state <- "bad"
      why <- paste("ld read too large", format(len, scientific = FALSE))
      break
    }
    if (q + len > n) {
      state <- "cut"
      need <- q + len - n
      break
    }
    p <- q + len
    k <- k + 1L
    if (k > length(ends)) ends <- c(ends, numeric(length(ends)))
    ends[k] <- p
  }
  list(ends = ends[seq_len(k)], state = state, need = need, why = why, at = p)
}

# The unsigned varint at offset `p`, as the archive reader takes it: at most
# ten bytes, in the shortest form. Past 2^53 the value is not exact, which
# matters only for the text of a length far over the limit.
read_length <- function(bytes, p) {
  n <- length(bytes)
  value <- 0
  for (i in 0:9) {
    if (p + i >= n) return(list(state = "cut", why = "the input ends inside a section's length"))
    b <- as.integer(bytes[p + i + 1L])
    bits <- if (i == 9L) b %% 2L else b %% 128L
    value <- value + bits * 2^(7 * i)
    if (b < 128L) {
      if (i > 0L && b == 0L) {
        return(list(state = "bad", why = "Failed to parse CAR file: decode error: encoding is not minimal"))
      }
      return(list(state = "ok", value = value, size = i + 1L))
    }
  }
  list(state = "bad", why = "Failed to parse CAR file: decode error: input bytes exceed maximum")
}

uvarint_bytes <- function(n) {
  out <- raw(0)
  repeat {
    low <- n %% 128
    n <- n %/% 128
    out <- c(out, as.raw(if (n > 0) low + 128 else low))
    if (n == 0) return(out)
  }
}

# A last section that a reader adds to a run of sections before it hands them
# to decode_car(), and finds again in the result only if decode_car() read every
# section before it: decode_car() stops quietly at a section it cannot frame.
# Its CID is made for the call (an identity hash of a text no archive holds by
# chance: the process, the time and a temporary file's random name) so that it
# names no block of the archive, and R's random numbers are left alone.
page_end_mark <- function(header_section) {
  digest <- charToRaw(paste("libquarn page end", Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"),
                            basename(tempfile("")), sep = ":"))
  digest <- digest[seq_len(min(length(digest), 60L))]
  cid <- c(as.raw(c(0x01, 0x71, 0x00, length(digest))), digest)
  content <- c(cid, as.raw(0x00))
  section <- c(uvarint_bytes(length(content)), content)
  list(section = section, name = names(decode_car(c(header_section, section))$blocks))
}

# decode_car()'s blocks for the sections between offsets `from` and `to` of
# `bytes` (whole sections, as car_sections() found them), and whether it read
# them all.
decode_sections <- function(header_section, bytes, from, to, mark) {
  blocks <- decode_car(c(header_section, slice_bytes(bytes, from, to), mark$section))$blocks
  n <- length(blocks)
  whole <- n > 0L && identical(names(blocks)[[n]], mark$name)
  if (whole) length(blocks) <- n - 1L
  list(blocks = blocks, whole = whole)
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

# ---- where reading stopped -----------------------------------------------------

# decode_car() stops quietly; these say where and why, with the texts its
# archive reader has for each failure, as a failing call would report them.
car_reason <- function(detail) paste0("Failed to decode CAR file: ", detail)
car_early_eof <- car_reason("Failed to parse CAR file: early eof")

# Where reading stopped is the start of the first section that gave nothing:
# every byte from there on was left unread.

# The stop that a framing walk ended on, `base` being the archive offset of the
# walked bytes' start: NULL when the walk reached the end of the archive.
walk_stop <- function(walk, base) {
  switch(walk$state,
    end = NULL,
    cut = list(offset = base + walk$at, reason = car_early_eof),
    bad = list(offset = base + walk$at, reason = car_reason(walk$why))
  )
}

# The first section of a run that decode_car() could not read (the run's
# sections run from `starts` to `ends` in `bytes`, and decode_car() did not
# read them all): found by halving, then told apart by its CID's failure.
# Gives the section's number in the run and the stop, its offset from `base`.
locate_bad_section <- function(header_section, bytes, starts, ends, mark, base) {
  lo <- 1L
  hi <- length(ends)
  while (lo < hi) {
    mid <- (lo + hi) %/% 2L
    if (decode_sections(header_section, bytes, starts[[1L]], ends[[mid]], mark)$whole) lo <- mid + 1L else hi <- mid
  }
  section <- slice_bytes(bytes, starts[[lo]], ends[[lo]])
  head <- read_length(section, 0)
  list(index = lo, offset = base + starts[[lo]], reason = cid_failure(drop_head(section, head$size)))
}

# Why a block section's content does not start with a CID. The archive reader
# reads a block's CID as it reads a root's, so a header whose one root is a
# link to these bytes fails with the same text.
cid_failure <- function(content) {
  if (length(content) == 0L) return(car_reason("Failed to parse CAR file: unexpected end of file"))
  link_head <- c(as.raw(c(0xd8, 0x2a)), cbor_head(2L, length(content) + 1))
  before <- c(as.raw(0xa2), as.raw(0x65), charToRaw("roots"), as.raw(0x81), link_head, as.raw(0x00))
  map <- c(before, content, as.raw(0x67), charToRaw("version"), as.raw(0x01))
  failure <- decode_failure(decode_car, c(uvarint_bytes(length(map)), map))
  if (is.null(failure)) car_reason("Failed to parse CAR file: a block's CID cannot be read") else failure$reason
}

# The head of a DAG-CBOR item of major type `major` with argument `n`.
cbor_head <- function(major, n) {
  if (n < 24) return(as.raw(major * 32 + n))
  width <- if (n < 256) 1 else if (n < 65536) 2 else if (n < 2^32) 4 else 8
  info <- c(`1` = 24, `2` = 25, `4` = 26, `8` = 27)[[as.character(width)]]
  c(as.raw(major * 32 + info), as.raw((n %/% 256^((width - 1):0)) %% 256))
}

# Where decode_car() stopped in a whole archive held in `bytes`, of which it
# gave `blocks` blocks: NULL when it read every section. When each section gave
# a block of its own, it read them all; otherwise runs of sections are read
# again with the mark to find one it could not read.
car_bytes_stop <- function(bytes, blocks) {
  header_end <- car_sections(bytes, 0, 1L)$ends[[1L]]
  walk <- car_sections(bytes, header_end, Inf)
  ends <- walk$ends
  if (length(ends) != blocks) {
    header_section <- readBin(bytes, "raw", header_end)
    mark <- page_end_mark(header_section)
    starts <- c(header_end, ends[-length(ends)])
    for (cut in page_cuts(length(ends), 0L, 10000)) {
      run <- decode_sections(header_section, bytes, starts[[cut[[1L]]]], ends[[cut[[length(cut)]]]], mark)
      if (!run$whole) return(locate_bad_section(header_section, bytes, starts[cut], ends[cut], mark, 0))
    }
  }
  walk_stop(walk, 0)
}
