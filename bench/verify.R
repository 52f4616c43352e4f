# Times what checking blocks against their CIDs adds to read_car(): the bench's
# big archive (bench/make-big-archive.R) has made-up digests, so it is first
# written again with real ones (sha2-256 of each block, the 'digest' package),
# as big-verified.car beside it; then read_car() reads it with verify = FALSE
# and verify = TRUE in turn, BENCH_ROUNDS rounds (default 5), swapping which
# goes first from round to round, a full garbage collection before each call.
# Prints the fastest and the median elapsed time of each and their ratio.
#
# Usage: Rscript bench/verify.R DATA_DIR [LIBRARY]
#   DATA_DIR  holding big.car (Rscript bench/make-big-archive.R DATA_DIR)
#   LIBRARY   a library holding an installed libquarn, put first on .libPaths()

args <- commandArgs(trailingOnly = TRUE)
dir <- args[[1]]
if (length(args) >= 2) .libPaths(c(args[[2]], .libPaths()))
library(libquarn)
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))

# Sections are read from a connection one at a time: a length (a varint), a
# CID of 36 bytes (the writer's CIDs are version 1, sha2-256), the data.
rewrite <- function(from, to) {
  input <- file(from, "rb")
  output <- file(to, "wb")
  on.exit({
    close(input)
    close(output)
  })
  varint <- function() {
    value <- 0
    shift <- 1
    repeat {
      b <- readBin(input, "raw", 1L)
      if (length(b) == 0L) return(NA)
      b <- as.integer(b)
      value <- value + (b %% 128) * shift
      if (b < 128) return(value)
      shift <- shift * 128
    }
  }
  uvarint <- function(n) {
    out <- raw(0)
    repeat {
      low <- n %% 128
      n <- n %/% 128
      out <- c(out, as.raw(if (n > 0) low + 128 else low))
      if (n == 0) return(out)
    }
  }
  header <- varint()
  writeBin(c(uvarint(header), readBin(input, "raw", header)), output)
  repeat {
    n <- varint()
    if (is.na(n)) break
    section <- readBin(input, "raw", n)
    data <- section[-(1:36)]
    hex <- digest::digest(data, algo = "sha256", serialize = FALSE)
    digest <- as.raw(strtoi(substring(hex, seq(1, 63, 2), seq(2, 64, 2)), 16L))
    writeBin(c(uvarint(n), section[1:4], digest, data), output)
  }
}

path <- file.path(dir, "big-verified.car")
if (!file.exists(path)) rewrite(file.path(dir, "big.car"), path)

times <- list(`verify = FALSE` = numeric(), `verify = TRUE` = numeric())
calls <- list(`verify = FALSE` = function() read_car(path, verify = FALSE),
              `verify = TRUE` = function() read_car(path, verify = TRUE))
result <- NULL
for (r in seq_len(rounds)) {
  order <- if (r %% 2 == 1) names(calls) else rev(names(calls))
  for (name in order) {
    result <- NULL
    invisible(gc(full = TRUE))
    t <- system.time(result <- calls[[name]]())[["elapsed"]]
    times[[name]] <- c(times[[name]], t)
  }
}
stopifnot(length(result$blocks) > 0)
cat(sprintf("%s: %d blocks, %.1f MB\n\n", basename(path), length(result$blocks), file.size(path) / 1e6))
cat("| read_car() | fastest (s) | median (s) |\n|---|---|---|\n")
for (name in names(times)) cat(sprintf("| %s | %.3f | %.3f |\n", name, min(times[[name]]), median(times[[name]])))
cat(sprintf("\nverify = TRUE / verify = FALSE: fastest %.3f, median %.3f\n",
            min(times[[2]]) / min(times[[1]]), median(times[[2]]) / median(times[[1]])))
