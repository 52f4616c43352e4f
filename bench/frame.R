# Times the native frame builder (quarnreaders' frame_of_values) on the big
# archive of make-big-archive.R: its blocks straight into one data frame,
# against unserialize() of that same data frame, and the R heap's peak while
# the frame is built against the file and the result. Asserts nothing; prints
# a markdown table. The readers' `simplify = TRUE`, against the other ways of
# getting the same data frame, in fresh processes: bench/simplify.R.
#
# Usage: Rscript bench/frame.R [DATA_DIR] [LIBRARY]
#   DATA_DIR  where big.car is (default bench/data; Rscript bench/make-big-archive.R DATA_DIR)
#   LIBRARY   a library holding an installed libquarn, put first on .libPaths()
# Environment: BENCH_ROUNDS (default 5).
#
# Each round drops the last result and runs a full garbage collection before
# each call, swapping which call goes first from round to round, so that each
# starts from the same heap. Times are CPU time (user + system) and elapsed
# time; the table shows the fastest round and the median.

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[[1]] else "bench/data"
if (length(args) >= 2) .libPaths(c(args[[2]], .libPaths()))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))
suppressPackageStartupMessages(library(libquarn))
frame_of_values <- get("frame_of_values", asNamespace("libquarn"))

path <- file.path(dir, "big.car")
data <- readBin(path, "raw", file.info(path)$size)

# The blocks' slices, from the sections' varint lengths: every block of the
# archive is named by a 36-byte CID (version 1, sha2-256).
varint <- function(at) {
  n <- 0
  shift <- 1
  repeat {
    b <- as.integer(data[at])
    n <- n + (b %% 128) * shift
    at <- at + 1
    if (b < 128) return(c(n, at))
    shift <- shift * 128
  }
}
sections <- function() {
  h <- varint(1)
  at <- h[[2]] + h[[1]]
  offsets <- sizes <- numeric(0)
  k <- 0
  offsets <- sizes <- numeric(300000)
  while (at <= length(data)) {
    v <- varint(at)
    k <- k + 1
    offsets[k] <- v[[2]] - 1 + 36  # counted from 0, past the CID
    sizes[k] <- v[[1]] - 36
    at <- v[[2]] + v[[1]]
  }
  list(offsets = offsets[seq_len(k)], sizes = sizes[seq_len(k)])
}
slices <- sections()
cids <- names(decode_car(data)$blocks)  # in file order: every CID is distinct
stopifnot(length(cids) == length(slices$offsets))
invisible(gc())

build <- function() frame_of_values(data, slices$offsets, slices$sizes, cids, NULL, NULL)$frame

# The R heap's peak while the frame is built, beyond what was there before
# (the file and the slices).
invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
frame <- build()
peak <- sum(gc()[, 6]) - before
result_mb <- as.numeric(object.size(frame)) / 2^20
file_mb <- length(data) / 2^20
stream <- serialize(frame, NULL)
rm(frame)

time_it <- function(f) {
  gc(full = TRUE)
  t <- system.time(x <- f(), gcFirst = FALSE)
  rm(x)
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]])
}
calls <- list(frame_of_values = build, unserialize = function() unserialize(stream))
times <- list(frame_of_values = list(), unserialize = list())
for (r in seq_len(rounds)) {
  order <- if (r %% 2 == 1) names(calls) else rev(names(calls))
  for (nm in order) times[[nm]][[r]] <- time_it(calls[[nm]])
}
stat <- function(nm, what, f) f(vapply(times[[nm]], `[[`, 0, what)) * 1000
cat(sprintf("big.car: %.1f MB, %d blocks; frame %d columns, %.1f MB (object.size); R heap peak while building %.1f MB beyond the file (%.2f of the result)\n\n",
            file_mb, length(cids), ncol(unserialize(stream)), result_mb, peak,
            peak / result_mb))
cat("| call | CPU best ms | CPU median ms | elapsed best ms | elapsed median ms |\n|---|---|---|---|---|\n")
for (nm in names(calls)) {
  cat(sprintf("| %s | %.0f | %.0f | %.0f | %.0f |\n", nm, stat(nm, "cpu", min), stat(nm, "cpu", median),
              stat(nm, "elapsed", min), stat(nm, "elapsed", median)))
}
cat(sprintf("\nframe_of_values / unserialize: CPU %.2f (best), %.2f (median); elapsed %.2f (best), %.2f (median)\n",
            stat("frame_of_values", "cpu", min) / stat("unserialize", "cpu", min),
            stat("frame_of_values", "cpu", median) / stat("unserialize", "cpu", median),
            stat("frame_of_values", "elapsed", min) / stat("unserialize", "elapsed", min),
            stat("frame_of_values", "elapsed", median) / stat("unserialize", "elapsed", median)))
