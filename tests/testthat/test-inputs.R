# Inputs: addresses on the web (a local server only), compressed data by path,
# through connections and FIFOs (decompressed natively, or through R's
# connections when a format is built without its library), damaged and cut
# compressed data, and paths that are not regular files.

sample_bytes <- function() read_bytes(system.file("extdata", "repo-export.car", package = "libquarn"))

write_compressed <- function(bytes, type) {
  path <- tempfile(fileext = paste0(".", type))
  con <- switch(type, gzip = gzfile(path, "wb"), bzip2 = bzfile(path, "wb"), xz = xzfile(path, "wb"))
  writeBin(bytes, con)
  close(con)
  path
}

formats <- c("gzip", "bzip2", "xz")
native_formats <- function() Filter(function(f) libquarn:::native_format(f), formats)

# The bytes of `bytes` written as `members` members (gzip) or streams (bzip2,
# xz) joined, each by R's own compressing connection.
compress_members <- function(bytes, type, members = 1L) {
  cuts <- sort(sample.int(length(bytes) + 1L, members - 1L, replace = TRUE)) - 1L
  ends <- c(cuts, length(bytes))
  starts <- c(0L, cuts)
  unlist(lapply(seq_len(members), function(i) {
    path <- write_compressed(bytes[seq_len(ends[i] - starts[i]) + starts[i]], type)
    on.exit(unlink(path))
    read_bytes(path)
  }))
}

# Everything the readers' input layer gives for `src`, taken in pieces of random
# sizes, with its warnings and its error (NULL when none).
read_input <- function(src, max_piece = 5000L) {
  warned <- list()
  out <- list()
  err <- withCallingHandlers(tryCatch({
    input <- libquarn:::open_input(src, quote(read_input()))
    on.exit(libquarn:::close_input(input))
    repeat {
      got <- libquarn:::take_bytes(input, sample.int(max_piece, 1L))
      if (length(got) == 0L) break
      out[[length(out) + 1L]] <- got
    }
    NULL
  }, error = function(e) e), warning = function(w) {
    warned[[length(warned) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(bytes = as.raw(unlist(out)), warnings = warned, error = err)
}

test_that("compressed data of one or more members reads back as it was written, in pieces of any size", {
  if (length(native_formats()) == 0L) skip("built without zlib, libbz2 and liblzma")
  for (type in native_formats()) {
    for (i in seq_len(cases(6))) {
      bytes <- as.raw(sample(c(0:3, 0:255), sample(c(0L, 1L, 10L, 3e4L, 2e5L), 1L), replace = TRUE))
      packed <- compress_members(bytes, type, sample.int(3L, 1L))
      path <- tempfile()
      writeBin(packed, path)
      for (src in list(path, file(path))) {
        got <- read_input(src, max_piece = sample(c(7L, 5000L, 1e6L), 1L))
        expect_null(got$error)
        expect_length(got$warnings, 0)
        expect_identical(got$bytes, bytes, label = paste(type, i, class(src)[1]))
      }
      unlink(path)
    }
  }
})

# The table of damaged inputs: each as packed bytes, and what reading them
# gives (a decompression error whose words match, or a cut after which the
# bytes read are `before`).
damaged_cases <- function(type) {
  bytes <- as.raw(sample(0:40, 5e4, replace = TRUE))
  first <- compress_members(bytes[1:20000], type)
  second <- compress_members(bytes[20001:50000], type)
  flipped <- first
  at <- length(first) %/% 2L
  flipped[at] <- xor(flipped[at], as.raw(0x10))
  list(
    list(name = "a flipped byte", packed = flipped, error = "compressed data is damaged"),
    list(name = "garbage after the last member", packed = c(first, second, charToRaw("trailing bytes")),
         error = "do not start another member"),
    list(name = "a cut file", packed = first[seq_len(length(first) %/% 2L)], cut = TRUE, before = bytes[1:20000]),
    list(name = "a cut last member", packed = c(first, second[seq_len(length(second) %/% 2L)]), cut = TRUE,
         before = bytes, whole = 20000L)
  )
}

test_that("damage raises and a cut warns, by path and through a connection, with the native decompressors", {
  if (length(native_formats()) == 0L) skip("built without zlib, libbz2 and liblzma")
  for (type in native_formats()) {
    for (case in damaged_cases(type)) {
      path <- tempfile()
      writeBin(case$packed, path)
      for (src in list(path, file(path))) {
        label <- paste(type, case$name, class(src)[1])
        got <- read_input(src)
        if (!is.null(case$error)) {
          expect_s3_class(got$error, "libquarn_decompression_error")
          expect_match(conditionMessage(got$error), case$error, fixed = TRUE, label = label)
          expect_match(got$error$problem, paste0("^", type, ": .*, at byte [0-9]+ of the compressed data$"))
          expect_identical(got$error$path, path)
        } else {
          expect_null(got$error)
          expect_length(got$warnings, 1)
          expect_s3_class(got$warnings[[1]], c("libquarn_compressed_cut", "libquarn_incomplete"))
          # The bytes before the cut, a true start of what was written.
          n <- length(got$bytes)
          expect_identical(got$bytes, case$before[seq_len(n)], label = label)
          expect_identical(got$warnings[[1]]$offset, as.numeric(n))
          expect_lt(n, length(case$before))
          if (!is.null(case$whole)) expect_gte(n, case$whole)
        }
      }
      unlink(path)
    }
  }
})

test_that("gzip data is decompressed through a connection the reader opens", {
  bytes <- sample_bytes()
  expected <- decode_car(bytes)
  gz <- write_compressed(bytes, "gzip")
  on.exit(unlink(gz))
  expect_identical(read_car(file(gz)), expected)
  expect_identical(stream_car(file(gz)), expected)
  plain <- tempfile()
  writeBin(bytes, plain)
  expect_identical(read_car(file(plain)), expected)
  unlink(plain)
})

test_that("through R's connections (a format built without its library), damage raises and a cut warns, by path", {
  withr_opts <- options(libquarn.native_decompression = FALSE)
  on.exit(options(withr_opts))
  bytes <- sample_bytes()
  expected <- decode_car(bytes)
  for (type in c("gzip", "bzip2", "xz")) {
    path <- write_compressed(bytes, type)
    packed <- read_bytes(path)
    # Whole: no condition at all.
    expect_identical(expect_silent(read_car(path)), expected)
    # Cut inside the compressed data: what came before, and a libquarn_compressed_cut.
    writeBin(packed[seq_len(length(packed) %/% 2)], path)
    warned <- list()
    got <- withCallingHandlers(tryCatch(read_car(path), error = function(e) e), warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    cut <- Filter(function(w) inherits(w, "libquarn_compressed_cut"), warned)
    expect_length(cut, 1)
    expect_s3_class(cut[[1]], "libquarn_incomplete")
    expect_identical(cut[[1]]$path, path)
    expect_match(cut[[1]]$reason, paste("the", type, "data ends inside a compressed member"), fixed = TRUE)
    expect_lt(cut[[1]]$offset, length(bytes))
    # Never passed off as whole.
    expect_false(identical(got, expected), label = type)
    unlink(path)
  }
  # A flipped byte in gzip or xz data: an error naming the file.
  for (type in c("gzip", "xz")) {
    path <- write_compressed(bytes, type)
    packed <- read_bytes(path)
    at <- length(packed) %/% 2
    packed[at] <- xor(packed[at], as.raw(0x10))
    writeBin(packed, path)
    err <- tryCatch(suppressWarnings(read_car(path)), error = function(e) e)
    expect_s3_class(err, c("libquarn_decompression_error", "libquarn_file_error", "error", "condition"),
                    exact = TRUE)
    expect_identical(err$path, path)
    expect_match(conditionMessage(err), "compressed data is damaged", fixed = TRUE)
    expect_identical(conditionCall(err), quote(read_car(path)))
    unlink(path)
  }
  # Several gzip members joined are one whole input.
  path <- tempfile(fileext = ".gz")
  half <- length(bytes) %/% 2
  writeBin(c(read_bytes(write_compressed(bytes[seq_len(half)], "gzip")),
             read_bytes(write_compressed(bytes[-seq_len(half)], "gzip"))), path)
  expect_identical(expect_silent(read_car(path)), expected)
  unlink(path)
})

# Writes `src` into the FIFO from a background process that gives up after 20
# seconds if nobody reads.
feed <- function(src, fifo) {
  system(sprintf("timeout 20 sh -c 'cat %s > %s' >/dev/null 2>&1 &", shQuote(src), shQuote(fifo)))
}

test_that("a FIFO is read as a stream, its first bytes kept", {
  skip_on_os("windows")
  if (nzchar(Sys.which("mkfifo")) == FALSE) skip("no mkfifo")
  bytes <- sample_bytes()
  src <- tempfile()
  writeBin(bytes, src)
  fifo <- tempfile()
  on.exit(unlink(c(src, fifo)))
  expect_identical(system2("mkfifo", fifo), 0L)
  feed(src, fifo)
  expect_identical(read_car(fifo), decode_car(bytes))
  feed(src, fifo)
  expect_identical(stream_car(fifo, pagesize = 50), decode_car(bytes))
  # Compressed data in a FIFO is decompressed where the package has the
  # format's library, and refused otherwise.
  for (type in formats) {
    packed <- write_compressed(bytes, type)
    feed(packed, fifo)
    if (libquarn:::native_format(type)) {
      expect_identical(stream_car(fifo, pagesize = 50), decode_car(bytes), label = type)
    } else {
      expect_error(read_car(fifo), "decompress it first", class = "libquarn_file_error")
    }
    unlink(packed)
  }
  # A cut one warns as a cut file does.
  packed <- write_compressed(bytes, "gzip")
  writeBin(read_bytes(packed)[1:5000], packed)
  if (libquarn:::native_format("gzip")) {
    feed(packed, fifo)
    got <- read_input(fifo)
    expect_s3_class(got$warnings[[1]], "libquarn_compressed_cut")
    expect_identical(got$bytes, bytes[seq_along(got$bytes)])
  }
  unlink(packed)
  # Without the native decompressors it is refused.
  withr_opts <- options(libquarn.native_decompression = FALSE)
  on.exit(options(withr_opts), add = TRUE)
  feed(write_compressed(bytes, "gzip"), fifo)
  expect_error(read_car(fifo), "decompress it first", class = "libquarn_file_error")
})

test_that("an address is read through url() and gzcon(), from a server on 127.0.0.1", {
  python <- Sys.which("python3")
  if (!nzchar(python)) skip("no python3 for a local server")
  dir <- tempfile("site")
  dir.create(dir)
  bytes <- sample_bytes()
  writeBin(bytes, file.path(dir, "repo.car"))
  file.copy(write_compressed(bytes, "gzip"), file.path(dir, "repo.car.gz"))
  for (type in formats) file.copy(write_compressed(bytes, type), file.path(dir, paste0("repo.car.", type)))
  damaged <- read_bytes(file.path(dir, "repo.car.gz"))
  damaged[length(damaged) %/% 2L] <- xor(damaged[length(damaged) %/% 2L], as.raw(0x10))
  writeBin(damaged, file.path(dir, "damaged.car.gz"))
  port <- 18000L + Sys.getpid() %% 1000L
  pidfile <- tempfile()
  # The server stops by itself after a minute at most.
  system(sprintf("cd %s && timeout 60 %s -m http.server --bind 127.0.0.1 %d >/dev/null 2>&1 & echo $! > %s",
                 shQuote(dir), python, port, shQuote(pidfile)))
  on.exit({
    tools::pskill(as.integer(readLines(pidfile)))
    unlink(c(dir, pidfile), recursive = TRUE)
  })
  base <- sprintf("http://127.0.0.1:%d/", port)
  up <- FALSE
  for (i in 1:50) {
    up <- tryCatch({
      con <- suppressWarnings(url(paste0(base, "repo.car"), "rb"))
      close(con)
      TRUE
    }, error = function(e) FALSE)
    if (up) break
    Sys.sleep(0.1)
  }
  if (!up) skip("the local server did not start")
  expected <- decode_car(bytes)
  expect_identical(read_car(paste0(base, "repo.car")), expected)
  expect_identical(read_car(paste0(base, "repo.car.gz")), expected)
  expect_identical(stream_car(paste0(base, "repo.car.gz"), pagesize = 100), expected)
  # Every format the package decompresses, from an address and from a url()
  # connection the reader opens; damage raises (gzcon() only printed "crc error").
  for (type in native_formats()) {
    expect_identical(read_car(paste0(base, "repo.car.", type)), expected, label = type)
    expect_identical(read_car(url(paste0(base, "repo.car.", type))), expected, label = type)
  }
  # Without zlib, addresses are read through gzcon() as before.
  local({
    withr_opts <- options(libquarn.native_decompression = FALSE)
    on.exit(options(withr_opts))
    expect_identical(read_car(paste0(base, "repo.car.gz")), expected)
    expect_identical(read_car(url(paste0(base, "repo.car.gz"))), expected)
  })
  if (libquarn:::native_format("gzip")) {
    for (src in list(paste0(base, "damaged.car.gz"), url(paste0(base, "damaged.car.gz")))) {
      err <- tryCatch(read_car(src), error = function(e) e)
      expect_s3_class(err, "libquarn_decompression_error")
      expect_match(err$problem, "^gzip: ")
    }
  }
  missing <- paste0(base, "no-such.car")
  err <- tryCatch(read_car(missing), error = function(e) e)
  expect_s3_class(err, "libquarn_file_error")
  expect_identical(err$path, missing)
  expect_match(conditionMessage(err), "404", fixed = TRUE)
})
