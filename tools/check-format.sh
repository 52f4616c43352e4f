#!/usr/bin/env bash
# Checks that the C++ of src/, tests/cpp and fuzz/ is formatted as .clang-format
# says (clang-format --dry-run -Werror). With --fix, formats it in place.
# Writes "passed failed" to COUNTS_FILE when given.
# Usage: tools/check-format.sh [--fix] [COUNTS_FILE]
set -u
cd "$(dirname "$0")/.."
. tools/deps.sh
fix=0
[ "${1:-}" = "--fix" ] && { fix=1; shift; }
counts=${1:-/dev/null}
apt_install clang-format || { echo "0 1" >"$counts"; exit 1; }
files=$(git ls-files -co --exclude-standard 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' \
  'fuzz/*.cpp' 'fuzz/*.hpp' | while read -r f; do [ -e "$f" ] && echo "$f"; done)
if [ "$fix" -eq 1 ]; then
  clang-format -i $files
  exit 0
fi
if clang-format --dry-run -Werror $files 2>"${TMPDIR:-/tmp}/format.$$"; then
  echo "format: $(echo "$files" | wc -l) files as .clang-format says"
  echo "1 0" >"$counts"
  rm -f "${TMPDIR:-/tmp}/format.$$"
else
  head -30 "${TMPDIR:-/tmp}/format.$$"
  rm -f "${TMPDIR:-/tmp}/format.$$"
  echo "format: files differ from .clang-format; run tools/check-format.sh --fix"
  echo "0 1" >"$counts"
  exit 1
fi
