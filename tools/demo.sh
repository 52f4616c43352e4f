#!/usr/bin/env bash
# Installs libquarn into a private library (.lib) and decodes the sample archive
# that it ships.
set -eu
cd "$(dirname "$0")/.."
. tools/deps.sh
apt_install g++ make
mkdir -p .lib
R CMD INSTALL --no-multiarch --library=.lib . >/dev/null
Rscript -e '
  .libPaths(c(".lib", .libPaths()))
  library(libquarn)
  car <- decode_car(readBin(system.file("extdata", "sample.car", package = "libquarn"), "raw", 1e6))
  str(car$header)
  cat("\nblocks:", names(car$blocks), sep = "\n  ")
  cat("\n")
  post <- car$blocks[[car$header$roots[[2]]]]
  str(post)
  str(decode_cid(post$author))
'
