# Times read_car(simplify = TRUE) on the big archive of make-big-archive.R
# against the floor (unserialize() of the same data frame) and against the
# ways of getting the same records as a data frame without it: read_car() or
# stream_car() with one vapply() per field, and NDJSON readers
# (jsonlite::stream_in(), yyjsonr::read_ndjson_file()) on the same records
# written as NDJSON by jsonlite. Every call runs in a fresh R process under
# /usr/bin/time -v (peak RSS of the whole process, R itself included), three
# times; the table shows the fastest CPU time (user + system) and the fastest
# elapsed time of the call itself, and the largest peak RSS, and the size of
# the result (object.size()). The floor comes twice: with the serialized
# frame read into memory before the clock starts, and with it read in the
# call, as read_car() reads its file in the call. In the same process the call is then made once
# more, after rm() and a full collection ("repeated": R's heap has grown
# already, which the first call pays for; not for jsonlite, whose call takes
# a minute and a half). The frame builder
# uses up to four threads for many rows, so its CPU time may exceed its
# elapsed time. Asserts nothing; prints a markdown table.
#
# Usage: Rscript bench/simplify.R [DATA_DIR] [LIBRARY]
#   DATA_DIR  where big.car is (Rscript bench/make-big-archive.R DATA_DIR);
#             big.ndjson and big.frame.rds are written beside it once
#   LIBRARY   a library holding an installed libquarn (and yyjsonr)
# Environment: BENCH_ROUNDS (default 3); BENCH_CASES, a regular expression that
# picks the calls by name (default all).

args <- commandArgs(trailingOnly = TRUE)
dir <- normalizePath(if (length(args) >= 1) args[[1]] else "bench/data")
lib <- if (length(args) >= 2) normalizePath(args[[2]]) else ""
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
car <- file.path(dir, "big.car")
ndjson <- file.path(dir, "big.ndjson")
rds <- file.path(dir, "big.frame.rds")

prelude <- sprintf('
if (nzchar("%s")) .libPaths(c("%s", .libPaths()))
suppressPackageStartupMessages(library(libquarn))
path <- "%s"; ndjson <- "%s"; rds <- "%s"
or_na <- function(x, na) if (is.null(x)) na else x
# The records of a list of blocks as a data frame, one vapply() per field.
by_field <- function(blocks) {
  rec <- blocks[vapply(blocks, is.list, TRUE)]
  data.frame(cid = names(rec),
             createdAt = vapply(rec, function(r) or_na(r$createdAt, NA_character_), ""),
             kind = vapply(rec, function(r) or_na(r$kind, NA_character_), ""),
             n = vapply(rec, function(r) as.integer(or_na(r$n, NA_integer_)), 0L),
             owner.did = vapply(rec, function(r) or_na(r$owner$did, NA_character_), ""),
             owner.name = vapply(rec, function(r) or_na(r$owner$name, NA_character_), ""),
             prev = vapply(rec, function(r) or_na(r$prev, NA_character_), ""),
             score = vapply(rec, function(r) as.numeric(or_na(r$score, NA_real_)), 0),
             tags = I(unname(lapply(rec, function(r) unlist(r$tags)))),
             text = vapply(rec, function(r) or_na(r$text, NA_character_), ""),
             row.names = NULL, stringsAsFactors = FALSE)
}
', lib, lib, car, ndjson, rds)

cases <- list(
  "read_car(simplify = TRUE)" = c("", "x <- read_car(path, verify = FALSE, simplify = TRUE)$blocks"),
  "floor: unserialize() of the same frame" = c("s <- readBin(rds, \"raw\", file.size(rds))", "x <- unserialize(s)"),
  "floor, its file read in the call: unserialize(readBin())" =
    c("", "x <- unserialize(readBin(rds, \"raw\", file.size(rds)))"),
  "read_car(simplify = TRUE, columns = 3 fields)" =
    c("", "x <- read_car(path, verify = FALSE, simplify = TRUE, columns = c(\"createdAt\", \"kind\", \"owner.did\"))$blocks"),
  "stream_car(simplify = TRUE), no handler" =
    c("", "x <- stream_car(path, verify = FALSE, verbose = FALSE, simplify = TRUE)$blocks"),
  "stream_car(handler keeping nothing, simplify = TRUE)" =
    c("", "stream_car(path, function(p) x <<- p, verify = FALSE, verbose = FALSE, simplify = TRUE)"),
  "stream_car(handler, simplify = TRUE), rbind" =
    c("", "pages <- list(); stream_car(path, function(p) pages[[length(pages) + 1L]] <<- p, verify = FALSE, verbose = FALSE, simplify = TRUE); x <- do.call(rbind, pages)"),
  "read_car() + vapply() per field" = c("", "x <- by_field(read_car(path, verify = FALSE)$blocks)"),
  "stream_car() + vapply() per field per page, rbind" =
    c("", "pages <- list(); stream_car(path, function(p) pages[[length(pages) + 1L]] <<- by_field(p), verify = FALSE, verbose = FALSE); x <- do.call(rbind, pages)"),
  "jsonlite::stream_in() on NDJSON" = c("", "x <- jsonlite::stream_in(file(ndjson), verbose = FALSE)"),
  "yyjsonr::read_ndjson_file() on NDJSON" = c("", "x <- yyjsonr::read_ndjson_file(ndjson)")
)

pick <- Sys.getenv("BENCH_CASES", "")
if (nzchar(pick)) cases <- cases[grepl(pick, names(cases)) | seq_along(cases) == 2L]  # the floor always

run_r <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script), stdout = TRUE, stderr = TRUE)
  unlink(script)
  out
}

# The NDJSON and the floor's serialized frame, once.
if (!file.exists(ndjson) || !file.exists(rds)) {
  invisible(run_r(c(prelude, '
x <- read_car(path, verify = FALSE, simplify = TRUE)$blocks
saveRDS(x, rds, compress = FALSE)
# Nested as the records are: owner an object, tags an array.
y <- x[setdiff(names(x), c("owner.did", "owner.name"))]
y$owner <- data.frame(did = x$owner.did, name = x$owner.name)
y$tags <- lapply(x$tags, function(t) if (is.list(t)) character() else t)
con <- file(ndjson, "w"); jsonlite::stream_out(y, con, verbose = FALSE); close(con)')))
}

measure <- function(setup, call, again) {
  timed <- c("invisible(gc())", "t0 <- proc.time()", call, "t <- proc.time() - t0")
  out <- run_r(c(prelude, setup, timed, "first <- t", "mb <- as.numeric(object.size(x)) / 1e6",
                 "dims <- dim(x)", if (again) c("rm(x)", timed) else "t[] <- NA",
                 paste0("cat(sprintf(\"TIMES %.3f %.3f %d %d %.1f %.3f\\n\", first[[1]] + first[[2]], first[[3]],",
                        " dims[[1]], dims[[2]], mb, t[[1]] + t[[2]]))")))
  line <- grep("^TIMES ", out, value = TRUE)
  if (length(line) != 1) stop(paste(out, collapse = "\n"))
  v <- as.numeric(strsplit(line, " ")[[1]][-1])
  rss <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", out, value = TRUE))) / 1024
  c(cpu = v[[1]], elapsed = v[[2]], rows = v[[3]], cols = v[[4]], mb = v[[5]], again = v[[6]], rss = rss)
}

results <- lapply(names(cases), function(nm) {
  again <- !grepl("jsonlite", nm)
  r <- do.call(rbind, lapply(seq_len(rounds), function(i) measure(cases[[nm]][[1]], cases[[nm]][[2]], again)))
  c(cpu = min(r[, "cpu"]), elapsed = min(r[, "elapsed"]), rows = unname(r[1, "rows"]),
    cols = unname(r[1, "cols"]), mb = unname(r[1, "mb"]), again = suppressWarnings(min(r[, "again"])),
    rss = max(r[, "rss"]))
})
names(results) <- names(cases)
cat(sprintf("big.car: %.1f MB; NDJSON %.1f MB; fresh R processes, min of %d rounds (peak RSS: max)\n\n",
            file.size(car) / 1e6, file.size(ndjson) / 1e6, rounds))
cat(paste("| call | rows x cols | CPU s | elapsed s | CPU / floor | elapsed / floor | repeated CPU s |",
          "repeated / floor | peak RSS MB | result MB |\n|---|---|---|---|---|---|---|---|---|---|\n"))
fl <- results[["floor: unserialize() of the same frame"]]
ratio <- function(a, b) if (is.na(a)) "" else sprintf("%.2f", a / b)
for (nm in names(results)) {
  r <- results[[nm]]
  cat(sprintf("| %s | %d x %d | %.2f | %.2f | %s | %s | %s | %s | %.0f | %.0f |\n", nm, as.integer(r[["rows"]]),
              as.integer(r[["cols"]]), r[["cpu"]], r[["elapsed"]], ratio(r[["cpu"]], fl[["cpu"]]),
              ratio(r[["elapsed"]], fl[["elapsed"]]), if (is.na(r[["again"]])) "" else sprintf("%.2f", r[["again"]]),
              ratio(r[["again"]], fl[["again"]]), r[["rss"]], r[["mb"]]))
}
