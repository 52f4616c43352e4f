/*
 * Checks R arguments and turns them into plain C++ values, reporting a bad one as an ArgumentError
 * instead of raising an R error. Each conversion writes `out` only on success, so a caller must
 * test failed() before using it. Byte and text views, and the vector from arg_strings, borrow R's
 * memory, so the R object must stay reachable while they are used. The order of checks in a
 * conversion decides which message a doubly wrong argument gets.
 */
#include "host/args.hpp"

namespace quarn {

const char* r_type_name(SEXP x) {
  static const char* const kNames[] = {
      "Null",     "Symbol",      "Pairlist", "Function", "Environment", "Promise", "Language",
      "Special",  "Builtin",     "Rstr",     "Logicals", "Unknown",     "Unknown", "Integers",
      "Doubles",  "Complexes",   "Strings",  "Dot",      "Any",         "List",    "Expressions",
      "Bytecode", "ExternalPtr", "WeakRef",  "Raw",      "S4"};
  unsigned type = static_cast<unsigned>(TYPEOF(x));
  // R's type codes index the table directly, with 11 and 12 as gaps; a code past S4 (25) falls
  // back to "Unknown".
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Unknown";
}

std::string ArgumentError::message() const {
  std::string type = r_type_name(object.get());
  switch (kind) {
    case ArgumentErrorKind::None: return "";
    case ArgumentErrorKind::NotNA: return "Must not be NA.";
    case ArgumentErrorKind::NonEmpty: return "Expected non zero length";
    case ArgumentErrorKind::SingleElement: return "Expected Scalar, got " + type;
    case ArgumentErrorKind::RawVector: return "Expected Raw got " + type;
    case ArgumentErrorKind::Character: return "Expected Strings got " + type;
    case ArgumentErrorKind::Logical: return "Expected Logicals got " + type;
    case ArgumentErrorKind::Number: return "Expected a number got " + type;
    case ArgumentErrorKind::Strings: return "Expected a character vector got " + type;
  }
  return "";
}

namespace {

ArgumentError fail(ArgumentErrorKind kind, SEXP x) { return ArgumentError{kind, RHandle(x)}; }

bool is_na(SEXP x) {
  // A CHARSXP is compared before the length test because its length counts bytes, and the NA
  // string has two. Other vectors count as NA only at length one, so c(NA, NA) passes here and
  // fails later on length or type.
  if (TYPEOF(x) == CHARSXP) return x == R_NaString;
  if (Rf_xlength(x) != 1) return false;
  switch (TYPEOF(x)) {
    case STRSXP: return STRING_ELT(x, 0) == R_NaString;
    case LGLSXP: return LOGICAL(x)[0] == R_NaInt;
    case INTSXP: return INTEGER(x)[0] == R_NaInt;
    case REALSXP: return R_IsNA(REAL(x)[0]);
    case CPLXSXP: return R_IsNA(COMPLEX(x)[0].r);
    default: return false;
  }
}

}  // namespace

ArgumentError arg_bytes(SEXP x, ByteView& out) {
  if (TYPEOF(x) != RAWSXP) return fail(ArgumentErrorKind::RawVector, x);
  R_xlen_t n = Rf_xlength(x);
  out = n == 0 ? ByteView{} : ByteView{RAW(x), static_cast<size_t>(n)};
  return {};
}

ArgumentError arg_text(SEXP x, TextView& out) {
  // Testing NA before the type means a logical NA gets "Must not be NA." rather than a type
  // message. Length also precedes type: 1:2 reports a scalar error, 1L a type error.
  if (is_na(x)) return fail(ArgumentErrorKind::NotNA, x);
  SEXP chars = x;
  if (TYPEOF(x) != CHARSXP) {
    R_xlen_t n = Rf_xlength(x);
    if (n == 0) return fail(ArgumentErrorKind::NonEmpty, x);
    if (n > 1) return fail(ArgumentErrorKind::SingleElement, x);
    if (TYPEOF(x) == STRSXP) {
      chars = STRING_ELT(x, 0);
    } else if (TYPEOF(x) == SYMSXP) {
      chars = PRINTNAME(x);
    } else {
      return fail(ArgumentErrorKind::Character, x);
    }
  }
  out = chars == R_BlankString ? TextView{"", 0}
                               : TextView{R_CHAR(chars), static_cast<size_t>(Rf_xlength(chars))};
  return {};
}

ArgumentError arg_flag(SEXP x, bool& out) {
  if (is_na(x)) return fail(ArgumentErrorKind::NotNA, x);
  // Here type comes before length, so integer(0) is reported as not logical, while logical(0) is
  // reported as empty.
  if (TYPEOF(x) != LGLSXP) return fail(ArgumentErrorKind::Logical, x);
  R_xlen_t n = Rf_xlength(x);
  if (n == 0) return fail(ArgumentErrorKind::NonEmpty, x);
  if (n > 1) return fail(ArgumentErrorKind::SingleElement, x);
  out = LOGICAL(x)[0] != 0;
  return {};
}

ArgumentError arg_number(SEXP x, double& out) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) return fail(ArgumentErrorKind::Number, x);
  R_xlen_t n = Rf_xlength(x);
  if (n == 0) return fail(ArgumentErrorKind::NonEmpty, x);
  if (n > 1) return fail(ArgumentErrorKind::SingleElement, x);
  // ISNAN is true for NaN as well as NA, so both are refused, unlike in is_na, which lets NaN
  // through; infinities pass. Integer NA must be caught before the cast, which would turn it into
  // -2147483648.
  if (TYPEOF(x) == INTSXP ? INTEGER(x)[0] == R_NaInt : ISNAN(REAL(x)[0]))
    return fail(ArgumentErrorKind::NotNA, x);
  out = TYPEOF(x) == REALSXP ? REAL(x)[0] : static_cast<double>(INTEGER(x)[0]);
  return {};
}

ArgumentError arg_strings(SEXP x, SEXP& out) {
  if (TYPEOF(x) != STRSXP) return fail(ArgumentErrorKind::Strings, x);
  out = x;
  return {};
}

}  // namespace quarn
