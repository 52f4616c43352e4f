# Times the paged readers, stream_car() and stream_dag_cbor_multi(), on
# archives and streams larger than the whole-file readers can comfortably hold:
# their peak memory with a handler that keeps nothing, the whole-file readers'
# peak memory for comparison, and the time of a paged reader without a handler
# (which returns what the whole-file reader returns) against that of the
# whole-file reader. Asserts nothing; prints a markdown table.
#
# Usage: Rscript bench/stream.R SMALL_DIR LARGE_DIR [LIBRARY]
#   SMALL_DIR  big.car and big.stream.cbor of make-big-archive.R, about 400 MB
#              (Rscript bench/make-big-archive.R SMALL_DIR 1000000)
#   LARGE_DIR  the same, 1 GB or more
#              (Rscript bench/make-big-archive.R LARGE_DIR 2500000)
#   LIBRARY    a library holding an installed libquarn, put first on .libPaths()
# Environment: BENCH_ROUNDS (default 3), BENCH_PAIRS_SMALL=0 to leave out the
#   side-by-side times on SMALL_DIR, BENCH_IDENTICAL=0 to leave out the check
#   that the paged readers give what the whole-file readers give.
#
# Peak memory: each reader runs once in its own Rscript process under
# /usr/bin/time -v, whose "Maximum resident set size" is the process's peak
# (R itself and the package included: the "R alone" row is a process that only
# loads the package). The same process reports the call's elapsed and CPU time.
#
# Side by side: one Rscript process per comparison calls the paged reader
# without a handler and the whole-file reader in turn, BENCH_ROUNDS rounds,
# swapping which goes first from round to round; before each call the last
# result is dropped and a full garbage collection is run, so that each call
# starts from the same heap. Times are CPU time (user + system) and elapsed
# time; the table shows the fastest round and the median, and the ratio of
# the paged reader to the whole-file reader for both.

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1 && startsWith(args[[1]], "--")) args[[1]] else ""
if (nzchar(mode)) args <- args[-1]

# The calls measured. Paths are given at run time.
calls <- list(
  nothing = function(path) NULL,
  stream_car_handler = function(path) stream_car(path, function(page) NULL, pagesize = 10000, verbose = FALSE),
  stream_car = function(path) stream_car(path, verbose = FALSE),
  read_car = function(path) read_car(path),
  stream_dag_cbor_multi_handler = function(path) {
    stream_dag_cbor_multi(path, function(page) NULL, pagesize = 10000, verbose = FALSE)
  },
  stream_dag_cbor_multi = function(path) stream_dag_cbor_multi(path, verbose = FALSE),
  read_dag_cbor_multi = function(path) read_dag_cbor_multi(path))
cpu_of <- function(t0, t1) (t1 - t0)[["user.self"]] + (t1 - t0)[["sys.self"]]
use_library <- function(lib) {
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(libquarn))
}

# One call, for its peak memory (taken by /usr/bin/time around this process).
# Prints "elapsed cpu".
if (mode == "--peak") {
  use_library(args[[3]])
  f <- calls[[args[[1]]]]
  t0 <- proc.time()
  result <- f(args[[2]])
  t1 <- proc.time()
  cat((t1 - t0)[["elapsed"]], cpu_of(t0, t1), "\n")
  quit(save = "no")
}

# Two calls in turn, ROUNDS rounds. Prints a line "name round elapsed cpu" per call.
if (mode == "--pair") {
  use_library(args[[5]])
  a <- args[[1]]
  b <- args[[2]]
  path <- args[[3]]
  rounds <- as.integer(args[[4]])
  result <- NULL
  for (i in seq_len(rounds)) {
    for (name in if (i %% 2 == 1) c(a, b) else c(b, a)) {
      result <- NULL
      invisible(gc())
      t0 <- proc.time()
      result <- calls[[name]](path)
      t1 <- proc.time()
      cat(name, i, (t1 - t0)[["elapsed"]], cpu_of(t0, t1), "\n")
    }
  }
  quit(save = "no")
}

# Whether the paged readers without a handler give what the whole-file readers give.
if (mode == "--identical") {
  use_library(args[[3]])
  same_car <- identical(stream_car(args[[1]], verbose = FALSE), read_car(args[[1]]))
  invisible(gc())
  same_multi <- identical(stream_dag_cbor_multi(args[[2]], verbose = FALSE), read_dag_cbor_multi(args[[2]]))
  cat(same_car, same_multi, "\n")
  quit(save = "no")
}

small <- args[[1]]
large <- args[[2]]
lib <- if (length(args) >= 3) args[[3]] else ""
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
rscript <- file.path(R.home("bin"), "Rscript")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
car <- function(dir) normalizePath(file.path(dir, "big.car"))
multi <- function(dir) normalizePath(file.path(dir, "big.stream.cbor"))
mb <- function(bytes) bytes / 1e6

peak <- function(name, path) {
  log <- tempfile()
  out <- system2("/usr/bin/time", c("-v", rscript, shQuote(script), "--peak", name, shQuote(path), shQuote(lib)),
                 stdout = TRUE, stderr = log)
  err <- readLines(log)
  unlink(log)
  kb <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", err, value = TRUE)))
  v <- suppressWarnings(as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]]))
  if (length(kb) != 1 || length(v) != 2 || anyNA(v)) {
    message("no measure for ", name, " on ", path, ":\n", paste(tail(err, 5), collapse = "\n"))
    return(c(peak = NA, elapsed = NA, cpu = NA))
  }
  c(peak = kb * 1024, elapsed = v[[1]], cpu = v[[2]])
}

pair <- function(a, b, path) {
  out <- system2(rscript, c(shQuote(script), "--pair", a, b, shQuote(path), rounds, shQuote(lib)),
                 stdout = TRUE, stderr = FALSE)
  lines <- grep(paste0("^(", a, "|", b, ") "), out, value = TRUE)
  if (!length(lines)) {
    message("no times for ", a, " against ", b, " on ", path)
    return(NULL)
  }
  t <- read.table(text = lines, col.names = c("name", "round", "elapsed", "cpu"))
  s <- function(n, col, f) f(t[t$name == n, col])
  data.frame(file = path, a = a, b = b, rounds = nrow(t) / 2,
             a_cpu_min = s(a, "cpu", min), a_cpu_med = s(a, "cpu", median),
             b_cpu_min = s(b, "cpu", min), b_cpu_med = s(b, "cpu", median),
             a_el_min = s(a, "elapsed", min), a_el_med = s(a, "elapsed", median),
             b_el_min = s(b, "elapsed", min), b_el_med = s(b, "elapsed", median),
             all = paste(sprintf("%s %.1f/%.1f", ifelse(t$name == a, "p", "w"), t$cpu, t$elapsed), collapse = ", "))
}

# ---- peak memory ----
peaks <- list(
  list("nothing", car(small)),
  list("stream_car_handler", car(small)),
  list("stream_car_handler", car(large)),
  list("read_car", car(small)),
  list("stream_dag_cbor_multi_handler", multi(small)),
  list("stream_dag_cbor_multi_handler", multi(large)),
  list("read_dag_cbor_multi", multi(small)))
peak_rows <- do.call(rbind, lapply(peaks, function(p) {
  m <- peak(p[[1]], p[[2]])
  data.frame(call = p[[1]], file = p[[2]], size = if (p[[1]] == "nothing") 0 else file.size(p[[2]]),
             peak = m[["peak"]], elapsed = m[["elapsed"]], cpu = m[["cpu"]])
}))

# ---- side by side ----
pairs <- list(
  list("stream_car", "read_car", car(large)),
  list("stream_dag_cbor_multi", "read_dag_cbor_multi", multi(large)))
if (Sys.getenv("BENCH_PAIRS_SMALL", "1") != "0") {
  pairs <- c(pairs, list(list("stream_car", "read_car", car(small)),
                         list("stream_dag_cbor_multi", "read_dag_cbor_multi", multi(small))))
}
pair_rows <- do.call(rbind, lapply(pairs, function(p) pair(p[[1]], p[[2]], p[[3]])))

same <- if (Sys.getenv("BENCH_IDENTICAL", "1") != "0") {
  out <- system2(rscript, c(shQuote(script), "--identical", shQuote(car(small)), shQuote(multi(small)), shQuote(lib)),
                 stdout = TRUE, stderr = FALSE)
  tail(out, 1)
} else NA

load_note <- tryCatch(paste("load average at the end:", paste(readLines("/proc/loadavg", 1), collapse = "")),
                      error = function(e) "")
cat(sprintf("R %s, %s, %s; %s\n\n", getRversion(), R.version$platform, format(Sys.time(), "%Y-%m-%d %H:%M"),
            load_note))
label <- c(nothing = "R alone (loads libquarn)",
           stream_car_handler = "stream_car(path, function(page) NULL)",
           read_car = "read_car(path)",
           stream_dag_cbor_multi_handler = "stream_dag_cbor_multi(path, function(page) NULL)",
           read_dag_cbor_multi = "read_dag_cbor_multi(path)")
cat("| call | file | file MB | peak RSS MB | peak / file | elapsed s | CPU s |\n")
cat("|---|---|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(peak_rows))) {
  with(peak_rows[i, ], cat(sprintf("| %s | %s | %.1f | %.0f | %s | %.1f | %.1f |\n", label[[call]],
                                   if (call == "nothing") "" else basename(file), mb(size), mb(peak),
                                   if (size > 0) sprintf("%.2f", peak / size) else "", elapsed, cpu)))
}
cat(sprintf("\n%d rounds per pair, in one process, the two calls in turn (p = paged, w = whole-file; CPU/elapsed s)\n\n",
            rounds))
cat("| paged | whole-file | file MB | paged CPU min s | paged CPU median s | whole CPU min s | whole CPU median s | ratio (min) | ratio (median) | elapsed ratio (min, median) |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(NROW(pair_rows))) {
  with(pair_rows[i, ], cat(sprintf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f, %.2f |\n",
                                   a, b, mb(file.size(file)), a_cpu_min, a_cpu_med, b_cpu_min, b_cpu_med,
                                   a_cpu_min / b_cpu_min, a_cpu_med / b_cpu_med,
                                   a_el_min / b_el_min, a_el_med / b_el_med)))
}
cat("\nEvery call (file, in order):\n")
for (i in seq_len(NROW(pair_rows))) cat(sprintf("- %s, %s: %s\n", basename(dirname(pair_rows$file[[i]])),
                                                basename(pair_rows$file[[i]]), pair_rows$all[[i]]))
if (!is.na(same)) {
  s <- strsplit(trimws(same), " +")[[1]]
  cat(sprintf("\nidentical(stream_car(), read_car()) on %s: %s; identical(stream_dag_cbor_multi(), read_dag_cbor_multi()) on %s: %s\n",
              car(small), s[[1]], multi(small), s[[2]]))
}
