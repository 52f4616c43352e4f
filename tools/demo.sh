#!/usr/bin/env bash
# Installs libquarn into a private library (.lib) and decodes the sample archive
# that it ships.
set -eu
cd "$(dirname "$0")/.."
. tools/deps.sh
apt_install g++ make
r_install cli   # imported by the package
echo "== Building and installing libquarn into .lib (about a minute; log: .lib.install.log)"
tools/install-copy.sh .lib
echo "== Decoding the sample archive it ships (inst/extdata/sample.car)"
Rscript -e '
  .libPaths(c(".lib", .libPaths()))
  library(libquarn)
  car <- read_car(system.file("extdata", "sample.car", package = "libquarn"))
  str(car$header)
  cat("\nblocks:", names(car$blocks), sep = "\n  ")
  cat("\n")
  post <- car$blocks[[car$header$roots[[2]]]]
  str(post)
  str(decode_cid(post$author))
'
