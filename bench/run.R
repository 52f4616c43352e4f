# Times libquarn's decoders against unserialize() of the same R object, against
# JSON readers on the same data, and against two floors made from the result;
# on the corpora of bench/make-corpus.R and the archive of
# bench/make-big-archive.R. Asserts nothing; prints markdown tables.
#
# Usage: Rscript bench/run.R [DATA_DIR] [LIBRARY]
#   DATA_DIR  the corpora (default bench/data)
#   LIBRARY   a library holding an installed libquarn, put first on .libPaths()
# Environment: BENCH_SHAPES=records,numbers,...  BENCH_ROUNDS (default 5)
#
# Every measurement runs in a fresh R process: the input is loaded, the reader
# is called once and that first call is timed (its peak memory is taken here
# too: the rise of the resident set's high-water mark over its level just
# before the call, next to the size of the result on R's heap); then, after a
# full garbage collection, it is called again and that repeated call is timed.
# Building a large R object costs R's garbage collector a great deal, and how
# much depends on the heap state left by the calls before: the same
# unserialize() call takes anywhere from 1x to 3x the time in one long-lived
# process that has run other readers. A fresh process gives each reader the
# same start, so the collector's schedule repeats from round to round. Rounds
# run every reader once, in turn, so load changes on a shared machine hit all
# readers alike. Times are CPU time (user + system) of the child, which other
# processes disturb less than elapsed time; every reader timed here runs on
# one thread. The table shows the fastest round next to the median, and the
# ratios compare fastest rounds.
#
# The "duplicate" rows are the floor: R's own Rf_duplicate() of what
# decode_dag_cbor (decode_car for an archive) returns, called through the
# throwaway helper bench/floor.c, which this script builds with R CMD SHLIB
# into a temporary directory. A deep copy allocates and fills every vector of
# the result and shares its strings, so no decoder building the same objects
# can take less.
#
# The "construct" rows are the second floor: the same objects built from
# nothing that needs parsing. Once per shape, before the rounds, a child
# process writes that result as a flat tape (bench_tape in floor.c) to a
# temporary file; a "construct" call reads the tape into a raw vector and
# times bench_build, which makes every vector and every string through R's
# API as a decoder does (strings through Rf_mkCharLenCE, which a deep copy
# skips). The distance from a reader to it is that reader's own work: reading
# its format, and whatever else it does on top of making the objects.

args <- commandArgs(trailingOnly = TRUE)
child_mode <- length(args) >= 1 && args[[1]] == "--one"
tape_mode <- length(args) >= 1 && args[[1]] == "--tape"
if (child_mode || tape_mode) args <- args[-1]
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
duplicate <- function(x) .Call("bench_duplicate", x, PACKAGE = "floor")
build <- function(tape) .Call("bench_build", tape, PACKAGE = "floor")
read_tape <- function(path) readBin(path, "raw", file.size(path))
tape_path <- function(shape) file.path(Sys.getenv("BENCH_TAPES"), paste0(shape, ".tape"))

# Each reader: the file it reads, how to load it, and the call to time. The
# archive shape ("big") has only the archive and the same blocks as a stream.
readers <- function(shape) {
  r <- list(
    decode_dag_cbor = list(file = "%s.cbor", load = read_bytes, run = decode_dag_cbor),
    unserialize = list(file = "%s.rser", load = read_bytes, run = unserialize),
    decode_dag_cbor_multi = list(file = "%s.stream.cbor", load = read_bytes, run = decode_dag_cbor_multi),
    decode_car = list(file = "%s.car", load = read_bytes, run = decode_car))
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
  r <- r[file.exists(file.path(dir, vapply(r, `[[`, "", "file")))]
  # The floors: a deep copy of the main decoder's result, and the same result
  # built from its tape (a full path, not in `dir`) where the tape was made.
  main <- intersect(c("decode_dag_cbor", "decode_car"), names(r))
  if (length(main) && nzchar(Sys.getenv("BENCH_HELPER"))) {
    m <- r[[main[[1]]]]
    r$duplicate <- list(file = m$file, load = function(name) m$run(read_bytes(name)), run = duplicate)
    if (file.exists(tape_path(shape))) r$construct <- list(file = tape_path(shape), load = read_tape, run = build)
  }
  r
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
heap_bytes <- function() {
  g <- gc()
  g[1, 1] * 56 + g[2, 1] * 8
}
cpu_of <- function(t0, t1) (t1 - t0)[["user.self"]] + (t1 - t0)[["sys.self"]]

# The tape of the main decoder's result (the object the duplicate row copies),
# written to the file in the last argument.
if (tape_mode) {
  dyn.load(Sys.getenv("BENCH_HELPER"))
  d <- readers(args[[3]])$duplicate
  writeBin(.Call("bench_tape", d$load(d$file), PACKAGE = "floor"), args[[4]])
  quit(save = "no")
}

# Two calls of one reader in this process: the first, in a process that has
# not called it before, for its time and its peak memory; the second, after a
# full collection, for its time as a repeated call (the first call has loaded
# whatever the reader loads on first use and grown R's heap, as in a session
# that has decoded before). Prints "first_cpu repeated_cpu peak_extra result_size".
if (child_mode) {
  shape <- args[[3]]
  if (nzchar(Sys.getenv("BENCH_HELPER"))) dyn.load(Sys.getenv("BENCH_HELPER"))
  reader <- readers(shape)[[args[[4]]]]
  input <- reader$load(reader$file)
  heap0 <- heap_bytes()
  writeLines("5", "/proc/self/clear_refs")  # resets the high-water mark
  rss0 <- status_kb("VmRSS")
  t0 <- proc.time()
  result <- reader$run(input)
  t1 <- proc.time()
  first <- cpu_of(t0, t1)
  peak <- status_kb("VmHWM") - rss0
  size <- heap_bytes() - heap0
  rm(result)
  invisible(gc())
  t0 <- proc.time()
  result <- reader$run(input)
  t1 <- proc.time()
  cat(first, cpu_of(t0, t1), peak, size, "\n")
  quit(save = "no")
}

shapes <- c("records", "numbers", "bytes", "wide", "nested", "big")
if (nzchar(Sys.getenv("BENCH_SHAPES"))) shapes <- strsplit(Sys.getenv("BENCH_SHAPES"), ",")[[1]]
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))
rscript <- file.path(R.home("bin"), "Rscript")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))

# The floor helper, built once for all children.
helper_dir <- tempfile("bench-floor-")
dir.create(helper_dir)
invisible(file.copy(file.path(dirname(script), "floor.c"), helper_dir))
helper <- file.path(helper_dir, paste0("floor", .Platform$dynlib.ext))
built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(helper),
                                                   shQuote(file.path(helper_dir, "floor.c"))),
                 stdout = FALSE, stderr = FALSE)
Sys.setenv(BENCH_HELPER = if (built == 0 && file.exists(helper)) helper else "")
Sys.setenv(BENCH_TAPES = helper_dir)

one_call <- function(shape, name) {
  out <- system2(rscript, c(shQuote(script), "--one", shQuote(dir), shQuote(lib), shape, name),
                 stdout = TRUE, stderr = FALSE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]]))
  if (length(v) != 4 || anyNA(v)) rep(NA_real_, 4) else v
}

rows <- list()
for (shape in shapes) {
  if ("duplicate" %in% names(readers(shape))) {
    system2(rscript, c(shQuote(script), "--tape", shQuote(dir), shQuote(lib), shape, shQuote(tape_path(shape))),
            stdout = FALSE, stderr = FALSE)
    if (!file.exists(tape_path(shape))) message("no tape for ", shape, ": its construct row is left out")
  }
  rs <- readers(shape)
  if (!length(rs)) next
  size <- vapply(names(rs), function(k) file.size(file.path(dir, rs[[k]]$file)), 0)
  size[["duplicate"]] <- 0  # its input is the decoded result, already on the heap
  if ("construct" %in% names(rs)) size[["construct"]] <- file.size(rs$construct$file)
  runs <- array(NA_real_, c(rounds, length(rs), 4), dimnames = list(NULL, names(rs), NULL))
  for (i in seq_len(rounds)) {
    for (k in names(rs)) runs[i, k, ] <- one_call(shape, k)
  }
  unlink(tape_path(shape))  # up to 200 MB each
  stat <- function(j, f) apply(runs[, , j, drop = FALSE], 2, function(x) if (all(is.na(x))) NA else f(x, na.rm = TRUE))
  first <- stat(1, min)
  first_med <- stat(1, median)
  best <- stat(2, min)
  med <- stat(2, median)
  peak <- stat(3, median)
  result <- stat(4, median)
  ref <- intersect(c("decode_dag_cbor", "decode_car"), names(rs))[[1]]
  for (k in names(rs)) {
    rows[[length(rows) + 1]] <- data.frame(
      shape = shape, reader = k, ref = ref, input_mb = size[[k]] / 1e6,
      first_ms = first[[k]] * 1000, first_med_ms = first_med[[k]] * 1000,
      min_ms = best[[k]] * 1000, median_ms = med[[k]] * 1000,
      vs_ref_first = first[[k]] / first[[ref]], vs_ref = best[[k]] / best[[ref]],
      peak_mb = peak[[k]] / 1e6, result_mb = result[[k]] / 1e6,
      peak_ratio = (size[[k]] + peak[[k]]) / (size[[k]] + result[[k]]))
  }
}
tab <- do.call(rbind, rows)

load_note <- tryCatch(paste("load average at the end:", paste(readLines("/proc/loadavg", 1), collapse = "")),
                      error = function(e) "")
cat(sprintf("R %s, %s, %d rounds (a fresh process per call), CPU time, %s; %s\n\n", getRversion(),
            R.version$platform, rounds, format(Sys.time(), "%Y-%m-%d"), load_note))
cat("| shape | reader | input MB | first call min ms | first call median ms | repeated min ms | repeated median ms | first / ref | repeated / ref | peak extra MB | result MB | (input + peak) / (input + result) |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(tab))) {
  with(tab[i, ], cat(sprintf("| %s | %s | %.1f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.0f | %.0f | %s |\n",
                             shape, reader, input_mb, first_ms, first_med_ms, min_ms, median_ms,
                             vs_ref_first, vs_ref, peak_mb, result_mb,
                             if (reader %in% c("duplicate", "construct")) "" else sprintf("%.2f", peak_ratio))))
}
cat("\nThe reference (ref) is decode_dag_cbor, or decode_car for the archive.\n")

# The goals, each a ratio of fastest rounds (peak memory: medians).
ratio <- function(t, a, b, col) {
  x <- t[t$reader == a, col]
  y <- t[t$reader == b, col]
  if (length(x) && length(y)) x / y else NA
}
cat("\n| shape | decode_dag_cbor / unserialize (first) | decode_dag_cbor / unserialize (repeated) | fastest JSON / decode_dag_cbor (repeated) | decode_car / decode_dag_cbor_multi (first, repeated) | duplicate / ref (repeated) | construct / unserialize (first, repeated) | peak ratio of libquarn readers (max) |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
json <- c("jsonlite", "yyjsonr", "RcppSimdJson")
fmt <- function(x) if (length(x) == 0 || is.na(x)) "" else sprintf("%.2f", x)
for (shape in unique(tab$shape)) {
  t <- tab[tab$shape == shape, ]
  js <- intersect(json, t$reader)
  fastest <- if (length(js)) {
    b <- js[which.min(t$min_ms[match(js, t$reader)])]
    sprintf("%s (%s)", fmt(ratio(t, b, "decode_dag_cbor", "min_ms")), b)
  } else ""
  car <- if (all(c("decode_car", "decode_dag_cbor_multi") %in% t$reader)) {
    sprintf("%s, %s", fmt(ratio(t, "decode_car", "decode_dag_cbor_multi", "first_ms")),
            fmt(ratio(t, "decode_car", "decode_dag_cbor_multi", "min_ms")))
  } else ""
  # Against unserialize(), which builds the same objects from R's own format;
  # the archive has no serialized copy, so there against decode_car.
  vs <- intersect(c("unserialize", "decode_car"), t$reader)
  construct <- if ("construct" %in% t$reader && length(vs)) {
    sprintf("%s, %s%s", fmt(ratio(t, "construct", vs[[1]], "first_ms")), fmt(ratio(t, "construct", vs[[1]], "min_ms")),
            if (vs[[1]] == "unserialize") "" else sprintf(" (%s)", vs[[1]]))
  } else ""
  ours <- t[t$reader %in% c("decode_dag_cbor", "decode_dag_cbor_multi", "decode_car"), ]
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", shape,
              fmt(ratio(t, "decode_dag_cbor", "unserialize", "first_ms")),
              fmt(ratio(t, "decode_dag_cbor", "unserialize", "min_ms")), fastest, car,
              fmt(ratio(t, "duplicate", t$ref[[1]], "min_ms")), construct,
              if (nrow(ours)) fmt(max(ours$peak_ratio)) else ""))
}
