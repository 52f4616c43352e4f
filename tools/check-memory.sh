#!/usr/bin/env bash
# CRAN's memory checks: the testthat suite against a build instrumented with gcc's
# AddressSanitizer and UndefinedBehaviorSanitizer (R itself is not instrumented, so
# its process gets the sanitizer runtimes preloaded), then once under valgrind
# against a plain -O2 -g build. Any sanitizer report fails the first check; a
# valgrind error record (invalid access, uninitialised value, definite leak) with a
# frame in libquarn.so fails the second, records that do not involve the library
# are listed but pass. Either check also fails when a test fails. Writes
# "passed failed" to COUNTS_FILE, one count per check.
# Usage: tools/check-memory.sh COUNTS_FILE
#   MEMCHECK_BUILD  work folder (default build/memcheck): libraries, logs, reports
#   MEMCHECK_STEPS  checks to run (default "sanitizers valgrind")
set -u
counts=${1:?usage: tools/check-memory.sh COUNTS_FILE}
case $counts in /*) ;; *) counts=$(pwd)/$counts ;; esac
cd "$(dirname "$0")/.."
. tools/deps.sh
echo "0 1" >"$counts"
ensure_memcheck_deps || { echo "memcheck: could not install g++ or valgrind" >&2; exit 1; }
work=${MEMCHECK_BUILD:-build/memcheck}
mkdir -p "$work" && work=$(cd "$work" && pwd)

cat >"$work/sanitize.mk" <<'EOF'
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
EOF
cat >"$work/plain.mk" <<'EOF'
CXX17FLAGS = -g -O2
EOF

# install_into MAKEVARS LIB [R CMD INSTALL args]: a fresh scratch-copy install.
install_into() {
  local mk=$1 lib=$2
  shift 2
  rm -rf "$lib"
  R_MAKEVARS_USER=$mk tools/install-copy.sh "$lib" "$@" ||
    { echo "memcheck: install into $lib failed (log: $lib.install.log)" >&2; return 1; }
}

# The suite under ASan+UBSan. The test load of the install is skipped: it would
# run without the preloaded runtimes.
sanitizers() {
  local lib=$work/asan-lib logs=$work/asan-reports out=$work/asan.log
  install_into "$work/sanitize.mk" "$lib" --no-test-load || return 1
  local asan ubsan
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
  [ -f "$asan" ] && [ -f "$ubsan" ] || { echo "memcheck: no ASan/UBSan runtime from g++" >&2; return 1; }
  rm -rf "$logs" && mkdir -p "$logs"
  LD_PRELOAD="$asan $ubsan" LIBQUARN_FLAT_CALLS=2000 LIBQUARN_PROPERTY_SCALE=0.25 \
    ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    Rscript tools/run-testthat.R "$lib" "$work/asan.counts" >"$out" 2>&1
  local rc=$?
  grep '^testthat:' "$out"
  # ASan writes its reports to the log files; UBSan, loaded from a library, ignores
  # log_path and writes to the standard error stream, so the output is searched too.
  local reports
  reports=$(find "$logs" -type f | sort)
  if [ -n "$reports" ] || grep -qE '==[0-9]+==ERROR: |: runtime error: ' "$out"; then
    for f in $reports; do echo "-- $f"; head -30 "$f"; done
    grep -E -A20 '==[0-9]+==ERROR: |: runtime error: ' "$out" | head -40
    echo "memcheck: sanitizer report (output: $out)" >&2
    return 1
  fi
  [ "$rc" -eq 0 ] || { tail -40 "$out"; echo "memcheck: suite failed under ASan+UBSan (exit $rc, output: $out)" >&2; return 1; }
  echo "ASan+UBSan: no report"
}

# Lists the error records of valgrind's XML output: the first few with a frame in
# libquarn.so or quarnreaders.so in full, the others one line each (kind, text, innermost frame).
# Fails when any record has a frame in either library.
valgrind_records() {
  awk '
    function text(s) {
      sub(/^[ \t]*<[a-z]+>/, "", s); sub(/<\/[a-z]+>[ \t]*$/, "", s)
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&apos;/, "\047", s); gsub(/&quot;/, "\"", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    /<error>/ { inerr = 1; ours = 0; kind = ""; what = ""; detail = ""; top = ""; next }
    !inerr { next }
    /<\/error>/ {
      inerr = 0; total++
      if (ours && ++mine <= 5) printf "%s: %s\n%s", kind, what, detail
      else if (!ours && ++others <= 10) printf "not in libquarn: %s: %s at %s\n", kind, what, top
      next
    }
    /<kind>/ { kind = text($0) }
    /<what>|<text>/ { if (what == "") what = text($0) }
    /<auxwhat>/ { detail = detail "  " text($0) "\n" }
    /<stack>/ { depth = 0 }
    /<frame>/ { fn = ""; obj = ""; file = ""; line = "" }
    /<fn>/ { fn = text($0) }
    /<obj>/ { obj = text($0); if (obj ~ /\/(libquarn|quarnreaders)\.so$/) ours = 1 }
    /<file>/ { file = text($0) }
    /<line>/ { line = text($0) }
    /<\/frame>/ {
      where = sprintf("%s (%s)", fn == "" ? "???" : fn, file == "" ? obj : file ":" line)
      if (top == "") top = where
      if (++depth <= 12) detail = detail "    " where "\n"
    }
    END {
      printf "valgrind: %d error records, %d with a frame in libquarn.so or quarnreaders.so\n", total, mine
      exit (mine > 0)
    }' "$1"
}

# The suite once under valgrind's memcheck.
valgrind_check() {
  local lib=$work/lib xml=$work/valgrind.xml out=$work/valgrind.log
  install_into "$work/plain.mk" "$lib" || return 1
  rm -f "$xml"
  LIBQUARN_FLAT_CALLS=1000 LIBQUARN_PROPERTY_SCALE=0.05 R -d "valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 --xml=yes --xml-file=$xml --log-file=$work/valgrind.txt" \
    --vanilla --no-echo -f tools/run-testthat.R --args "$lib" "$work/valgrind.counts" >"$out" 2>&1
  local rc=$?
  grep '^testthat:' "$out"
  grep -q '</valgrindoutput>' "$xml" 2>/dev/null ||
    { tail -20 "$out" "$work/valgrind.txt"; echo "memcheck: valgrind did not finish (output: $out)" >&2; return 1; }
  valgrind_records "$xml" || { echo "memcheck: valgrind errors in libquarn (records: $xml)" >&2; return 1; }
  [ "$rc" -eq 0 ] || { tail -40 "$out"; echo "memcheck: suite failed under valgrind (exit $rc, output: $out)" >&2; return 1; }
}

passed=0
failed=0
for step in ${MEMCHECK_STEPS:-sanitizers valgrind}; do
  echo "== Memory check: $step"
  start=$SECONDS
  case $step in
    sanitizers) sanitizers ;;
    valgrind) valgrind_check ;;
    *) echo "unknown step: $step" >&2; false ;;
  esac
  if [ $? -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  echo "$step: $((SECONDS - start))s"
done
echo "$passed $failed" >"$counts"
echo "check-memory: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
