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

# The shared fixtures written by other projects, when they are there.
fixture_path <- function(...) {
  candidates <- c(Sys.getenv("LIBQUARN_FIXTURES"),
                  file.path(testthat::test_path(), "..", "..", "..", "shared", "fixtures"))
  root <- candidates[nzchar(candidates) & dir.exists(candidates)]
  if (length(root) == 0) testthat::skip("shared fixtures not available")
  file.path(root[[1]], ...)
}

read_bytes <- function(path) readBin(path, "raw", file.info(path)$size)
