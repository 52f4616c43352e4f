# Inputs: addresses on the web (a local server only), gzip through
# connections, damaged and cut compressed files, and paths that are not
# regular files.

sample_bytes <- function() read_bytes(system.file("extdata", "repo-export.car", package = "libquarn"))

write_compressed <- function(bytes, type) {
  path <- tempfile(fileext = paste0(".", type))
  con <- switch(type, gzip = gzfile(path, "wb"), bzip2 = bzfile(path, "wb"), xz = xzfile(path, "wb"))
  writeBin(bytes, con)
  close(con)
  path
}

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

test_that("damaged compressed data raises, cut compressed data warns, by path", {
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
  # gzip data in a FIFO is refused with a word on what to do
  gz <- write_compressed(bytes, "gzip")
  feed(gz, fifo)
  expect_error(read_car(fifo), "gzcon(file(path, \"rb\"))", fixed = TRUE, class = "libquarn_file_error")
  unlink(gz)
})

test_that("an address is read through url() and gzcon(), from a server on 127.0.0.1", {
  python <- Sys.which("python3")
  if (!nzchar(python)) skip("no python3 for a local server")
  dir <- tempfile("site")
  dir.create(dir)
  bytes <- sample_bytes()
  writeBin(bytes, file.path(dir, "repo.car"))
  file.copy(write_compressed(bytes, "gzip"), file.path(dir, "repo.car.gz"))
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
  missing <- paste0(base, "no-such.car")
  err <- tryCatch(read_car(missing), error = function(e) e)
  expect_s3_class(err, "libquarn_file_error")
  expect_identical(err$path, missing)
  expect_match(conditionMessage(err), "404", fixed = TRUE)
})
