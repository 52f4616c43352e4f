# Runs tests/testthat against the installed package and writes "passed failed"
# (counted in test blocks) to the file named by the second argument.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1]], .libPaths()))
library(testthat)
library(libquarn)
res <- as.data.frame(test_dir("tests/testthat", reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, load_package = "none"))
bad <- res$failed > 0 | res$error
passed <- sum(!bad & !res$skipped)
failed <- sum(bad)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, sum(res$skipped & !bad)))
writeLines(paste(passed, failed), args[[2]])
quit(status = if (failed > 0) 1 else 0)
