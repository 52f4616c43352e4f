#!/usr/bin/env bash
# Installs libquarn into a private library (.lib) and decodes the sample archive
# that it ships.
set -eu
cd "$(dirname "$0")/.."
. tools/deps.sh
apt_install g++ make
tools/install-copy.sh .lib
Rscript -e '
  .libPaths(c(".lib", .libPaths()))
  library(libquarn)
  path <- system.file("extdata", "sample.car", package = "libquarn")
  car <- decode_car(readBin(path, "raw", file.size(path)))
  str(car$header)
  cat("\nblocks:", names(car$blocks), sep = "\n  ")
  cat("\n")
  post <- car$blocks[[car$header$roots[[2]]]]
  str(post)
  str(decode_cid(post$author))
'
