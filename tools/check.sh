#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran --no-manual on the tarball, in a
# scratch folder. Passes when the check has no error, no warning and no note
# other than those about the machine rather than the package: the clock check
# needs the network, and the installed size counts the debugging information
# that R's own compiler flags (-g) put into the two libraries, so that note
# passes only when the libraries without it come to less than the check's
# 5 MB. Writes "passed failed" to $1 when given.
set -u
cd "$(dirname "$0")/.."
counts=${1:-/dev/null}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pkg"
git ls-files -co --exclude-standard | while read -r f; do [ -e "$f" ] && echo "$f"; done | tar -cf - -T - | tar -xf - -C "$work/pkg"
cd "$work"
R CMD build --no-manual pkg >build.log 2>&1 || { cat build.log; echo "0 1" >"$counts"; exit 1; }
_R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=0 \
  R CMD check --as-cran --no-manual libquarn_*.tar.gz >check.log 2>&1
grep -E '^\* checking .*\.\.\. (WARNING|NOTE|ERROR)' -A8 check.log
status=$(grep '^Status:' check.log)
echo "R CMD check: ${status:-no status}"
bad=$(grep -cE '^\* checking .*\.\.\. (WARNING|ERROR)' check.log)
notes=$(grep -E '^\* checking .*\.\.\. NOTE' check.log | grep -v 'future file timestamps' |
  grep -v 'installed package size' | wc -l)
if grep -q '^\* checking installed package size ... NOTE' check.log; then
  stripped=0
  for so in libquarn.Rcheck/libquarn/libs/*.so; do
    strip --strip-debug -o stripped.so "$so" && stripped=$((stripped + $(wc -c <stripped.so)))
  done
  echo "R CMD check: the libraries come to $stripped bytes without their debugging information"
  [ "$stripped" -gt 0 ] && [ "$stripped" -lt 5000000 ] || notes=$((notes + 1))
fi
if [ -n "$status" ] && [ "$bad" -eq 0 ] && [ "$notes" -eq 0 ]; then
  echo "1 0" >"$counts"
else
  [ -n "$status" ] || tail -40 check.log
  echo "0 1" >"$counts"
  exit 1
fi
