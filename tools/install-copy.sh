#!/usr/bin/env bash
# Installs a scratch copy of the working tree (tracked and untracked files that
# git does not ignore) into the library LIB, so that no object file lands in
# src/ and several builds can run side by side. Extra arguments go to
# R CMD INSTALL; R_MAKEVARS_USER and the like are honoured as usual.
# Usage: tools/install-copy.sh LIB [R CMD INSTALL args]   (log: LIB.install.log)
set -u
cd "$(dirname "$0")/.."
lib=${1:?usage: tools/install-copy.sh LIB [args]}
shift
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/libquarn"
git ls-files -co --exclude-standard | while read -r f; do [ -e "$f" ] && echo "$f"; done | tar -cf - -T - | tar -xf - -C "$copy/libquarn"
if ! R CMD INSTALL --no-multiarch --library="$lib" "$@" "$copy/libquarn" >"$lib.install.log" 2>&1; then
  tail -40 "$lib.install.log"
  exit 1
fi
