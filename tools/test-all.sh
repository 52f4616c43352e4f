#!/usr/bin/env bash
# Runs every test of libquarn: installs what is missing, builds and installs the
# package into a private library (.lib), runs the testthat suite, the C++ tests of
# the R-free core, the stress script, a short fuzz and sanitizer smoke and
# R CMD check --as-cran, and ends with one line "N passed, N failed".
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/deps.sh
ensure_test_deps

results=$(mktemp -d)
status=0

echo "== Installing libquarn into .lib"
mkdir -p .lib
if ! R CMD INSTALL --preclean --no-multiarch --library=.lib . >"$results/install.log" 2>&1; then
  cat "$results/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi

echo "== testthat"
Rscript tools/run-testthat.R "$root/.lib" "$results/testthat.counts" || status=1

echo "== C++ tests of the core"
tools/run-cpp-tests.sh "$root/build/cpp" "$results/cpp.counts" || status=1

echo "== Stress: random, mutated and failing calls in one R process"
Rscript tests/stress/stress.R --lib="$root/.lib" --iterations=20000 --flat-calls=100000 \
  --gctorture=5 --counts="$results/stress.counts" >"$results/stress.log" 2>&1 || status=1
tail -12 "$results/stress.log"

echo "== Hardening smoke: fuzzers and sanitized C++ tests"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} tools/fuzz-smoke.sh "$results/fuzz.counts" || status=1

echo "== R CMD check --as-cran"
tools/check.sh "$results/check.counts" || status=1

passed=0
failed=0
for f in "$results"/*.counts; do
  [ -f "$f" ] || continue
  read -r p q <"$f"
  passed=$((passed + p))
  failed=$((failed + q))
done
[ -f "$results/testthat.counts" ] || failed=$((failed + 1))
[ -f "$results/cpp.counts" ] || failed=$((failed + 1))
for part in stress fuzz check; do
  [ -f "$results/$part.counts" ] || failed=$((failed + 1))
done
rm -rf "$results"
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]
