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
    list(reader = read_car, decoder = decode_car,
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
  expect_fault(read_car(path), "decode_car")
  expect_fault(read_dag_cbor(path), "decode_dag_cbor")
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
