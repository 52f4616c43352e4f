#!/usr/bin/env bash
# The long hardening runs, one step at a time (2 cores: never two fuzzers at once):
#   fuzz       each harness of fuzz/ (or those in FUZZ_LONG_HARNESSES) up to
#              FUZZ_RUNS executions (default 10^7), at most FUZZ_LONG_SECONDS each
#              (default 3600; FUZZ_LONG_SECONDS_<harness>, e.g. FUZZ_LONG_SECONDS_car,
#              sets one harness's time), inputs up to FUZZ_MAX_LEN bytes (default
#              8192; the smoke runs use 32-64 KiB). Each run starts from the kept
#              corpus in fuzz/corpus/<harness> and merges what it found back into
#              it (minimized); commit fuzz/corpus to keep it.
#   stress     tests/stress/stress.R at full size (STRESS_ITERATIONS, default 200000;
#              100000 failing calls for the memory check)
#   valgrind   the stress script under valgrind (VALGRIND_ITERATIONS, default 2000):
#              no invalid access, no definite leak
#   gctorture  the stress script's gctorture set (GCTORTURE_CALLS extra mutated calls, default 40)
# Usage: tools/hardening-long.sh [STEP ...]   (default: all four). Ends with "N passed, N failed".
#   FUZZ_BUILD (default build/fuzz), HARDENING_BUILD (default build/hardening),
#   LIBQUARN_FIXTURES (default ../shared/fixtures)
set -u
cd "$(dirname "$0")/.."
. tools/deps.sh
. fuzz/fuzz.sh
ensure_fuzz_deps || exit 1
steps=${*:-fuzz stress valgrind gctorture}
build=${FUZZ_BUILD:-build/fuzz}
work=${HARDENING_BUILD:-build/hardening}
fixtures=${LIBQUARN_FIXTURES:-../shared/fixtures}
mkdir -p "$work"
passed=0
failed=0
tally() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }

# The package goes into a private library from a scratch copy of the tree,
# once per run, so it always matches the working tree.
install_package() {
  [ -n "${installed:-}" ] && return 0
  rm -rf "$work/lib"
  tools/install-copy.sh "$work/lib" || return 1
  installed=1
}
with_package() { install_package && "$@"; }

stress() { Rscript tests/stress/stress.R --lib="$work/lib" "$@"; }

valgrind_stress() {
  local log="$work/valgrind.log"
  R -d "valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 --log-file=$log" \
    --vanilla --slave -f tests/stress/stress.R --args --lib="$work/lib" \
    --iterations="${VALGRIND_ITERATIONS:-2000}" --flat-calls=5000 || return 1
  grep -E 'ERROR SUMMARY|definitely lost' "$log"
  grep -q 'ERROR SUMMARY: 0 errors' "$log" || { grep -E -A25 'Invalid|uninitialised|definitely lost in' "$log" | head -80; return 1; }
}

for step in $steps; do
  echo "== $step"
  case $step in
    fuzz)
      fuzz_build "$build" && fuzz_seed "$build" "$fixtures" || { failed=$((failed + 1)); continue; }
      for h in ${FUZZ_LONG_HARNESSES:-$FUZZ_HARNESSES}; do
        seconds_var=FUZZ_LONG_SECONDS_$h
        FUZZ_MAX_LEN=${FUZZ_MAX_LEN:-8192} \
          tally fuzz_run "$build" "$h" "${!seconds_var:-${FUZZ_LONG_SECONDS:-3600}}" "${FUZZ_RUNS:-10000000}"
        # Whatever the run found (a finding stops it early) joins the kept corpus.
        tally fuzz_merge "$build" "$h" "$fixtures"
      done ;;
    stress) tally with_package stress --iterations="${STRESS_ITERATIONS:-200000}" --flat-calls=100000 ;;
    valgrind) tally with_package valgrind_stress ;;
    gctorture) tally with_package stress --iterations=0 --flat-calls=0 --gctorture="${GCTORTURE_CALLS:-40}" ;;
    *) echo "unknown step: $step" >&2; failed=$((failed + 1)) ;;
  esac
done
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
