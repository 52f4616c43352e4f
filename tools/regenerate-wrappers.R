# Rewrites R/libquarn-wrappers.R and R/quarnreaders-wrappers.R from the
# installed libraries' own generators.
# Usage: Rscript tools/regenerate-wrappers.R [library-path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
loadNamespace("libquarn")
source <- .Call("wrap__make_libquarn_wrappers", TRUE, "libquarn", PACKAGE = "libquarn")
writeBin(charToRaw(source), file.path("R", "libquarn-wrappers.R"))
# The readers' library: internal functions, in a file of their own.
source <- .Call("wrap__make_quarnreaders_wrappers", TRUE, "quarnreaders", PACKAGE = "quarnreaders")
writeBin(charToRaw(source), file.path("R", "quarnreaders-wrappers.R"))
