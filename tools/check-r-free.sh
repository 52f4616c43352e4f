#!/usr/bin/env bash
# The readers of src/bytes, src/cid, src/car, the hashes of src/hash, src/ipld (but for the r/ folders
# of src/ipld and src/car, the mapping to R objects) and src/atproto are plain C++ on bytes: the C++ tests and the fuzzers
# build them without R. Fails when one of them includes R's headers, host/ or
# the R mapping. Writes "passed failed" to $1 when given.
set -u
cd "$(dirname "$0")/.."
counts=${1:-/dev/null}
core=$(find src/bytes src/cid src/car src/hash src/ipld src/atproto \( -path src/ipld/r -o -path src/car/r \) -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
bad=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](R\.h|Rinternals\.h|Rdefines\.h|R_ext/|Rcpp|host/|ipld/r/|lib/)' $core)
if [ -n "$bad" ]; then
  echo "R-free core includes R, host/ or lib/:"
  echo "$bad"
  echo "0 1" >"$counts"
  exit 1
fi
echo "R-free core: $(echo "$core" | wc -l) files, none includes R, host/ or lib/"
echo "1 0" >"$counts"
