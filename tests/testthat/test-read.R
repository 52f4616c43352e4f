# read_car(), read_dag_cbor() and read_dag_cbor_multi(): every byte of a file or
# a connection, whatever its size, and errors that name the file.

# Files of a few MB, past any byte count one might guess for readBin(), each
# with what the reader must give for it: the decoder's result on the bytes.
big_inputs <- function() {
  set.seed(20)
  byte_strings <- function(n, size) {
    lapply(seq_len(n), function(i) c(head_bytes(2, size), as.raw(sample(0:255, size, TRUE))))
  }
  n_blocks <- 2500
  cids <- lapply(sprintf("block%05d", seq_len(n_blocks)), tag_cid)
  blocks <- byte_strings(n_blocks, 600)
  payload <- as.raw(sample(0:255, 1.5e6, TRUE))
  values <- byte_strings(2000, 700)
  list(
    list(reader = read_car_plain, decoder = decode_car,
         bytes = car_archive(cids[c(1, n_blocks)], cids, blocks), count = n_blocks,
         size = function(x) length(x$blocks)),
    list(reader = read_dag_cbor, decoder = decode_dag_cbor,
         bytes = c(head_bytes(2, length(payload)), payload), count = length(payload),
         size = length),
    list(reader = read_dag_cbor_multi, decoder = decode_dag_cbor_multi,
         bytes = unlist(values), count = length(values), size = length)
  )
}

write_temp <- function(bytes, gzip = FALSE) {
  path <- tempfile(fileext = if (gzip) ".gz" else ".bin")
  con <- if (gzip) gzfile(path, "wb") else file(path, "wb")
  writeBin(bytes, con)
  close(con)
  path
}

open_connections <- function() nrow(showConnections())

test_that("a file of several MB is read whole, by path and through connections", {
  for (case in big_inputs()) {
    # Past 1 MiB, the first piece read from a connection of unknown size.
    expect_gt(length(case$bytes), 2^20)
    expected <- case$decoder(case$bytes)
    expect_equal(case$size(expected), case$count)
    if (identical(case$reader, read_dag_cbor_multi)) {
      expect_equal(attr(expected, "bytes_consumed"), length(case$bytes))
    }
    plain <- write_temp(case$bytes)
    packed <- write_temp(case$bytes, gzip = TRUE)
    expect_identical(readBin(packed, "raw", 2), as.raw(c(0x1f, 0x8b)))
    before <- open_connections()
    expect_identical(case$reader(plain), expected)
    expect_identical(case$reader(file(plain)), expected)
    # gzip streams cannot tell their size, so they are read in pieces.
    expect_identical(case$reader(gzfile(packed)), expected)
    expect_identical(open_connections(), before)
    unlink(c(plain, packed))
  }
})

test_that("an open connection is read from where it stands and left open", {
  values <- list(1L, "two", list(3L), as.raw(4))
  bytes <- unlist(lapply(values, cbor))
  path <- write_temp(bytes, gzip = TRUE)
  con <- gzcon(file(path, "rb"))
  on.exit(close(con))
  expect_identical(decode_dag_cbor(readBin(con, "raw", 1)), 1L)
  rest <- read_dag_cbor_multi(con)
  expect_identical(rest, decode_dag_cbor_multi(bytes[-1]))
  expect_length(rest, 3)
  expect_true(isOpen(con))
  expect_length(readBin(con, "raw", 1), 0)
  unlink(path)
})

test_that("an empty file reaches the decoder as no bytes", {
  path <- write_temp(raw(0))
  expect_identical(read_dag_cbor_multi(path), decode_dag_cbor_multi(raw(0)))
  expect_error(read_car(path), "cannot read the CAR header: ", class = "libquarn_error")
  expect_error(read_dag_cbor(path), "cannot read a DAG-CBOR value: the input ends", class = "libquarn_error")
  unlink(path)
})

test_that("a path that cannot be read raises an error naming it, in the reader's call", {
  missing <- file.path(tempdir(), "no-such-archive.car")
  folder <- tempfile("folder")
  dir.create(folder)
  cases <- list(list(missing, "': no such file"), list(folder, "': it is a directory"))
  for (reader in c("read_car", "read_dag_cbor", "read_dag_cbor_multi")) {
    for (case in cases) {
      err <- tryCatch(do.call(reader, list(case[[1]])), error = function(e) e)
      expect_s3_class(err, c("libquarn_file_error", "error", "condition"), exact = TRUE)
      expect_identical(err$path, case[[1]])
      expect_identical(conditionMessage(err), paste0("cannot read '", case[[1]], case[[2]]))
      expect_identical(as.character(conditionCall(err)[[1]]), reader)
    }
  }
  unlink(folder, recursive = TRUE)
})

test_that("anything but one path or a connection is refused", {
  cases <- list(
    list(as.raw(c(0xa1, 0x61, 0x61, 0x01)), "not a raw vector: decode bytes already in R"),
    list(1, "not an object of class numeric"),
    list(NULL, "not an object of class NULL"),
    list(NA_character_, "not NA"),
    list(c("a.car", "b.car"), "not 2 strings"),
    list(character(0), "not 0 strings"),
    list(list("a.car"), "not an object of class list"))
  for (reader in list(read_car, read_dag_cbor, read_dag_cbor_multi)) {
    for (case in cases) {
      expect_error(reader(case[[1]]), paste0("a file path (one string) or a connection, ", case[[2]]),
                   fixed = TRUE)
    }
  }
})

test_that("a failing decoder names the reader's call", {
  path <- tempfile()
  for (reader in c("read_car", "read_dag_cbor", "stream_car")) {
    # a header without roots; a byte that starts no value
    writeBin(if (reader == "read_dag_cbor") hex("ff") else hex("05 a1 61 61 01 00"), path)
    err <- tryCatch(suppressMessages(eval(call(reader, path))), error = function(e) e)
    expect_identical(conditionCall(err), call(reader, path), label = reader)
  }
  unlink(path)
})

test_that("a compressed file is read through decompression, by path", {
  bytes <- read_bytes(system.file("extdata", "repo-events.cbor", package = "libquarn"))
  for (type in c("gzip", "bzip2", "xz")) {
    path <- tempfile(fileext = ".cbor.z")
    con <- switch(type, gzip = gzfile(path, "wb"), bzip2 = bzfile(path, "wb"), xz = xzfile(path, "wb"))
    writeBin(bytes, con)
    close(con)
    expect_identical(read_dag_cbor_multi(path), decode_dag_cbor_multi(bytes), label = type)
    expect_identical(stream_dag_cbor_multi(path), decode_dag_cbor_multi(bytes), label = type)
    unlink(path)
  }
})

# Warnings of the readers that leave input unread: where reading stopped,
# why, and how many blocks or values came before it.
test_that("readers warn, with a position and a reason, exactly when input is left unread", {
  cids <- lapply(c("a", "b", "c"), tag_cid)
  archive <- car_archive(cids[1], cids, list(cbor(1L), cbor("b"), cbor(list(3L))))
  header_end <- length(car_header(cids[1]))
  second <- header_end + length(car_block(cids[[1]], cbor(1L)))
  third <- second + length(car_block(cids[[2]], cbor("b")))
  bad_cid <- archive
  bad_cid[third + 2L] <- as.raw(0x02)  # the third block's CID claims version 2
  bad_length <- c(archive[seq_len(third)], hex("80 00"), archive[-seq_len(third)])
  stream <- c(cbor(1L), cbor("two"), cbor(list(3L)))
  early <- "Failed to decode CAR file: Failed to parse CAR file: early eof"
  cases <- list(
    list(read_car_plain, archive, NULL),
    list(read_car_plain, archive[seq_len(third + 3L)], list(third, early, 2L)),
    list(read_car_plain, archive[seq_len(third)], NULL),
    list(read_car_plain, c(archive, hex("85")), list(length(archive), early, 3L)),
    list(read_car_plain, bad_cid, list(third, "Failed to decode CAR file: Failed to parse CAR file: Unrecognized CID version", 2L)),
    list(read_car_plain, bad_length, list(third, "Failed to decode CAR file: Failed to parse CAR file: decode error: encoding is not minimal", 2L)),
    list(read_car_plain, c(archive, hex("80 80 80 04")), list(length(archive), "Failed to decode CAR file: ld read too large 8388608", 3L)),
    list(read_dag_cbor_multi, stream, NULL),
    list(read_dag_cbor_multi, stream[-length(stream)], list(5, "failed to fill whole buffer", 2L)),
    list(read_dag_cbor_multi, c(stream, hex("62 61 00")), list(length(stream), "text holds a NUL character", 3L)),
    list(read_dag_cbor, cbor("one"), NULL),
    list(read_dag_cbor, charToRaw("hello\nworld\n"), list(9, "bytes after the value", 1L)),
    list(read_dag_cbor, stream, list(1, "bytes after the value", 1L))
  )
  path <- tempfile()
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    writeBin(case[[2]], path)
    warned <- list()
    value <- withCallingHandlers(case[[1]](path), warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    label <- paste("case", i)
    if (is.null(case[[3]])) {
      expect_length(warned, 0)
      next
    }
    expect_length(warned, 1)
    w <- warned[[1]]
    expect_s3_class(w, c("libquarn_incomplete", "warning", "condition"), exact = TRUE)
    expect_identical(list(w$offset, w$read), list(as.numeric(case[[3]][[1]]), case[[3]][[3]]), label = label)
    expect_match(w$reason, case[[3]][[2]], fixed = TRUE, label = label)
    expect_match(conditionMessage(w), sprintf("stopped at byte %d, ", as.integer(case[[3]][[1]])),
                 label = label)
  }
  unlink(path)
})
