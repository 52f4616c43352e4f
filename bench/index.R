# Times car_index() against read_car() on the large archive of
# make-big-archive.R: car_index() with and without checking every block's
# hash, read_car() (which decodes every block), and read_car_blocks() of a
# hundred blocks through a ready index. One Rscript process, BENCH_ROUNDS
# rounds (default 5) of each call in turn, a full garbage collection before
# each; prints the fastest and the median elapsed time and the ratio to
# read_car(), and the process's peak memory. Asserts nothing.
#
# Usage: Rscript bench/index.R DATA_DIR [LIBRARY]
#   DATA_DIR  holding big.car (Rscript bench/make-big-archive.R DATA_DIR)
#   LIBRARY   a library holding an installed libquarn, put first on .libPaths()

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2) .libPaths(c(args[[2]], .libPaths()))
library(libquarn)
path <- file.path(args[[1]], "big.car")
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))

index <- car_index(path, verify = FALSE)
set.seed(1)
chosen <- sample(index$cid, 100)
calls <- list(
  read_car = function() read_car(path),
  car_index_no_verify = function() car_index(path, verify = FALSE),
  car_index_verify = function() car_index(path, verify = TRUE),
  read_car_blocks_100 = function() read_car_blocks(path, chosen, index)
)
times <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
for (r in seq_len(rounds)) {
  for (name in names(calls)) {
    invisible(gc(full = TRUE))
    times[r, name] <- system.time(x <- calls[[name]]())[["elapsed"]]
    rm(x)
  }
}
best <- apply(times, 2, min)
med <- apply(times, 2, stats::median)
cat(sprintf("big.car: %.1f MB, %s sections; %d rounds\n\n", file.size(path) / 1e6,
            format(nrow(index), big.mark = ","), rounds))
cat("| call | fastest (s) | median (s) | read_car / call (median) |\n|---|---:|---:|---:|\n")
for (name in names(calls)) {
  cat(sprintf("| %s | %.3f | %.3f | %.1f |\n", name, best[[name]], med[[name]], med[["read_car"]] / med[[name]]))
}
status <- readLines("/proc/self/status", warn = FALSE)
peak <- grep("^VmHWM", status, value = TRUE)
if (length(peak)) cat("\nPeak resident memory of the process:", sub("^VmHWM:\\s*", "", peak), "\n")
