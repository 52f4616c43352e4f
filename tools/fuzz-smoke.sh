#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, ASan+UBSan) and runs each one for
# a short time, then the C++ tests of the core under ASan+UBSan. Writes
# "passed failed" to COUNTS_FILE: one count per harness, plus the C++ test counts.
# Usage: tools/fuzz-smoke.sh COUNTS_FILE
#   FUZZ_SECONDS    seconds per harness (default 60)
#   FUZZ_BUILD      build folder (default build/fuzz; the corpora grow there)
#   LIBQUARN_FIXTURES  the shared fixtures, read for seeds (default ../shared/fixtures)
set -u
cd "$(dirname "$0")/.."
counts=${1:?usage: tools/fuzz-smoke.sh COUNTS_FILE}
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build/fuzz}
fixtures=${LIBQUARN_FIXTURES:-../shared/fixtures}
. tools/deps.sh
. fuzz/fuzz.sh
echo "0 1" >"$counts"
ensure_fuzz_deps || { echo "fuzz: could not install clang" >&2; exit 1; }

echo "== Fuzz harnesses, ${seconds}s each"
fuzz_build "$build" || exit 1
fuzz_seed "$build" "$fixtures" || { echo "fuzz: seed builder failed" >&2; exit 1; }
passed=0
failed=0
for h in $FUZZ_HARNESSES; do
  if fuzz_run "$build" "$h" "$seconds"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

echo "== C++ tests of the core under ASan+UBSan"
cpp_counts="$build/cpp-sanitize.counts"
rm -f "$cpp_counts"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  tools/run-cpp-tests.sh "$build/cpp-sanitize" "$cpp_counts" -DQUARN_SANITIZE=ON
if [ -f "$cpp_counts" ]; then
  read -r p q <"$cpp_counts"
  passed=$((passed + p))
  failed=$((failed + q))
else
  failed=$((failed + 1))
fi
echo "$passed $failed" >"$counts"
echo "fuzz-smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
