#!/usr/bin/env bash
# Regenerates R/libquarn-wrappers.R from the library's own generator, then the
# help pages in man/ with roxygen2, working on a copy so src/ stays clean.
set -eu
cd "$(dirname "$0")/.."
. tools/deps.sh
apt_install r-cran-roxygen2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg" "$work/lib"
tar --exclude=.git --exclude=.lib --exclude=build --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$work/pkg"
R CMD INSTALL --no-test-load --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
Rscript tools/regenerate-wrappers.R "$work/lib"
cp R/libquarn-wrappers.R "$work/pkg/R/"
(cd "$work/pkg" && Rscript -e '.libPaths(c(commandArgs(TRUE), .libPaths())); roxygen2::roxygenise(".", load_code = roxygen2::load_installed)' "$work/lib")
rm -rf man && cp -r "$work/pkg/man" man
cp "$work/pkg/NAMESPACE" NAMESPACE
