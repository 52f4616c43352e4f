# Shell functions shared by tools/fuzz-smoke.sh and tools/hardening-long.sh.
# Source from the repository root.

FUZZ_HARNESSES="cid_text dag_cbor dag_cbor_stream car"

# Longest input per harness: enough to cross the 8192-byte read buffer and to reach
# the split big-number conversion, small enough to keep runs quick. FUZZ_MAX_LEN
# caps it for every harness (the harnesses move the buffer edge themselves, so short
# inputs still cross it).
fuzz_max_len() {
  local len
  case $1 in
    cid_text) len=3000 ;;
    car) len=65536 ;;
    *) len=32768 ;;
  esac
  [ -n "${FUZZ_MAX_LEN:-}" ] && [ "$FUZZ_MAX_LEN" -lt "$len" ] && len=$FUZZ_MAX_LEN
  echo "$len"
}

# fuzz_build BUILD: configures and builds the harnesses and the seed builder with clang.
fuzz_build() {
  local build=$1
  mkdir -p "$build"
  if ! { cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic -Werror" &&
         cmake --build "$build" -j 2; } >"$build/build.log" 2>&1; then
    tail -40 "$build/build.log"
    echo "fuzz: build failed (log: $build/build.log)" >&2
    return 1
  fi
}

# fuzz_seed BUILD FIXTURES: writes fresh seed corpora into BUILD/seeds.
fuzz_seed() {
  rm -rf "$1/seeds"
  "$1/make_seeds" "$1/seeds" "$2"
}

# fuzz_run BUILD HARNESS SECONDS [RUNS]: runs one harness on its corpus (kept in
# BUILD/corpus, so later runs start where earlier ones stopped) and the seeds.
# Prints one summary line; fails on any finding, with the report and the input.
fuzz_run() {
  local build=$1 h=$2 seconds=$3 runs=${4:--1}
  local log="$build/logs/$h.log"
  mkdir -p "$build/corpus/$h" "$build/logs" "$build/artifacts"
  local start=$(date +%s)
  "$build/fuzz_$h" -max_total_time="$seconds" -runs="$runs" -max_len="$(fuzz_max_len "$h")" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$h-" \
    "$build/corpus/$h" "$build/seeds/$h" >"$log" 2>&1
  local rc=$? took=$(($(date +%s) - start))
  local execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  local cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [^ ]*' "$log" | tail -1)
  echo "fuzz_$h: ${execs:-?} execs in ${took}s, $cov"
  if [ "$rc" -ne 0 ] || ! grep -q '^#[0-9]*[[:space:]]*DONE' "$log"; then
    grep -E -A30 '^==[0-9]+==ERROR|check failed|runtime error|SUMMARY|Test unit written' "$log" | head -60
    echo "fuzz_$h: FAILED (exit $rc, log: $log)" >&2
    return 1
  fi
}
