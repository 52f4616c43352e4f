# Times libquarn's decoders against unserialize() of the same R object and
# against JSON readers on the same data, on the corpora of bench/make-corpus.R.
# Asserts nothing; prints a markdown table and a summary of the ratios.
#
# Usage: Rscript bench/run.R [DATA_DIR] [LIBRARY]
#   DATA_DIR  the corpora (default bench/data)
#   LIBRARY   a library holding an installed libquarn, put first on .libPaths()
# Environment: BENCH_SHAPES=records,numbers,...  BENCH_ROUNDS (default 5)
#
# Every measurement runs in a fresh R process: the input is loaded, the reader
# is called once (its peak memory is taken here: the rise of the resident
# set's high-water mark over its level just before the call, next to the size
# of the result on R's heap), then after a full garbage collection it is called
# again and that call is timed. Building a large R object costs R's garbage
# collector a great deal, and how much depends on the heap state left by the
# calls before: the same unserialize() call takes anywhere from 1x to 3x the
# time in one long-lived process that has run other readers. A fresh process
# gives each reader the same start, so the collector's schedule repeats from
# round to round. Rounds run every reader once, in turn, so load changes on a
# shared machine hit all readers alike. Times are CPU time (user + system) of
# the child, which other processes disturb less than elapsed time; every
# reader timed here runs on one thread. The table shows the fastest round next
# to the median, and the ratios compare fastest rounds.

args <- commandArgs(trailingOnly = TRUE)
child_mode <- length(args) >= 1 && args[[1]] == "--one"
if (child_mode) args <- args[-1]
dir <- if (length(args) >= 1) args[[1]] else "bench/data"
lib <- if (length(args) >= 2) args[[2]] else ""
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(libquarn))

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

read_bytes <- function(name) {
  path <- file.path(dir, name)
  readBin(path, "raw", file.size(path))
}
read_json <- function(name) {
  path <- file.path(dir, name)
  s <- readChar(path, file.size(path), useBytes = TRUE)
  Encoding(s) <- "UTF-8"
  s
}

# Each reader: the file it reads, how to load it, and the call to time.
readers <- function(shape) {
  r <- list(
    decode_dag_cbor = list(file = "%s.cbor", load = read_bytes, run = decode_dag_cbor),
    unserialize = list(file = "%s.rser", load = read_bytes, run = unserialize))
  if (shape == "records") {
    r$decode_dag_cbor_multi <- list(file = "%s.stream.cbor", load = read_bytes, run = decode_dag_cbor_multi)
    r$decode_car <- list(file = "%s.car", load = read_bytes, run = decode_car)
  }
  if (have("jsonlite")) {
    r$jsonlite <- list(file = "%s.json", load = read_json,
                       run = function(s) jsonlite::parse_json(s, simplifyVector = FALSE))
  }
  if (have("yyjsonr")) {
    r$yyjsonr <- list(file = "%s.json", load = read_json, run = function(s) yyjsonr::read_json_str(s))
  }
  if (have("RcppSimdJson")) {
    r$RcppSimdJson <- list(file = "%s.json", load = read_json,
                           run = function(s) RcppSimdJson::fparse(s, max_simplify_lvl = "list"))
  }
  for (k in names(r)) r[[k]]$file <- sprintf(r[[k]]$file, shape)
  r[file.exists(file.path(dir, vapply(r, `[[`, "", "file")))]
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
heap_bytes <- function() {
  g <- gc()
  g[1, 1] * 56 + g[2, 1] * 8
}

# Two calls of one reader in this process: the first for its peak memory, the
# second, after a full collection, for its time (the first call has loaded
# whatever the reader loads on first use and grown R's heap, as in a session
# that has decoded before). Prints "cpu_seconds peak_extra result_size".
if (child_mode) {
  shape <- args[[3]]
  reader <- readers(shape)[[args[[4]]]]
  input <- reader$load(reader$file)
  heap0 <- heap_bytes()
  writeLines("5", "/proc/self/clear_refs")  # resets the high-water mark
  rss0 <- status_kb("VmRSS")
  result <- reader$run(input)
  peak <- status_kb("VmHWM") - rss0
  size <- heap_bytes() - heap0
  rm(result)
  invisible(gc())
  t0 <- proc.time()
  result <- reader$run(input)
  t1 <- proc.time()
  cpu <- (t1 - t0)[["user.self"]] + (t1 - t0)[["sys.self"]]
  cat(cpu, peak, size, "\n")
  quit(save = "no")
}

shapes <- c("records", "numbers", "bytes", "wide", "nested")
if (nzchar(Sys.getenv("BENCH_SHAPES"))) shapes <- strsplit(Sys.getenv("BENCH_SHAPES"), ",")[[1]]
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))
rscript <- file.path(R.home("bin"), "Rscript")
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))

one_call <- function(shape, name) {
  out <- system2(rscript, c(script, "--one", shQuote(dir), shQuote(lib), shape, name),
                 stdout = TRUE, stderr = FALSE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]]))
  if (length(v) != 3 || anyNA(v)) c(NA, NA, NA) else v
}

rows <- list()
for (shape in shapes) {
  rs <- readers(shape)
  if (!length(rs)) next
  size <- vapply(names(rs), function(k) file.size(file.path(dir, rs[[k]]$file)), 0)
  runs <- array(NA_real_, c(rounds, length(rs), 3), dimnames = list(NULL, names(rs), NULL))
  for (i in seq_len(rounds)) {
    for (k in names(rs)) runs[i, k, ] <- one_call(shape, k)
  }
  med <- apply(runs[, , 1, drop = FALSE], 2, median, na.rm = TRUE)
  best <- apply(runs[, , 1, drop = FALSE], 2, min, na.rm = TRUE)
  peak <- apply(runs[, , 2, drop = FALSE], 2, median, na.rm = TRUE)
  result <- apply(runs[, , 3, drop = FALSE], 2, median, na.rm = TRUE)
  for (k in names(rs)) {
    rows[[length(rows) + 1]] <- data.frame(
      shape = shape, reader = k, input_mb = size[[k]] / 1e6, min_ms = best[[k]] * 1000,
      median_ms = med[[k]] * 1000, mb_s = size[[k]] / 1e6 / best[[k]],
      vs_dag_cbor = best[[k]] / best[["decode_dag_cbor"]],
      peak_mb = peak[[k]] / 1e6, result_mb = result[[k]] / 1e6,
      peak_ratio = (size[[k]] + peak[[k]]) / (size[[k]] + result[[k]]))
  }
}
tab <- do.call(rbind, rows)

cat(sprintf("R %s, %s, %d rounds (a fresh process per call), CPU time, %s\n\n", getRversion(), R.version$platform, rounds, format(Sys.time(), "%Y-%m-%d")))
cat("| shape | reader | input MB | min ms | median ms | MB/s (min) | time / decode_dag_cbor | peak extra MB | result MB | (input + peak) / (input + result) |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(tab))) {
  with(tab[i, ], cat(sprintf("| %s | %s | %.1f | %.0f | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n",
                             shape, reader, input_mb, min_ms, median_ms, mb_s, vs_dag_cbor, peak_mb,
                             result_mb, peak_ratio)))
}

cat("\nSummary (ratios of fastest rounds):\n")
json <- c("jsonlite", "yyjsonr", "RcppSimdJson")
for (shape in unique(tab$shape)) {
  t <- tab[tab$shape == shape, ]
  ms <- setNames(t$min_ms, t$reader)
  line <- sprintf("  %-8s decode_dag_cbor / unserialize = %.2f", shape, ms[["decode_dag_cbor"]] / ms[["unserialize"]])
  if ("jsonlite" %in% names(ms)) line <- paste0(line, sprintf("; jsonlite / decode_dag_cbor = %.2f", ms[["jsonlite"]] / ms[["decode_dag_cbor"]]))
  js <- intersect(json, names(ms))
  if (length(js)) {
    best <- js[which.min(ms[js])]
    line <- paste0(line, sprintf("; fastest JSON (%s) / decode_dag_cbor = %.2f", best, ms[[best]] / ms[["decode_dag_cbor"]]))
  }
  if ("decode_car" %in% names(ms)) {
    line <- paste0(line, sprintf("; decode_car / decode_dag_cbor_multi = %.2f", ms[["decode_car"]] / ms[["decode_dag_cbor_multi"]]))
  }
  cat(line, "\n")
}
