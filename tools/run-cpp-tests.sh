#!/usr/bin/env bash
# Builds and runs the C++ tests of the R-free core; writes "passed failed".
# Usage: tools/run-cpp-tests.sh BUILD_DIR COUNTS_FILE [extra cmake args]
set -u
build=$1
mkdir -p "$(dirname "$build")"
counts=$2
shift 2
cmake -S tests/cpp -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$build.log" 2>&1 &&
  cmake --build "$build" -j 2 >>"$build.log" 2>&1 || { tail -40 "$build.log"; echo "0 1" >"$counts"; exit 1; }
out=$("$build/core_tests" 2>&1)
rc=$?
echo "$out" | grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\]' | tail -20
echo "$out" | grep -E '^\[  FAILED  \] [A-Za-z]' | sort -u
passed=$(echo "$out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' | tail -1)
failed=$(echo "$out" | sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' | tail -1)
echo "${passed:-0} ${failed:-0}" >"$counts"
[ "$rc" -eq 0 ] || { [ "${failed:-0}" -gt 0 ] || echo "0 1" >"$counts"; exit 1; }
