# car_index(), its summary, and read_car_blocks().

write_temp <- function(bytes) {
  path <- tempfile(fileext = ".car")
  writeBin(bytes, path)
  path
}

# The warning of a call, with its value: list(value, warning).
with_warning <- function(expr) {
  caught <- NULL
  value <- withCallingHandlers(expr, warning = function(w) {
    caught <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warning = caught)
}

# The index's columns as a plain list, of the rows `rows` (all by default).
columns_of <- function(index, rows = seq_len(nrow(index))) lapply(unclass(index)[names(index)], `[`, rows)

with_piece_size <- function(size, expr) {
  old <- options(libquarn.piece_size = size)
  on.exit(options(old))
  expr
}

test_that("car_index() gives every section's place and CID, as the fixture's JSON lists them", {
  skip_if_not_installed("jsonlite")
  cases <- list(v1 = c("carv1-basic.car", "carv1-basic.json"), v2 = c("v2/carv2-basic.car", "v2/carv2-basic.json"))
  for (case in cases) {
    expected <- jsonlite::read_json(fixture_path("car", case[[2]]))
    index <- car_index(fixture_path("car", case[[1]]))
    blocks <- expected$blocks
    want <- data.frame(cid = vapply(blocks, function(b) b$cid[["/"]], ""),
                       offset = vapply(blocks, function(b) b$offset, 0),
                       length = vapply(blocks, function(b) b$length, 0),
                       block_offset = vapply(blocks, function(b) b$blockOffset, 0),
                       block_length = vapply(blocks, function(b) b$blockLength, 0))
    expect_equal(columns_of(index)[names(want)], as.list(want), info = case[[1]])
    expect_true(all(index$verified), info = case[[1]])
    # Through a connection that cannot tell its size or seek: the same index.
    gz <- tempfile(fileext = ".car.gz")
    con <- gzfile(gz, "wb")
    writeBin(read_bytes(fixture_path("car", case[[1]])), con)
    close(con)
    expect_identical(car_index(gzfile(gz)), index, info = case[[1]])
    roots <- vapply(expected$header$roots, `[[`, "", "/")
    expect_identical(attr(index, "header")$roots, roots, info = case[[1]])
    expect_identical(attr(attr(index, "header"), "car_version"), if (grepl("v2", case[[1]])) 2L, info = case[[1]])
    expect_identical(attr(index, "header"), read_car(fixture_path("car", case[[1]]))$header, info = case[[1]])
    # A version 2 file's sections lie after its payload's offset, counted from the file's start.
    if (!is.null(expected$header$dataOffset)) {
      expect_equal(expected$header$dataOffset, 51)
      expect_gt(min(index$offset), expected$header$dataOffset)
    }
  }
})

test_that("the summary of sample-v1.car reads as the inspection's expected text", {
  index <- car_index(fixture_path("car", "sample-v1.car"))
  expected <- readLines(fixture_path("car", "sample-v1.inspect-expected.txt"))
  expect_identical(capture.output(print(summary(index))), expected)
})

test_that("verified is TRUE for a matching block, FALSE for a tampered one, NA for a hash not computed", {
  data <- cbor(list(a = 1L))
  good <- block_cid(data)
  # sha3-256 (0x16): a hash function whose digest is not computed here.
  unknown <- c(as.raw(c(0x01, 0x71, 0x16, 0x20)), as.raw(1:32))
  tampered <- data
  tampered[length(tampered)] <- as.raw(0x02)
  path <- write_temp(car_archive(list(good), list(good, good, unknown), list(data, tampered, data)))
  index <- car_index(path)
  expect_identical(index$verified, c(TRUE, FALSE, NA))
  expect_identical(index$hash, c(0x12L, 0x12L, 0x16L))
  expect_identical(car_index(path, verify = FALSE)$verified, c(NA, NA, NA))
  expect_identical(index$cid[[1]], index$cid[[2]])  # a repeated CID keeps every row
})

test_that("where reading stops early, the rows before it come with read_car()'s warning", {
  d1 <- cbor(list(a = 1L))
  d2 <- cbor("x")
  c1 <- block_cid(d1)
  c2 <- block_cid(d2)
  good <- car_archive(list(c1), list(c1, c2), list(d1, d2))
  tail <- car_block(c1, d1)
  damaged <- list(
    cut = list(good[-length(good)], 1L),
    zero_length_tail = list(c(good, as.raw(0x00)), 2L),
    zero_length_then_more = list(c(good, as.raw(0x00), tail), 2L),
    cid_cut = list(c(good, car_section(as.raw(c(0x01, 0x71, 0x12))), tail), 2L),
    cid_version = list(c(good, car_section(as.raw(c(0x03, 0x71, 0x12, 0x01, 0x00))), tail), 2L),
    too_large = list(c(good, uvarint(5e6), as.raw(1:10)), 2L),
    not_minimal = list(c(good, as.raw(c(0x81, 0x00)), tail), 2L),
    length_cut = list(c(good, as.raw(0x81)), 2L)
  )
  whole <- car_index(write_temp(good))
  for (name in names(damaged)) {
    path <- write_temp(damaged[[name]][[1]])
    rows <- damaged[[name]][[2]]
    index <- with_warning(car_index(path))
    reader <- with_warning(read_car(path))
    expect_s3_class(index$warning, "libquarn_incomplete")
    expect_identical(unclass(index$warning)[c("offset", "reason", "unit")],
                     unclass(reader$warning)[c("offset", "reason", "unit")], info = name)
    expect_identical(index$warning$read, rows, info = name)
    expect_identical(columns_of(index$value), columns_of(whole, seq_len(rows)), info = name)
  }
  expect_null(with_warning(car_index(write_temp(good)))$warning)
})

test_that("a header car_index() cannot read raises read_car()'s error", {
  d <- cbor(1L)
  path <- write_temp(c(car_header(list(block_cid(d)), version = 3L), car_block(block_cid(d), d)))
  expected <- tryCatch(suppressMessages(read_car(path)), error = conditionMessage)
  expect_error(suppressMessages(car_index(path)), expected, fixed = TRUE)
  expect_error(car_index(path, verify = NA), "`verify` must be TRUE or FALSE")
})

test_that("read_car_blocks() gives read_car()'s blocks for the CIDs asked for", {
  path <- system.file("extdata", "repo-export.car", package = "libquarn")
  car <- read_car(path)
  index <- car_index(path)
  set.seed(7)
  cids <- c(sample(names(car$blocks), 20), names(car$blocks)[[1]])
  expect_identical(read_car_blocks(path, cids), car$blocks[cids])
  expect_identical(read_car_blocks(path, cids, index), car$blocks[cids])
  expect_identical(read_car_blocks(path, character(), index), car$blocks[character()])
  err <- tryCatch(read_car_blocks(path, c(cids[[1]], "bafynothere"), index), error = identity)
  expect_s3_class(err, "libquarn_missing_block")
  expect_identical(err$cids, "bafynothere")
  con <- file(path)
  expect_error(read_car_blocks(con, cids), "must be a file path")
  close(con)
  # A version 2 file: offsets from the file's start.
  v2 <- fixture_path("car", "v2", "carv2-basic.car")
  expect_identical(read_car_blocks(v2, car_index(v2)$cid), read_car(v2)$blocks[car_index(v2)$cid])
})

test_that("car_index() of random archives, read in pieces of any size, agrees with the writer's own offsets", {
  for (k in seq_len(cases(25))) {
    a <- random_archive(sample(1:6, 1), sample(1:12, 1))  # the first block's CID is the root
    written <- lapply(a$data, function(x) if (inherits(x, "undecodable")) unclass(x) else cbor(x))
    if (runif(1) < 0.3 && length(written) > 0) written[[1]] <- a$cids[[1]][-(1:4)]  # an identity hash that matches
    bytes <- car_archive(a$cids[1], a$cids, written)
    sections <- Map(car_block, a$cids, written)
    header_size <- length(bytes) - sum(lengths(sections))
    starts <- header_size + c(0, cumsum(lengths(sections)))[seq_along(sections)]
    model <- data.frame(cid = as.character(a$names),
                        offset = starts, length = lengths(sections),
                        block_offset = starts + lengths(sections) - lengths(written),
                        block_length = lengths(written),
                        verified = mapply(function(cid, data) identical(cid[-(1:4)], data), a$cids, written,
                                          USE.NAMES = FALSE))
    # Cut the file at random now and then: the rows are the sections wholly before the cut.
    cut <- if (runif(1) < 0.4) sample(header_size:length(bytes), 1) else length(bytes)
    keep <- model$offset + model$length <= cut
    path <- write_temp(bytes[seq_len(cut)])
    piece <- sample(c(1, 7, 64, 2^23), 1)
    got <- with_piece_size(piece, with_warning(car_index(path)))
    info <- sprintf("case %d, piece %s, cut %d of %d", k, piece, cut, length(bytes))
    expect_equal(columns_of(got$value)[names(model)], lapply(model[keep, , drop = FALSE], identity), info = info)
    partial <- cut < length(bytes) && !any(model$offset + model$length == cut) && cut > header_size
    expect_identical(is.null(got$warning), !partial, info = info)
    if (partial) expect_identical(got$warning$offset, c(model$offset[!keep], header_size)[[1]], info = info)
    if (cut == length(bytes) && length(a$names) > 0) {
      chosen <- sample(a$names, sample(length(a$names), 1))
      expect_identical(read_car_blocks(path, chosen, got$value, verify = FALSE, by_codec = FALSE),
                       read_car(path, verify = FALSE, by_codec = FALSE)$blocks[chosen], info = info)
    }
  }
})
