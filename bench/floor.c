/* A throwaway helper for the benchmarks, built by bench/run.R with
 * R CMD SHLIB into a temporary directory; not part of the package.
 *
 * bench_duplicate(x) returns R's own deep copy of x (Rf_duplicate): every
 * vector allocated at its final length and filled, every string element
 * shared. No decoder that builds the same objects can do less, so its time
 * is a floor a decoder is measured against, if a low one: it makes no string.
 *
 * bench_tape(x) and bench_build(tape) give the second floor, "construct".
 * bench_tape writes x, made of lists (names their only attribute), character,
 * integer, double, logical and raw vectors and NULL, into a flat pre-order
 * tape (a raw vector); bench_build makes the same object back from the tape
 * through R's API as a decoder makes it, with nothing left to parse: each
 * vector allocated once at its final length and stored in its parent right
 * away, each string made by Rf_mkCharLenCE. Unlike a deep copy it pays for
 * R's string cache, the largest single cost of building these objects.
 *
 * bench_call(f, x) returns f(x). It does nothing of its own; it gives
 * profilers one native function that brackets exactly one call (for example
 * valgrind --tool=callgrind --collect-atstart=no --toggle-collect=bench_call). */
#include <stdint.h>
#include <string.h>
#include <Rinternals.h>

SEXP bench_duplicate(SEXP x) { return Rf_duplicate(x); }

SEXP bench_call(SEXP f, SEXP x) {
  SEXP call = PROTECT(Rf_lang2(f, x));
  SEXP result = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return result;
}

/* The tape, in pre-order. Each object: one byte of kind, then (except for
 * NULL) its length as 8 bytes. Atomic vectors: their elements as they lie in
 * memory. Character vectors: each element as one byte of encoding, then (not
 * for NA) its byte count as 4 bytes and its bytes. Lists: for a named list
 * its names first, as a character vector's elements, then each element as an
 * object. Numbers are in this machine's byte order: a tape is read back by
 * the process next to the one that wrote it. */
enum { K_NULL, K_LIST, K_NAMED_LIST, K_CHARACTER, K_INTEGER, K_DOUBLE, K_LOGICAL, K_RAW };

/* A string's encoding byte is the cetype_t to make it with, or S_NA. ASCII
 * text is made as UTF-8, as a decoder makes every text: R marks it ASCII
 * either way. */
enum { S_NA = 255 };

typedef struct {
  unsigned char *at; /* NULL while the tape is only measured */
  R_xlen_t size;
} writer;

static void put(writer *w, const void *p, R_xlen_t n) {
  if (w->at) {
    memcpy(w->at, p, (size_t)n);
    w->at += n;
  }
  w->size += n;
}

static void put_byte(writer *w, unsigned char b) { put(w, &b, 1); }

static void put_head(writer *w, unsigned char kind, R_xlen_t n) {
  int64_t len = (int64_t)n;
  put_byte(w, kind);
  put(w, &len, sizeof len);
}

static int is_ascii(const char *s, int n) {
  for (int i = 0; i < n; ++i)
    if ((unsigned char)s[i] > 0x7f) return 0;
  return 1;
}

static void put_strings(writer *w, SEXP x) {
  R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP c = STRING_ELT(x, i);
    if (c == NA_STRING) {
      put_byte(w, S_NA);
      continue;
    }
    const char *s = CHAR(c);
    int32_t len = LENGTH(c);
    cetype_t ce = Rf_getCharCE(c);
    if (ce == CE_NATIVE && is_ascii(s, len)) ce = CE_UTF8;
    put_byte(w, (unsigned char)ce);
    put(w, &len, sizeof len);
    put(w, s, len);
  }
}

static void put_object(writer *w, SEXP x) {
  SEXP a = ATTRIB(x);
  if (TYPEOF(x) == VECSXP) {
    SEXP names = R_NilValue;
    if (a != R_NilValue) {
      if (TAG(a) != R_NamesSymbol || CDR(a) != R_NilValue)
        Rf_error("bench_tape: a list with attributes other than names");
      names = CAR(a);
      if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(x))
        Rf_error("bench_tape: names that are not one string per element");
    }
    put_head(w, names == R_NilValue ? K_LIST : K_NAMED_LIST, XLENGTH(x));
    if (names != R_NilValue) put_strings(w, names);
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) put_object(w, VECTOR_ELT(x, i));
    return;
  }
  if (a != R_NilValue) Rf_error("bench_tape: attributes on a vector of type %s", Rf_type2char(TYPEOF(x)));
  switch (TYPEOF(x)) {
    case NILSXP:
      put_byte(w, K_NULL);
      return;
    case STRSXP:
      put_head(w, K_CHARACTER, XLENGTH(x));
      put_strings(w, x);
      return;
    case INTSXP:
      put_head(w, K_INTEGER, XLENGTH(x));
      put(w, INTEGER(x), XLENGTH(x) * (R_xlen_t)sizeof(int));
      return;
    case REALSXP:
      put_head(w, K_DOUBLE, XLENGTH(x));
      put(w, REAL(x), XLENGTH(x) * (R_xlen_t)sizeof(double));
      return;
    case LGLSXP:
      put_head(w, K_LOGICAL, XLENGTH(x));
      put(w, LOGICAL(x), XLENGTH(x) * (R_xlen_t)sizeof(int));
      return;
    case RAWSXP:
      put_head(w, K_RAW, XLENGTH(x));
      put(w, RAW(x), XLENGTH(x));
      return;
    default:
      Rf_error("bench_tape: cannot tape a %s", Rf_type2char(TYPEOF(x)));
  }
}

SEXP bench_tape(SEXP x) {
  writer w = {NULL, 0};
  put_object(&w, x); /* measures */
  SEXP tape = PROTECT(Rf_allocVector(RAWSXP, w.size));
  w.at = RAW(tape);
  w.size = 0;
  put_object(&w, x);
  UNPROTECT(1);
  return tape;
}

/* Reading the tape back. Every read is bounds-checked, as a decoder checks
 * its input; the checks are a compare each, next to an allocation each. */
typedef struct {
  const unsigned char *at, *end;
} reader;

static const unsigned char *take(reader *r, R_xlen_t n) {
  if (r->end - r->at < n) Rf_error("bench_build: the tape ends early");
  const unsigned char *p = r->at;
  r->at += n;
  return p;
}

static R_xlen_t take_length(reader *r) {
  int64_t len;
  memcpy(&len, take(r, sizeof len), sizeof len);
  if (len < 0 || len > R_XLEN_T_MAX) Rf_error("bench_build: a bad length on the tape");
  return (R_xlen_t)len;
}

static void fill_strings(reader *r, SEXP x) {
  R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    unsigned char ce = *take(r, 1);
    if (ce == S_NA) {
      SET_STRING_ELT(x, i, NA_STRING);
      continue;
    }
    if (ce > CE_BYTES) Rf_error("bench_build: a bad encoding on the tape");
    int32_t len;
    memcpy(&len, take(r, sizeof len), sizeof len);
    if (len < 0) Rf_error("bench_build: a bad length on the tape");
    SET_STRING_ELT(x, i, Rf_mkCharLenCE((const char *)take(r, len), len, (cetype_t)ce));
  }
}

/* Allocates the next object at its final length; its contents are left for
 * fill(). Allocation is all it does, so nothing allocates between this and
 * the store that protects the new object. */
static SEXP allocate(reader *r, int *kind) {
  static const SEXPTYPE types[] = {NILSXP, VECSXP, VECSXP, STRSXP, INTSXP, REALSXP, LGLSXP, RAWSXP};
  *kind = *take(r, 1);
  if (*kind == K_NULL) return R_NilValue;
  if (*kind > K_RAW) Rf_error("bench_build: a bad kind on the tape");
  return Rf_allocVector(types[*kind], take_length(r));
}

static void fill(reader *r, SEXP x, int kind) {
  R_xlen_t n = Rf_xlength(x);
  switch (kind) {
    case K_NULL:
      return;
    case K_NAMED_LIST: {
      /* Attached while still blank, so the list protects the names as they
       * are made. */
      SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
      Rf_setAttrib(x, R_NamesSymbol, names);
      UNPROTECT(1);
      fill_strings(r, names);
    }
    /* fall through */
    case K_LIST:
      for (R_xlen_t i = 0; i < n; ++i) {
        int k;
        SEXP child = allocate(r, &k);
        if (child == R_NilValue) continue; /* a new list holds NULL already */
        SET_VECTOR_ELT(x, i, child);
        fill(r, child, k);
      }
      return;
    case K_CHARACTER:
      fill_strings(r, x);
      return;
    case K_INTEGER:
      memcpy(INTEGER(x), take(r, n * (R_xlen_t)sizeof(int)), (size_t)n * sizeof(int));
      return;
    case K_DOUBLE:
      memcpy(REAL(x), take(r, n * (R_xlen_t)sizeof(double)), (size_t)n * sizeof(double));
      return;
    case K_LOGICAL:
      memcpy(LOGICAL(x), take(r, n * (R_xlen_t)sizeof(int)), (size_t)n * sizeof(int));
      return;
    case K_RAW:
      memcpy(RAW(x), take(r, n), (size_t)n);
      return;
  }
}

SEXP bench_build(SEXP tape) {
  if (TYPEOF(tape) != RAWSXP) Rf_error("bench_build: the tape is a raw vector");
  reader r = {RAW(tape), RAW(tape) + XLENGTH(tape)};
  int kind;
  SEXP x = PROTECT(allocate(&r, &kind));
  fill(&r, x, kind);
  if (r.at != r.end) Rf_error("bench_build: bytes after the object on the tape");
  UNPROTECT(1);
  return x;
}
