# decode_cids() against lapply(x, decode_cid) on the CID texts of a big
# archive's blocks (260,000 distinct texts for the bench's big archive).
# Usage: Rscript bench/cids.R ARCHIVE [LIB]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 1) .libPaths(c(args[[2]], .libPaths()))
library(libquarn)
index <- car_index(args[[1]], verify = FALSE)
x <- index$cid
cat(sprintf("%d CID texts (%d distinct)\n", length(x), length(unique(x))))
time <- function(f) min(vapply(1:3, function(i) system.time(f())[["elapsed"]], 0))
one_by_one <- time(function() lapply(x, decode_cid))
all_at_once <- time(function() decode_cids(x))
cat(sprintf("lapply(x, decode_cid): %.3f s\ndecode_cids(x):        %.3f s\nratio:                 %.1f\n",
            one_by_one, all_at_once, one_by_one / all_at_once))
