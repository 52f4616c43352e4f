# The readers' framing, done natively: where reading stops and why, blocks
# checked against their CIDs, blocks read by their codec, n_max and the bounds
# on memory.

fixture <- function(...) {
  dir <- Sys.getenv("LIBQUARN_FIXTURES", file.path("..", "..", "..", "shared", "fixtures"))
  path <- file.path(dir, ...)
  if (!file.exists(path)) skip(paste("fixture not found:", path))
  path
}

write_bytes <- function(bytes) {
  path <- tempfile(fileext = ".car")
  writeBin(bytes, path)
  path
}

# The value, the warnings (class and fields) and the error of a reader's call.
observe <- function(expr) {
  warned <- list()
  value <- tryCatch(
    withCallingHandlers(expr, message = function(m) invokeRestart("muffleMessage"), warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }),
    error = function(e) e)
  list(value = value, warned = warned)
}

with_options <- function(opts, expr) {
  old <- options(opts)
  on.exit(options(old))
  expr
}

# An archive of real CIDs (sha2-256 of each block): `data` a list of blocks.
verified_archive <- function(data, codecs = rep(0x71, length(data))) {
  cids <- Map(block_cid, data, codecs)
  list(bytes = car_archive(cids[1], cids, data), cids = cids,
       names = vapply(cids, cid_text, ""))
}

test_that("a zero-length section ends the blocks, as it ends decode_car()'s, however many zeros follow", {
  blocks <- lapply(1:3, function(i) cbor(list(n = i, text = strrep("x", i))))
  a <- verified_archive(blocks)
  bytes <- c(a$bytes, raw(2e7))
  path <- write_bytes(bytes)
  expected <- decode_car(bytes)
  for (reader in list(read_car, function(p) stream_car(p, verbose = FALSE))) {
    got <- observe(reader(path))
    expect_identical(got$value, expected)
    expect_length(got$warned, 1L)
    w <- got$warned[[1L]]
    expect_s3_class(w, "libquarn_incomplete")
    expect_identical(list(w$offset, w$read), list(as.numeric(length(a$bytes)), 3L))
    expect_identical(w$reason, "Failed to decode CAR file: Failed to parse CAR file: unexpected end of file")
    expect_match(conditionMessage(w), "a section of length zero")
  }
  # the shared fixtures of archives with a zero-length section
  for (name in c("sample-v1-with-zero-len-section.car", "sample-v1-with-zero-len-section2.car")) {
    path <- fixture("car", "edge", name)
    bytes <- readBin(path, "raw", file.size(path))
    expected <- decode_car(bytes)
    got <- observe(read_car(path, verify = FALSE, by_codec = FALSE))
    expect_identical(got$value, expected, label = name)
    expect_identical(observe(stream_car_plain(path, verbose = FALSE))$value, expected, label = name)
    expect_identical(vapply(got$warned, function(w) class(w)[[1L]], ""), "libquarn_incomplete", label = name)
    # sections, CIDs repeated among them, read before the zero-length one
    done <- suppressWarnings(stream_car_plain(path, function(page) NULL, pagesize = 1, verbose = FALSE))
    expect_identical(got$warned[[1L]]$read, done$blocks + done$left_out, label = name)
    expect_gte(got$warned[[1L]]$read, length(expected$blocks))
  }
})

test_that("section lengths are named exactly in the reason, up to 2^64 - 1", {
  archive <- car_archive(list(tag_cid("a")), list(tag_cid("a")), list(cbor(1L)))
  lengths <- list(c("2^53", "9007199254740992", "80 80 80 80 80 80 80 10"),
                  c("2^53 + 1", "9007199254740993", "81 80 80 80 80 80 80 10"),
                  c("2^64 - 1", "18446744073709551615", "ff ff ff ff ff ff ff ff ff 01"))
  for (case in lengths) {
    bytes <- c(archive, hex(case[[3]]))
    for (reader in list(read_car_plain, function(p) stream_car_plain(p, function(page) NULL, verbose = FALSE))) {
      w <- observe(reader(write_bytes(bytes)))$warned
      expect_length(w, 1L)
      expect_identical(w[[1L]]$reason, paste("Failed to decode CAR file: ld read too large", case[[2]]),
                       label = case[[1]])
    }
  }
})

test_that("the warning counts the sections read before the stop, with and without a handler", {
  cids <- lapply(c("a", "b"), tag_cid)
  # a CID twice, a block that does not decode, then damage
  blocks <- list(cbor(1L), hex("ff"), cbor(2L), cbor(3L))
  archive <- c(car_archive(cids[1], list(cids[[1]], cids[[2]], cids[[1]], cids[[2]]), blocks), hex("85"))
  path <- write_bytes(archive)
  for (reader in list(read_car_plain,
                      function(p) stream_car_plain(p, pagesize = 1, verbose = FALSE),
                      function(p) stream_car_plain(p, function(page) NULL, pagesize = 1, verbose = FALSE))) {
    w <- observe(reader(path))$warned
    expect_length(w, 1L)
    expect_identical(w[[1L]]$read, 4L)
  }
})

test_that("a damaged CAR version 2 file larger than a piece reads as read_car() reads it", {
  le64 <- function(n) as.raw((n %/% 256^(0:7)) %% 256)
  cid <- tag_cid("one")
  v1 <- c(car_header(list(cid)), car_block(cid, cbor(1L)), as.raw(0x00), raw(9e6))
  v2 <- c(hex("0a a1 67 76 65 72 73 69 6f 6e 02"), raw(16), le64(51), le64(length(v1)), le64(0), v1)
  path <- write_bytes(v2)
  expected <- observe(read_car_plain(path))
  expect_length(expected$warned, 1L)
  expect_identical(names(expected$value$blocks), cid_text(cid))
  for (kind in c("path", "connection")) {
    input <- if (kind == "path") path else gzfile(path)
    got <- with_options(list(libquarn.piece_size = 2^20), observe(stream_car_plain(input, verbose = FALSE)))
    expect_identical(got$value, expected$value, label = kind)
    expect_identical(lapply(got$warned, conditionMessage), lapply(expected$warned, conditionMessage), label = kind)
  }
  # on a connection, a file that does not hold the payload its header gives is
  # the same error from both, damaged or not
  short <- v2[seq_len(length(v2) - 100)]
  for (reader in list(read_car_plain, function(p) stream_car_plain(p, function(page) NULL, verbose = FALSE))) {
    expect_error(with_options(list(libquarn.piece_size = 2^20), reader(gzfile(write_bytes(short)))),
                 class = "libquarn_car_v2_error")
  }
})

test_that("pages are handed over by their byte budget as well as by count", {
  cids <- lapply(sprintf("b%03d", 1:40), tag_cid)
  blocks <- lapply(1:40, function(i) cbor(strrep("y", 300)))
  path <- write_bytes(car_archive(cids[1], cids, blocks))
  sizes <- integer()
  done <- with_options(list(libquarn.page_bytes = 1000, libquarn.piece_size = 500),
                       stream_car_plain(path, function(page) sizes <<- c(sizes, length(page)), pagesize = 100,
                                        verbose = FALSE))
  # a page stops at the block that takes it to 1000 bytes or past them
  expect_identical(unique(sizes), 4L)
  expect_identical(sum(sizes), 40L)
  expect_true(done$complete)
  values <- unlist(lapply(blocks, identity))
  sizes <- integer()
  with_options(list(libquarn.page_bytes = 1000, libquarn.piece_size = 500),
               stream_dag_cbor_multi(write_bytes(values), function(page) sizes <<- c(sizes, length(page)),
                                     verbose = FALSE))
  expect_identical(unique(sizes), 4L)
  expect_identical(sum(sizes), 40L)
})

test_that("blocks whose bytes do not match their CID are left out and named; unknown hashes are kept", {
  data <- list(cbor(list(a = 1L)), cbor("two"), cbor(list(3L, "c")), cbor(4.5))
  a <- verified_archive(data)
  expect_identical(observe(read_car(write_bytes(a$bytes)))$warned, list())
  # tamper with the second and fourth blocks' data: a byte within each
  tampered <- a$bytes
  for (k in c(2L, 4L)) {
    at <- length(c(car_header(a$cids[1]), unlist(Map(car_block, a$cids[seq_len(k)], data[seq_len(k)])))) - 1L
    tampered[at] <- xor(tampered[at], as.raw(0x01))
  }
  # a block named by a hash that cannot be computed here (0x1e, blake3): kept
  odd <- c(as.raw(c(0x01, 0x71, 0x1e, 0x04)), charToRaw("odd!"))
  tampered <- c(tampered, car_block(odd, cbor("kept")))
  path <- write_bytes(tampered)
  expected_blocks <- setNames(list(list(a = 1L), list(3L, "c"), "kept"), c(a$names[c(1, 3)], cid_text(odd)))
  for (reader in list(read_car, function(p) stream_car(p, pagesize = 2, verbose = FALSE))) {
    got <- with_options(list(libquarn.piece_size = 7), observe(reader(path)))
    expect_identical(got$value$blocks, expected_blocks)
    expect_length(got$warned, 1L)
    w <- got$warned[[1L]]
    expect_s3_class(w, "libquarn_unverified")
    expect_identical(w$mismatched, a$names[c(2, 4)])
    expect_identical(w$unchecked, cid_text(odd))
    expect_identical(w$unchecked_codes, 0x1e)
    expect_match(conditionMessage(w), "2 blocks whose bytes do not match their CID left out; 1 block kept unchecked")
  }
  done <- suppressWarnings(stream_car(path, function(page) NULL, verbose = FALSE))
  expect_identical(done$left_out, 2L)
  # verify = FALSE hashes nothing: the tampered blocks are read
  plain <- observe(read_car(path, verify = FALSE))
  expect_identical(plain$warned, list())
  expect_identical(length(plain$value$blocks), 5L)
})

test_that("the shared fixtures' blocks all match their CIDs", {
  for (name in c("carv1-basic.car", "sample-v1.car", "simple-unixfs.car")) {
    path <- fixture("car", name)
    got <- observe(read_car(path))
    expect_identical(got$warned, list(), label = name)
    bytes <- readBin(path, "raw", file.size(path))
    expect_identical(read_car(path, verify = FALSE, by_codec = FALSE), decode_car(bytes), label = name)
    expect_identical(names(got$value$blocks), names(decode_car(bytes)$blocks), label = name)
  }
  # codec-fixtures.car has no roots, which decode_car() refuses, and so do the readers
  path <- fixture("car", "codec-fixtures.car")
  expect_error(suppressMessages(read_car(path)), class = "libquarn_error")
})

test_that("blocks are read by the codec their CID names", {
  base64 <- function(x) jsonlite::base64_dec(paste0(x, strrep("=", (4 - nchar(x) %% 4) %% 4)))
  path <- fixture("car", "carv1-basic.car")
  expected <- jsonlite::fromJSON(fixture("car", "carv1-basic.json"), simplifyVector = FALSE)$blocks
  car <- read_car(path)
  parts <- decode_cids(names(car$blocks))
  expect_setequal(parts$codec, c(0x55, 0x70, 0x71))
  for (b in expected) {
    cid <- b$cid[["/"]]
    got <- car$blocks[[cid]]
    codec <- parts$codec[match(cid, parts$cid)]
    if (codec == 0x55) {
      expect_identical(rawToChar(got), rawToChar(base64(b$content[["/"]]$bytes)), label = cid)
    } else if (codec == 0x70) {
      expect_identical(names(got), c("Data", "Links"), label = cid)
      expect_identical(vapply(got$Links, `[[`, "", "Hash"),
                       vapply(b$content$Links, function(l) l$Hash[["/"]], ""), label = cid)
      expect_identical(vapply(got$Links, `[[`, "", "Name"), vapply(b$content$Links, `[[`, "", "Name"), label = cid)
      expect_equal(vapply(got$Links, function(l) as.numeric(l$Tsize), 0),
                   vapply(b$content$Links, function(l) as.numeric(l$Tsize), 0), label = cid)
    } else {
      expect_identical(got$name, b$content$name, label = cid)
    }
  }
  # a DAG-PB archive: every block a node
  unixfs <- read_car(fixture("car", "simple-unixfs.car"))
  expect_true(all(vapply(unixfs$blocks, function(b) identical(names(b), c("Data", "Links")), TRUE)))
  expect_true(all(vapply(unixfs$blocks, function(b) is.null(b$Data) || is.raw(b$Data), TRUE)))
  # a block that does not decode by its codec is left out; an unknown codec gives its bytes
  cids <- list(tag_cid("pb", codec = 0x70), tag_cid("raw", codec = 0x55), tag_cid("other", codec = 0x51))
  archive <- car_archive(cids[1], cids, list(hex("ff ff"), hex("01 02"), hex("a1 61 61 01")))
  got <- read_car(write_bytes(archive), verify = FALSE)
  expect_identical(got$blocks, setNames(list(hex("01 02"), hex("a1 61 61 01")), vapply(cids[2:3], cid_text, "")))
})

test_that("n_max stops after that many blocks or values, without a warning", {
  cids <- lapply(letters[1:6], tag_cid)
  archive <- c(car_archive(cids[1], cids, lapply(1:6, cbor)), hex("85"))
  path <- write_bytes(archive)
  all <- suppressWarnings(read_car_plain(path))
  for (n in c(0, 1, 4, 6)) {
    want <- list(header = all$header, blocks = all$blocks[seq_len(n)])
    expect_identical(observe(read_car_plain(path, n_max = n)), list(value = want, warned = list()), label = n)
    got <- with_options(list(libquarn.piece_size = 5),
                        observe(stream_car_plain(path, pagesize = 4, verbose = FALSE, n_max = n)))
    expect_identical(got, list(value = want, warned = list()), label = n)
  }
  expect_length(observe(read_car_plain(path, n_max = 7))$warned, 1L)
  stream <- c(unlist(lapply(1:5, cbor)), hex("ff"))
  path <- write_bytes(stream)
  for (n in c(0, 2, 5)) {
    want <- structure(lapply(seq_len(n), identity), bytes_consumed = as.integer(n))
    expect_identical(observe(read_dag_cbor_multi(path, n_max = n)), list(value = want, warned = list()))
    got <- with_options(list(libquarn.piece_size = 1), observe(stream_dag_cbor_multi(path, n_max = n, verbose = FALSE)))
    expect_identical(got, list(value = want, warned = list()))
  }
  expect_error(read_car(path, n_max = -1), "`n_max` must be")
  expect_error(stream_car(path, verify = NA), "`verify` must be TRUE or FALSE")
})

test_that("a value that claims more bytes than the input holds fails at once, with the same result", {
  # a byte string of 2^60 bytes, after one whole value
  stream <- c(cbor(1L), hex("5b 10 00 00 00 00 00 00 00"), as.raw(1:200))
  expect_identical(decode_dag_cbor_multi(stream), structure(list(1L), bytes_consumed = 1L))
  path <- write_bytes(stream)
  expected <- observe(read_dag_cbor_multi(path))
  expect_identical(expected$warned[[1L]]$reason,
                   tryCatch(suppressMessages(decode_dag_cbor(stream[-1])), error = function(e) e$reason))
  for (kind in c("path", "connection")) {
    input <- if (kind == "path") path else gzfile(path)
    got <- with_options(list(libquarn.piece_size = 3), observe(stream_dag_cbor_multi(input, verbose = FALSE)))
    expect_identical(got$value, expected$value, label = kind)
    expect_identical(got$warned[[1L]]$reason, expected$warned[[1L]]$reason, label = kind)
  }
})
