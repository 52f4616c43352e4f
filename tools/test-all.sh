#!/usr/bin/env bash
# Runs every test of libquarn: installs what is missing, builds and installs the
# package into a private library (.lib), runs the testthat suite, the C++ tests
# of the R-free core, the Windows and macOS stand-in builds, the R tests under
# ASan+UBSan and under valgrind, the stress script, a short fuzz and sanitizer
# smoke and R CMD check --as-cran, and ends with one line "N passed, N failed".
# Every build treats compiler warnings as errors.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/deps.sh
ensure_test_deps

results=$(mktemp -d)
status=0

# Every build of the test command treats a compiler warning as an error.
warnings="-Wall -Wextra -pedantic -Werror"
printf 'CXX17FLAGS += %s\n' "$warnings" >"$results/Makevars"

echo "== Installing libquarn into .lib (g++, warnings are errors)"
rm -rf .lib
if ! R_MAKEVARS_USER="$results/Makevars" tools/install-copy.sh .lib; then
  echo "0 passed, 1 failed"
  exit 1
fi

echo "== testthat"
Rscript tools/run-testthat.R "$root/.lib" "$results/testthat.counts" || status=1

echo "== The R-free core includes no R, and the C++ is formatted as .clang-format says"
tools/check-r-free.sh "$results/rfree.counts" || status=1
tools/check-format.sh "$results/format.counts" || status=1

echo "== C++ tests of the core"
tools/run-cpp-tests.sh "$root/build/cpp" "$results/cpp.counts" -DCMAKE_CXX_FLAGS="$warnings" || status=1

echo "== Other platforms: Windows cross-build, clang with libc++ behind an Apple-like linker"
tools/check-platforms.sh "$results/platforms.counts" || status=1

echo "== CRAN's memory checks: the R tests under ASan+UBSan and under valgrind"
tools/check-memory.sh "$results/memory.counts" || status=1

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
for part in rfree format platforms memory stress fuzz check; do
  [ -f "$results/$part.counts" ] || failed=$((failed + 1))
done
rm -rf "$results"
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]
