# A decoding failure's fault report reaches R as a message condition of class
# libquarn_report, signalled just before the error: R's default handler writes it
# to the standard error stream as before, suppressMessages() silences it, knitr
# keeps it in the document, and handlers can read it or leave by a jump.

# The four decode functions on bad input, with the reason and position line the
# report must give (NULL reason: the function does not fail on that input). The
# calls spell out their bytes, so that a child R process can run them too.
report_cases <- list(
  list(quote(decode_dag_cbor(as.raw(c(0x82, 0x01, 0x19, 0x00, 0xff)))), "decode_dag_cbor",
       "Number not minimally encoded.", "at byte offset 2 of the input"),
  list(quote(decode_car(raw(0))), "decode_car",
       "Failed to decode CAR file: Failed to parse CAR file: failed to parse uvarint for header",
       "at byte offset 0 of the input"),
  list(quote(decode_cid("bafy!")), "decode_cid",
       "Failed to decode CID: Failed to parse multihash", "at character offset 4 of the text"),
  list(quote(decode_cid("zBn")), "decode_cid", "Failed to decode CID: Unrecognized CID version", NULL),
  # bad data ends the stream without an error, and so without a report
  list(quote(decode_dag_cbor_multi(as.raw(c(0x01, 0x19, 0x00, 0xff)))), "decode_dag_cbor_multi", NULL, NULL)
)

# Evaluates `call`; returns the messages it signalled (muffled) and its error.
catch_report <- function(call, env = parent.frame()) {
  reports <- list()
  cond <- withCallingHandlers(
    tryCatch({ eval(call, env); NULL }, error = function(e) e),
    message = function(m) {
      reports[[length(reports) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
  list(reports = reports, cond = cond)
}

# Runs `calls` in a child Rscript on the library under test, each inside
# `wrap(...)` and caught, printing the error messages; returns its stdout and
# stderr lines.
run_child <- function(calls, wrap) {
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(script, out, err)))
  body <- vapply(calls, function(call) {
    sprintf("invisible(tryCatch(%s(%s), error = function(e) cat(conditionMessage(e), '\\n')))",
            wrap, paste(deparse(call), collapse = " "))
  }, "")
  writeLines(c("library(libquarn)", body), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), stdout = out, stderr = err,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  list(stdout = readLines(out), stderr = readLines(err))
}

test_that("the report is a libquarn_report message just before the unchanged error", {
  for (case in report_cases) {
    call <- case[[1]]
    fn <- case[[2]]
    label <- paste(deparse(call), collapse = "")
    got <- catch_report(call)
    if (is.null(case[[3]])) {
      expect_length(got$reports, 0)
      expect_null(got$cond)
      next
    }
    expect_length(got$reports, 1)
    report <- got$reports[[1]]
    cond <- got$cond
    # The error as it always was.
    expect_identical(class(cond), c("libquarn_error", "error", "condition"), info = label)
    expect_identical(conditionMessage(cond), paste0("User function panicked: ", fn), info = label)
    expect_identical(conditionCall(cond), call, info = label)
    expect_identical(cond$reason, case[[3]], info = label)
    # The report: the lines of the fault report, each ending in a newline, the
    # reason and position those of the error.
    expect_identical(class(report), c("libquarn_report", "message", "condition"), info = label)
    text <- conditionMessage(report)
    expect_true(endsWith(text, "\n"), info = label)
    lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
    expect_match(lines[1], paste0("^libquarn: ", fn, " failed at [a-z_/]+\\.cpp:[0-9]+:$"), info = label)
    where <- if (is.na(cond$offset)) NULL else
      sprintf("at %s offset %.0f of the %s", cond$offset_unit, cond$offset,
              if (cond$offset_unit == "byte") "input" else "text")
    expect_identical(lines[-1], c(cond$reason, where), info = label)
    expect_identical(lines[-1], c(case[[3]], case[[4]]), info = label)
    # Its fields are the error's, but for the message.
    expect_identical(conditionCall(report), call, info = label)
    expect_identical(unclass(report)[-1], unclass(cond)[-1], info = label)
  }
})

test_that("Rscript writes the report to stderr as before, and suppressMessages() silences it", {
  skip_if_not(file.exists(file.path(R.home("bin"), "Rscript")), "Rscript not found")
  calls <- lapply(report_cases, `[[`, 1)
  fails <- !vapply(report_cases, function(case) is.null(case[[3]]), NA)
  errors <- paste0("User function panicked: ", vapply(report_cases[fails], `[[`, "", 2), " ")
  reports <- unlist(lapply(calls[fails], function(call) {
    strsplit(conditionMessage(catch_report(call)$reports[[1]]), "\n", fixed = TRUE)[[1]]
  }))

  plain <- run_child(calls, "identity")
  expect_identical(plain$stderr, reports)
  expect_identical(plain$stdout, errors)

  quiet <- run_child(calls, "suppressMessages")
  expect_identical(quiet$stderr, character(0))
  expect_identical(quiet$stdout, errors)
})

test_that("handlers may leave by a jump from the report, or run libquarn again", {
  bad_string <- hex("82 6161 63 61 00 62")  # ["a", "a\0b"]: fails after R objects exist
  for (i in 1:3) {
    taken <- tryCatch(decode_dag_cbor(bad_string), message = function(m) m)
    expect_s3_class(taken, "libquarn_report")
    expect_identical(taken$offset, 5)
  }
  expect_identical(decode_dag_cbor(hex("82 6161 6162")), list("a", "b"))
  # A handler's own failure replaces libquarn's last one; the error raised after
  # the report is still that of the call that signalled it.
  inner <- NULL
  outer <- withCallingHandlers(
    tryCatch(decode_car(raw(0)), error = function(e) e),
    libquarn_report = function(m) {
      if (m$function_name == "decode_car") {
        inner <<- tryCatch(suppressMessages(decode_cid("bafy!")), error = function(e) e$reason)
      }
      invokeRestart("muffleMessage")
    })
  expect_identical(inner, "Failed to decode CID: Failed to parse multihash")
  expect_identical(outer$reason, "Failed to decode CAR file: Failed to parse CAR file: failed to parse uvarint for header")
  expect_identical(outer$function_name, "decode_car")
})

test_that("a knitted document keeps the report beside the error", {
  skip_if_not_installed("knitr")
  dir <- tempfile("knit")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  input <- file.path(dir, "bad.Rmd")
  writeLines(c("```{r, error = TRUE}", "libquarn::decode_car(raw(0))", "```"), input)
  output <- knitr::knit(input, file.path(dir, "bad.md"), quiet = TRUE, envir = new.env())
  md <- readLines(output)
  at <- function(text) which(grepl(text, md, fixed = TRUE))
  reason <- at("## Failed to decode CAR file: Failed to parse CAR file: failed to parse uvarint for header")
  error <- at("## Error in libquarn::decode_car(raw(0)): User function panicked: decode_car")
  expect_length(reason, 1)
  expect_length(error, 1)
  expect_identical(at("## at byte offset 0 of the input"), reason + 1L)
  expect_lt(reason, error)
})
