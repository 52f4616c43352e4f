#!/usr/bin/env bash
# Line coverage of the library by the fuzz corpora: builds the harnesses with
# clang source-based coverage (fuzz/, -DFUZZ_COVERAGE=ON), replays what a run
# starts from (the kept corpus in fuzz/corpus/<harness> and the seeds) once
# with -runs=0, and prints the line coverage of each source file and of each
# folder of src/, over all harnesses together.
# Usage: tools/fuzz-coverage.sh [HARNESS ...]   (default: all)
#   FUZZ_COVERAGE_BUILD (default build/fuzz-cov), LIBQUARN_FIXTURES (default ../shared/fixtures)
set -u
cd "$(dirname "$0")/.."
. tools/deps.sh
. fuzz/fuzz.sh
ensure_fuzz_deps || exit 1
build=${FUZZ_COVERAGE_BUILD:-build/fuzz-cov}
fixtures=${LIBQUARN_FIXTURES:-../shared/fixtures}
harnesses=${*:-$FUZZ_HARNESSES}
mkdir -p "$build"
{ cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ_COVERAGE=ON &&
  cmake --build "$build" -j 2; } >"$build/build.log" 2>&1 || { tail -30 "$build/build.log"; exit 1; }
fuzz_seed "$build" "$fixtures" || exit 1
rm -f "$build"/*.profraw
objects=()
for h in $harnesses; do
  mkdir -p "fuzz/corpus/$h"
  LLVM_PROFILE_FILE="$build/$h.profraw" "$build/fuzz_$h" -runs=0 -max_len="$(fuzz_max_len "$h")" \
    -rss_limit_mb=4096 "fuzz/corpus/$h" "$build/seeds/$h" >"$build/$h.replay.log" 2>&1 ||
    { tail -20 "$build/$h.replay.log"; exit 1; }
  objects+=(-object "$build/fuzz_$h")
done
llvm-profdata merge -sparse "$build"/*.profraw -o "$build/all.profdata" || exit 1
# One line per file of src/ (llvm-cov names them from src/ on): covered and
# total lines; then the sums per folder.
llvm-cov report -instr-profile="$build/all.profdata" "${objects[@]:1}" "$(pwd)/src" 2>/dev/null |
  awk '
    NF >= 13 && $1 ~ /\.(cpp|hpp)$/ {
      lines = $8; missed = $9
      printf "%-34s %5d/%-5d %6.1f%%\n", $1, lines - missed, lines, lines ? 100 * (lines - missed) / lines : 100
      dir = $1; if (!sub(/\/[^\/]*$/, "", dir)) dir = "."
      total[dir] += lines; hit[dir] += lines - missed
    }
    END {
      for (d in total) printf "folder %-27s %5d/%-5d %6.1f%%\n", d, hit[d], total[d], 100 * hit[d] / total[d] | "sort"
    }'
