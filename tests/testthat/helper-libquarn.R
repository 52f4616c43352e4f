# Bytes from readable hex: "d8 2a 58 25" or "d82a5825".
hex <- function(...) {
  h <- gsub("[^0-9a-fA-F]", "", paste0(..., collapse = ""))
  if (nchar(h) == 0) return(raw(0))
  as.raw(strtoi(substring(h, seq(1, nchar(h), 2), seq(2, nchar(h), 2)), 16L))
}

# Runs `expr`, expecting the fault path: the R error "User function panicked: <fn>"
# with `report` (fixed text) in the fault report written to the standard error stream.
expect_fault <- function(expr, fn, report = NULL) {
  err <- NULL
  stderr_lines <- utils::capture.output(
    err <- tryCatch({ expr; NULL }, error = function(e) e),
    type = "message"
  )
  testthat::expect_s3_class(err, "error")
  testthat::expect_identical(conditionMessage(err), paste0("User function panicked: ", fn))
  if (!is.null(report)) {
    testthat::expect_true(any(grepl(report, stderr_lines, fixed = TRUE)),
                          info = paste(c("fault report:", stderr_lines), collapse = "\n"))
  }
  invisible(stderr_lines)
}

# Runs `expr`, expecting the fault path with exactly this report: the first line
# naming the function and a source place, then `reason`, then `position` (the
# line saying where in the input the failure was found; NULL when none applies).
expect_fault_report <- function(expr, fn, reason, position) {
  lines <- expect_fault(expr, fn)
  label <- paste(c("fault report:", lines), collapse = "\n")
  testthat::expect_match(lines[1], paste0("^libquarn: ", fn, " failed at .+:[0-9]+:$"), info = label)
  testthat::expect_identical(lines[-1], c(reason, position), info = label)
}

# The shared fixtures written by other projects, when they are there.
fixture_path <- function(...) {
  candidates <- c(Sys.getenv("LIBQUARN_FIXTURES"),
                  file.path(testthat::test_path(), "..", "..", "..", "shared", "fixtures"))
  root <- candidates[nzchar(candidates) & dir.exists(candidates)]
  if (length(root) == 0) testthat::skip("shared fixtures not available")
  file.path(root[[1]], ...)
}

read_bytes <- function(path) readBin(path, "raw", file.info(path)$size)
