# Shell functions shared by tools/fuzz-smoke.sh and tools/hardening-long.sh.
# Source from the repository root.

FUZZ_HARNESSES="cid_text dag_cbor dag_cbor_stream car dag_pb hash mst decompress r"

# fuzz_r embeds R, which finds its files through R_HOME.
if [ -z "${R_HOME:-}" ] && command -v R >/dev/null 2>&1; then
  R_HOME=$(R RHOME)
fi
export R_HOME

# Longest input per harness: enough to cross the 8192-byte read buffer and to reach
# the split big-number conversion, small enough to keep runs quick. FUZZ_MAX_LEN
# caps it for every harness (the harnesses move the buffer edge themselves, so short
# inputs still cross it).
fuzz_max_len() {
  local len
  case $1 in
    cid_text) len=3000 ;;
    car) len=65536 ;;
    dag_pb) len=8192 ;;
    hash) len=4096 ;;  # every input is hashed some hundred times
    mst) len=4096 ;;   # a byte picks a node's shape: small inputs make whole trees
    decompress) len=16384 ;;  # every input is also compressed and read back some five times
    r) len=8192 ;;  # a byte picks a block or a value's kind: small inputs make large archives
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

# fuzz_run BUILD HARNESS SECONDS [RUNS]: runs one harness on the kept corpus
# (fuzz/corpus/HARNESS, in the repository, so every run starts where the committed
# runs stopped), the seeds, and BUILD/corpus/HARNESS, where libFuzzer writes what
# it finds (the first folder given). Prints one summary line; fails on any finding,
# with the report and the input.
fuzz_run() {
  local build=$1 h=$2 seconds=$3 runs=${4:--1}
  local log="$build/logs/$h.log"
  mkdir -p "$build/corpus/$h" "fuzz/corpus/$h" "$build/seeds/$h" "$build/logs" "$build/artifacts"
  local start=$(date +%s)
  "$build/fuzz_$h" -max_total_time="$seconds" -runs="$runs" -max_len="$(fuzz_max_len "$h")" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$h-" \
    "$build/corpus/$h" "fuzz/corpus/$h" "$build/seeds/$h" >"$log" 2>&1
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

# fuzz_merge BUILD HARNESS FIXTURES: minimizes the kept corpus and what the runs
# in BUILD found into a fresh folder (libFuzzer -merge=1: the smallest set of
# inputs that keeps every feature), which then replaces fuzz/corpus/HARNESS.
# The seeds are not merged (make_seeds writes them on every run), and an input
# equal to a shared fixture file is dropped: the fixtures are not ours to copy.
# Commit fuzz/corpus afterwards to keep what the run found.
fuzz_merge() {
  local build=$1 h=$2 fixtures=$3 kept=fuzz/corpus/$2
  local new="$build/merged/$h" log="$build/logs/$h-merge.log"
  rm -rf "$new"
  mkdir -p "$new" "$kept" "$build/corpus/$h" "$build/logs"
  local before=$(ls "$kept" | wc -l)
  if ! "$build/fuzz_$h" -merge=1 -max_len="$(fuzz_max_len "$h")" -timeout=25 -rss_limit_mb=2048 \
         "$new" "$kept" "$build/corpus/$h" >"$log" 2>&1; then
    tail -20 "$log"
    echo "fuzz_$h: merge failed (log: $log)" >&2
    return 1
  fi
  if [ -d "$fixtures" ]; then
    # libFuzzer names corpus files by the SHA-1 of their bytes.
    find "$fixtures" -type f -exec sha1sum {} + | while read -r sum _; do
      rm -f "$new/$sum"
    done
  fi
  rm -rf "$kept"
  mv "$new" "$kept"
  echo "fuzz_$h: kept corpus $before -> $(ls "$kept" | wc -l) inputs, $(du -sk --apparent-size "$kept" | cut -f1) KiB"
}
