# An index of a CAR archive: where every section and block lies in the file,
# found by framing the archive a piece at a time without decoding a block, and
# the reading of chosen blocks through it.

#' Index a CAR archive: where every block lies, and whether it matches its CID
#'
#' `car_index()` frames a CAR archive (version 1, or the version 1 archive a
#' version 2 file carries) from a file path or a connection, without decoding
#' a block, and returns one row per section after the header, in file order. A
#' CID that comes more than once keeps every row. Sections are found by the
#' archive reader that [decode_car()] reads with, so both always agree on where
#' the sections are and where reading stops.
#'
#' The file is read a piece at a time (8 MiB), so memory holds about one piece
#' and the index, whatever the file's size. It is many times faster than
#' [read_car()], since no block is decoded.
#'
#' With `verify = TRUE` each block is hashed with the hash function its CID
#' names and compared with the CID's digest: `verified` is `TRUE` when they
#' match, `FALSE` when they do not (the block is not the one the CID names),
#' and `NA` when the hash function is not one that can be computed here (or
#' with `verify = FALSE`). Hash functions computed: identity, SHA-1, SHA-256,
#' double SHA-256, SHA-384, SHA-512 and its truncations, BLAKE2b and BLAKE2s of
#' every length.
#'
#' Offsets count bytes from 0 at the start of the file: for a CAR version 2
#' file, from the start of the file, not of the archive it carries (the first
#' section of a version 2 file's archive lies after its 51 bytes of header).
#'
#' A header that cannot be read raises the error [read_car()] raises. When
#' reading stops before the end (a section cut short, a section length that
#' cannot be read or is over 4 MiB, a section of length zero, or a block whose
#' CID cannot be read), the rows before it are returned and a warning of class
#' `libquarn_incomplete` is signalled, as the readers signal it (see
#' [read_car()]): its field `offset` is where the section that stopped reading
#' begins (counted from the start of the file), `reason` the text
#' [decode_car()]'s archive reader gives for it, and `read` the number of rows.
#'
#' `summary()` of an index tells the archive's version and roots, whether
#' every root's block is in it, the count of blocks, the smallest, average and
#' largest block and CID (in bytes) and the count of blocks per codec and of
#' CIDs per hash function, by name.
#'
#' @param con A file path (one string), or a connection, taken as [read_car()]
#'   takes them.
#' @param verify Check each block against the digest of its CID.
#' @return A data frame of class `libquarn_car_index`, one row per section:
#'   `cid` (the CID's text, as [decode_car()] names blocks), `codec` and `hash`
#'   (the codes of the block's codec and hash function, integers as
#'   [decode_cids()] gives them), `offset` and `length` (the whole section,
#'   its length prefix included), `block_offset` and `block_length` (the
#'   block's bytes, after its CID) and `verified`. The archive's header,
#'   `list(version, roots)` as [read_car()] gives it, is its attribute
#'   `"header"`.
#' @seealso [read_car_blocks()] to read chosen blocks through an index.
#' @examples
#' path <- system.file("extdata", "sample.car", package = "libquarn")
#' index <- car_index(path)
#' index[, c("cid", "codec", "block_offset", "block_length", "verified")]
#' attr(index, "header")$roots
#' summary(index)
#'
#' # The bytes of one block, read straight from the file
#' con <- file(path, "rb")
#' invisible(seek(con, index$block_offset[[1]]))
#' readBin(con, "raw", index$block_length[[1]])
#' close(con)
#' @export
car_index <- function(con, verify = TRUE) {
  call <- sys.call()
  if (!is.logical(verify) || length(verify) != 1L || is.na(verify)) {
    stop(errorCondition("`verify` must be TRUE or FALSE", call = call))
  }
  input <- open_input(con, call)
  on.exit(close_input(input))
  buf <- enter_car_archive(input, call)
  piece <- piece_size()
  # buf holds the file's bytes from offset `base` on.
  base <- input$taken - length(buf)
  repeat {
    head <- car_index_header(buf)
    if (head$state != "more") break
    more <- take_bytes(input, piece)
    if (length(more) == 0L) break
    buf <- c(buf, more)
  }
  if (head$state != "ok") {
    # The error read_car() raises for this header.
    with_call(decode_car(buf), call)
    stop(errorCondition(head$reason, class = "libquarn_error", call = call))
  }

  parts <- list()
  stop <- NULL
  from <- head$end
  repeat {
    walk <- car_index_piece(buf, from, base, verify)
    if (length(walk$offset) > 0L) parts[[length(parts) + 1L]] <- walk[index_columns]
    at <- walk[["next"]]
    if (walk$state == "bad") {
      stop <- list(offset = base + at, reason = walk$reason)
      break
    }
    if (at == length(buf)) {
      # Every section of buf was whole: the next piece is walked as it is read.
      more <- take_bytes(input, piece)
      if (length(more) == 0L) break
      base <- base + length(buf)
      buf <- more
    } else {
      # A section goes on past buf: only the bytes that finish it are read and
      # joined to its start, so that no piece is copied whole.
      more <- take_bytes(input, if (is.na(walk$need)) 16 else walk$need)
      if (length(more) == 0L) {
        stop <- list(offset = base + at, reason = "Failed to decode CAR file: Failed to parse CAR file: early eof")
        break
      }
      buf <- c(buf[(at + 1):length(buf)], more)
      base <- base + at
    }
    from <- 0
  }
  check_car_payload_read(input, call)
  index <- index_frame(parts, car_file_header(head$header, input))
  if (!is.null(stop)) warn_incomplete(stop, nrow(index), "blocks", call)
  index
}

index_columns <- c("cid", "codec", "hash", "offset", "length", "block_offset", "block_length", "verified")

index_frame <- function(parts, header) {
  columns <- if (length(parts) == 0L) {
    car_index_piece(raw(0), 0, 0, FALSE)[index_columns]
  } else if (length(parts) == 1L) {
    parts[[1L]]
  } else {
    lapply(stats::setNames(index_columns, index_columns), function(name) {
      do.call(c, lapply(parts, `[[`, name))
    })
  }
  structure(columns, names = index_columns, row.names = c(NA_integer_, -length(columns$cid)),
            class = c("libquarn_car_index", "data.frame"), header = header)
}

# The size of a section's length prefix, from the whole section's size: the
# content's length n and its varint's size k add up to `size`, and only one k
# fits (sections are 4 MiB at most, so their lengths take four bytes at most).
prefix_size <- function(size) {
  k <- rep(NA_integer_, length(size))
  for (w in 4:1) {
    n <- size - w
    fits <- n >= 0 & ceiling(pmax(1, log2(n + 1) / 7)) == w
    k[fits & is.na(k)] <- w
  }
  k
}

#' @rdname car_index
#' @param object An index made by `car_index()`.
#' @param ... Not used.
#' @export
summary.libquarn_car_index <- function(object, ...) {
  header <- attr(object, "header")
  cid_length <- object$block_offset - object$offset - prefix_size(object$length)
  spread <- function(x) if (length(x) == 0L) c(NA, NA, NA) else c(min(x), mean(x), max(x))
  per <- function(codes, hash) {
    codes <- sort(unique(codes))
    counts <- vapply(codes, function(code) sum(object[[if (hash) "hash" else "codec"]] == code), 0L)
    names <- code_names(codes, hash)
    unknown <- is.na(names)
    names[unknown] <- sprintf("0x%x", codes[unknown])
    stats::setNames(counts, names)
  }
  structure(list(version = header$version, roots = header$roots,
                 roots_present = all(header$roots %in% object$cid), blocks = nrow(object),
                 block_length = spread(object$block_length), cid_length = spread(cid_length),
                 codecs = per(object$codec, FALSE), hashes = per(object$hash, TRUE)),
            class = "summary.libquarn_car_index")
}

#' @export
format.summary.libquarn_car_index <- function(x, ...) {
  spread <- function(v) {
    if (anyNA(v)) return("- / - / -")
    paste(format(v[[1L]], scientific = FALSE), format(floor(v[[2L]]), scientific = FALSE), format(v[[3L]], scientific = FALSE), sep = " / ")
  }
  counts <- function(v) if (length(v)) sprintf("\t%s: %s", names(v), format(v, scientific = FALSE, trim = TRUE))
  c(paste("Version:", x$version),
    paste("Roots:", paste(x$roots, collapse = ", ")),
    paste("Root blocks present in data:", if (x$roots_present) "Yes" else "No"),
    paste("Block count:", x$blocks),
    paste("Min / average / max block length (bytes):", spread(x$block_length)),
    paste("Min / average / max CID length (bytes):", spread(x$cid_length)),
    "Block count per codec:", counts(x$codecs),
    "CID count per multihash:", counts(x$hashes))
}

#' @export
print.summary.libquarn_car_index <- function(x, ...) {
  writeLines(format(x))
  invisible(x)
}

#' Read chosen blocks of a CAR file through its index
#'
#' `read_car_blocks()` reads only the blocks named by `cids`, seeking to each
#' through an index of the file made by [car_index()] (made on the fly when
#' `index` is `NULL`), and returns them as [read_car()]'s `blocks` would hold
#' them: `identical(read_car_blocks(path, cids), read_car(path)$blocks[cids])`.
#' For a CID that comes more than once in the archive, every section of it is
#' read and the value is the one [read_car()] keeps. A block that does not
#' decode is left out of `read_car()`'s blocks, so it comes back as the `NULL`
#' element, named `NA`, that subsetting gives for a name that is not there.
#'
#' Blocks are checked and read as [read_car()] checks and reads them, with
#' the same `verify` and `by_codec`: a block whose bytes do not match its CID
#' is left out (with the same `libquarn_unverified` warning), and each block is
#' read by the codec its CID names.
#'
#' Seeking needs a file: `con` must be the path of a CAR file (version 1 or 2)
#' that is not compressed; connections cannot be taken, since most cannot
#' seek. An index given must be one of this very file.
#'
#' @param con The path of a CAR file (one string).
#' @param cids A character vector of CID texts, as [car_index()] and
#'   [decode_car()] write them. Every one must be in the archive; a CID that is
#'   not raises an error of class `libquarn_missing_block`, whose field `cids`
#'   holds the missing ones.
#' @param index `NULL`, or the file's index from [car_index()].
#' @param verify,by_codec As for [read_car()].
#' @return A named list, one element per element of `cids`, as
#'   `read_car(con, verify = verify, by_codec = by_codec)$blocks[cids]` gives
#'   it.
#' @seealso [car_index()]; [read_car()] for the whole archive.
#' @examples
#' path <- system.file("extdata", "sample.car", package = "libquarn")
#' index <- car_index(path)
#' roots <- attr(index, "header")$roots
#' read_car_blocks(path, roots[[1]], index)
#' @export
read_car_blocks <- function(con, cids, index = NULL, verify = TRUE, by_codec = TRUE) {
  call <- sys.call()
  check_read_args(Inf, verify, by_codec, call)
  path <- seekable_path(con, call)
  if (!is.character(cids) || anyNA(cids)) {
    stop(errorCondition("`cids` must be a character vector of CID texts, without NA", call = call))
  }
  if (is.null(index)) {
    index <- car_index(path, verify = FALSE)
  } else if (!inherits(index, "libquarn_car_index")) {
    stop(errorCondition("`index` must be NULL or an index made by car_index()", call = call))
  }
  missing <- setdiff(cids, index$cid)
  if (length(missing) > 0L) {
    stop(errorCondition(
      sprintf("%d of the CIDs %s not in the archive: %s%s", length(missing),
              if (length(missing) == 1L) "is" else "are", paste(utils::head(missing, 3L), collapse = ", "),
              if (length(missing) > 3L) ", ..." else ""),
      class = "libquarn_missing_block", call = call, cids = missing))
  }
  rows <- which(index$cid %in% cids)
  rows <- rows[order(index$offset[rows])]
  file <- file(path, "rb")
  on.exit(close(file))
  sections <- lapply(rows, function(r) {
    seek(file, index$offset[[r]])
    readBin(file, "raw", index$length[[r]])
  })
  # The chosen sections, joined in file order, are read by the readers' own
  # framing, which keeps a CID's first place and its last value as read_car()
  # does.
  bytes <- if (length(sections) == 0L) raw(0) else unlist(sections, use.names = FALSE)
  page <- car_page(bytes, 0, Inf, Inf, verify, by_codec, "values", NULL, NULL)
  if (verify) warn_unverified(page$mismatched, page$unchecked, page$unchecked_codes, call)
  page$blocks[cids]
}

# The path of an uncompressed file to seek in.
seekable_path <- function(con, call) {
  if (inherits(con, "connection")) {
    stop(errorCondition("`con` must be a file path: reading chosen blocks seeks in the file, which a connection may not do",
                        call = call))
  }
  check_path(con, call)
  if (is_compressed(peek_file(con, 6L))) {
    stop(errorCondition(paste0("cannot seek in '", con, "': it is compressed; decompress it first"), call = call))
  }
  con
}
