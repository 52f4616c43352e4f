# Inputs of the readers: a file path or a connection, read forward in pieces.
# An input is an environment, so the pieces taken so far are counted in one
# place whoever reads: `taken` bytes read, `size` the bytes it will give in all
# when that is known (a file), and `limit` the bytes it may give at most (a CAR
# version 2 payload ends before its file does).

open_input <- function(path, call) {
  input <- new.env(parent = emptyenv())
  input$taken <- 0
  input$limit <- Inf
  input$close <- FALSE
  if (inherits(path, "connection")) {
    input$con <- path
    input$size <- connection_size(path)
    if (!isOpen(path)) {
      open(path, "rb")
      input$close <- TRUE
    }
    return(input)
  }
  check_path(path, call)
  # gzfile() reads files compressed with gzip, bzip2 or xz, and plain files as
  # they are; a plain file goes through file() all the same, since only then is
  # its size known, which lets it be read in one piece and tells progress.
  compressed <- is_compressed(peek_file(path, 6L))
  input$path <- if (compressed) NULL else path
  input$size <- if (compressed) NA_real_ else file.size(path)
  input$con <- tryCatch(
    if (compressed) gzfile(path, open = "rb") else file(path, open = "rb"),
    error = function(e) file_error(path, conditionMessage(e), call),
    warning = function(w) file_error(path, conditionMessage(w), call)
  )
  input$close <- TRUE
  input
}

close_input <- function(input) {
  if (isTRUE(input$close)) close(input$con)
  input$close <- FALSE
}

# Up to `n` bytes; fewer only at the input's end.
take_bytes <- function(input, n) {
  n <- min(n, input$limit - input$taken)
  if (n <= 0) return(raw(0))
  got <- readBin(input$con, "raw", n)
  input$taken <- input$taken + length(got)
  got
}

# Bytes the input still holds, or NA when it cannot tell.
bytes_left <- function(input) min(input$size, input$limit) - input$taken

# A file connection that has not been read from can tell its size; other
# connections (compressed, sockets, URLs) cannot.
connection_size <- function(con) {
  info <- summary(con)
  if (identical(info$class, "file") && !isOpen(con) && file.exists(info$description)) {
    return(file.size(info$description))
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

file_error <- function(path, problem, call) {
  stop(errorCondition(paste0("cannot read '", path, "': ", problem), class = "libquarn_file_error",
                      call = call, path = path))
}

peek_file <- function(path, n) readBin(path, "raw", n)

# The magic numbers of gzip, bzip2 and xz.
is_compressed <- function(start) {
  starts_with <- function(magic) length(start) >= length(magic) && identical(start[seq_along(magic)], magic)
  starts_with(as.raw(c(0x1f, 0x8b))) || starts_with(charToRaw("BZh")) ||
    starts_with(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))
}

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
