# Progress of the paged readers: cli's bar, never on a line the handler
# writes to, and nothing of it inside knitr.

child_output <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), code), script)
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                           env = "TESTTHAT=false"))
}

test_that("show_progress() follows the option, the session and knitr", {
  withr_opts <- options(libquarn.show_progress = TRUE, knitr.in.progress = NULL)
  on.exit(options(withr_opts))
  # Under testthat (and not interactive) it is always off.
  expect_false(show_progress())
  expect_identical(formals(stream_car)$verbose, quote(show_progress()))
  expect_identical(formals(stream_dag_cbor_multi)$verbose, quote(show_progress()))
})

test_that("a handler's lines never share a line with the bar, on a dynamic terminal or not", {
  events <- system.file("extdata", "repo-events.cbor", package = "libquarn")
  for (dynamic in c(TRUE, FALSE)) {
    out <- child_output(c(
      sprintf("options(cli.dynamic = %s, cli.progress_show_after = 0, libquarn.piece_size = 200)", dynamic),
      sprintf("invisible(libquarn::stream_dag_cbor_multi(%s, function(page) cat('HANDLER', length(page), '\\n'),",
              deparse(events)),
      "  pagesize = 5, verbose = TRUE))"))
    # Lines as a terminal shows them: a carriage return goes back over the line.
    shown <- vapply(strsplit(out, "\r", fixed = TRUE), function(parts) {
      line <- ""
      for (p in parts) line <- paste0(p, substring(line, nchar(p) + 1L))
      line
    }, "")
    handler_lines <- shown[grepl("HANDLER", shown, fixed = TRUE)]
    expect_gt(length(handler_lines), 2)
    expect_true(all(grepl("^HANDLER [0-9]+ *$", handler_lines)), info = paste(handler_lines, collapse = "\n"))
    # The bar was drawn, with bytes, a count and a rate, and the closing line.
    expect_true(any(grepl("[0-9.]+ k?B .*[0-9,]+ values .*/s", out)), info = paste(out, collapse = "\n"))
    expect_match(shown[length(shown)], "^Read .* of .*, [0-9,]+ values, in ")
  }
})

test_that("verbose = FALSE, and knitr, keep progress out of the output", {
  events <- system.file("extdata", "repo-events.cbor", package = "libquarn")
  out <- child_output(c(
    "options(cli.dynamic = TRUE, cli.progress_show_after = 0, libquarn.piece_size = 200)",
    sprintf("x <- libquarn::stream_dag_cbor_multi(%s, function(page) NULL, pagesize = 5, verbose = FALSE)",
            deparse(events))))
  expect_length(out, 0)

  skip_if_not_installed("knitr")
  doc <- tempfile(fileext = ".Rmd")
  md <- tempfile(fileext = ".md")
  writeLines(c("```{r}", "options(cli.dynamic = TRUE, cli.progress_show_after = 0, libquarn.piece_size = 200,",
               "        libquarn.show_progress = TRUE)",
               sprintf("d <- libquarn::stream_dag_cbor_multi(%s, function(page) NULL, pagesize = 5)",
                       deparse(events)),
               sprintf("d <- libquarn::stream_car(%s, function(page) NULL, pagesize = 5, verbose = TRUE)",
                       deparse(system.file("extdata", "repo-export.car", package = "libquarn"))),
               "d$blocks", "```"), doc)
  out <- child_output(sprintf("knitr::knit(%s, %s, quiet = TRUE)", deparse(doc), deparse(md)))
  text <- readLines(md)
  # The document's output is the one value printed, nothing of progress.
  expect_identical(grep("^##", text, value = TRUE), "## [1] 595")
  expect_false(any(grepl("\r", text, fixed = TRUE)))
  unlink(c(doc, md))
})

test_that("a compressed file read by path has a percentage and an ETA by its compressed position", {
  if (!any(vapply(c("gzip", "bzip2", "xz"), libquarn:::native_format, TRUE))) {
    skip("built without zlib, libbz2 and liblzma")
  }
  car <- system.file("extdata", "repo-export.car", package = "libquarn")
  for (type in c("gzip", "bzip2", "xz")) {
    if (!libquarn:::native_format(type)) next
    packed <- tempfile()
    # bzip2 in blocks of 100 kB, so that the archive spans more than one.
    con <- switch(type, gzip = gzfile(packed, "wb"), bzip2 = bzfile(packed, "wb", compression = 1),
                  xz = xzfile(packed, "wb"))
    writeBin(readBin(car, "raw", file.size(car)), con)
    close(con)
    out <- child_output(c(
      "options(cli.dynamic = FALSE, cli.progress_show_after = 0, cli.width = 200, libquarn.piece_size = 2000)",
      sprintf("invisible(libquarn::stream_car(%s, function(page) Sys.sleep(0.02), pagesize = 25, verbose = TRUE))",
              deparse(packed))))
    bars <- grep("ETA", out, value = TRUE)
    expect_gt(length(bars), 2)
    # The share grows with the compressed bytes read, short of the end before it.
    percents <- as.numeric(sub("^.* ([0-9]+)% .*$", "\\1", bars))
    expect_false(anyNA(percents), info = paste(bars, collapse = "\n"))
    expect_true(all(diff(percents) >= 0) && percents[1] < 100, info = paste(type, bars, collapse = "\n"))
    # The bytes shown are the decompressed ones; the closing line names both sizes.
    expect_match(out[length(out)], sprintf("^Read %s from %s compressed, 595 blocks, in ",
                                           libquarn:::format_bytes(file.size(car)),
                                           libquarn:::format_bytes(file.size(packed))))
    unlink(packed)
  }
})
