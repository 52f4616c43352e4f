# Rewrites R/libquarn-wrappers.R from the installed library's own generator.
# Usage: Rscript tools/regenerate-wrappers.R [library-path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
loadNamespace("libquarn")
source <- .Call("wrap__make_libquarn_wrappers", TRUE, "libquarn", PACKAGE = "libquarn")
writeBin(charToRaw(source), file.path("R", "libquarn-wrappers.R"))
