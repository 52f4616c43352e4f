# Long native work answers interrupts: R's time limits are checked where an
# interrupt could be taken, so a limit that runs out inside a reader stops it
# there, through the unwind protection, and R goes on as before.

# An archive of n blocks, each an identity CID of three bytes over those bytes.
many_blocks <- function(n) {
  body <- c(as.raw(c(0xa2, 0x65)), charToRaw("roots"), as.raw(c(0x81, 0xd8, 0x2a, 0x45, 0x00, 0x01, 0x55, 0x00,
            0x00, 0x67)), charToRaw("version"), as.raw(0x01))
  i <- seq_len(n) - 1
  m <- matrix(as.raw(0), 11, n)
  m[1, ] <- as.raw(10)
  m[2, ] <- as.raw(1)
  m[3, ] <- as.raw(0x55)
  m[5, ] <- as.raw(3)
  m[6, ] <- as.raw(i %/% 65536)
  m[7, ] <- as.raw((i %/% 256) %% 256)
  m[8, ] <- as.raw(i %% 256)
  m[9:11, ] <- m[6:8, ]
  c(as.raw(length(body)), body, as.vector(m))
}

test_that("a time limit stops a long read inside the native code, and R reads on afterwards", {
  path <- tempfile(fileext = ".car")
  on.exit(unlink(path))
  writeBin(many_blocks(4e5), path)
  stopped <- local({
    setTimeLimit(elapsed = 0.02, transient = TRUE)
    on.exit(setTimeLimit())
    tryCatch(read_car(path), error = function(e) conditionMessage(e))
  })
  expect_match(stopped, "time limit")
  car <- read_car(path)
  expect_length(car$blocks, 4e5)
  expect_identical(car$blocks[["bafkqaaybq2pa"]], as.raw(c(0x01, 0x86, 0x9e)))
})
