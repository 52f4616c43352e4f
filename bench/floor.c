/* A throwaway helper for the benchmarks, built by bench/run.R with
 * R CMD SHLIB into a temporary directory; not part of the package.
 *
 * bench_duplicate(x) returns R's own deep copy of x (Rf_duplicate): every
 * vector allocated at its final length and filled, every string element
 * shared. No decoder that builds the same objects can do less, so its time
 * is the floor a decoder is measured against.
 *
 * bench_call(f, x) returns f(x). It does nothing of its own; it gives
 * profilers one native function that brackets exactly one call (for example
 * valgrind --tool=callgrind --collect-atstart=no --toggle-collect=bench_call). */
#include <Rinternals.h>

SEXP bench_duplicate(SEXP x) { return Rf_duplicate(x); }

SEXP bench_call(SEXP f, SEXP x) {
  SEXP call = PROTECT(Rf_lang2(f, x));
  SEXP result = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return result;
}
