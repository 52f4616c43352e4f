#include "host/values.hpp"

#include <algorithm>
#include <cstring>

#include "host/args.hpp"
#include "host/fault.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"

namespace quarn {

namespace {

// Registers an object that the last unwind region left on R's protect stack.
RHandle hold_protected(SEXP x) {
  try {
    RHandle handle(x);
    Rf_unprotect(1);
    return handle;
  } catch (...) {
    Rf_unprotect(1);
    throw;
  }
}

// Allocates inside an unwind region and registers the result; R's protect stack is
// only used for the moment between allocation and registration.
template <class Fill>
RHandle build(SEXPTYPE type, R_xlen_t length, Fill&& fill) {
  RAccessGuard guard;
  SEXP x = nullptr;
  unwind_protect([&] {
    x = Rf_protect(Rf_allocVector(type, length));
    fill(x);
  });
  return hold_protected(x);
}

}  // namespace

RHandle alloc_vector(SEXPTYPE type, R_xlen_t length) {
  return build(type, length, [](SEXP) {});
}

RHandle make_null() { return RHandle(); }

RHandle make_logical(bool b) {
  return build(LGLSXP, 1, [&](SEXP x) { LOGICAL(x)[0] = b ? 1 : 0; });
}

RHandle make_integer(int32_t v) {
  return build(INTSXP, 1, [&](SEXP x) { INTEGER(x)[0] = v; });
}

RHandle make_double(double v) {
  return build(REALSXP, 1, [&](SEXP x) { REAL(x)[0] = v; });
}

RHandle make_raw(const uint8_t* bytes, size_t n) {
  return build(RAWSXP, static_cast<R_xlen_t>(n), [&](SEXP x) {
    if (n != 0) std::memcpy(RAW(x), bytes, n);
  });
}

void check_char(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) QUARN_FAULT("text too long for an R string");
  if (!text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr) {
    QUARN_FAULT("text holds a NUL character, which an R string cannot");
  }
}

RHandle make_string(std::string_view text) {
  check_char(text);
  return build(STRSXP, 1, [&](SEXP x) { SET_STRING_ELT(x, 0, make_char(text)); });
}

RHandle make_strings(const std::string_view* texts, size_t n) {
  for (size_t i = 0; i < n; ++i) check_char(texts[i]);
  return build(STRSXP, static_cast<R_xlen_t>(n), [&](SEXP x) {
    for (size_t i = 0; i < n; ++i) SET_STRING_ELT(x, static_cast<R_xlen_t>(i), make_char(texts[i]));
  });
}

RHandle make_strings_at_ends(std::string_view texts, const size_t* ends, size_t n, const uint8_t* na) {
  size_t begin = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ends[i] < begin || ends[i] > texts.size()) QUARN_FAULT("text ends out of order");
    if (na == nullptr || !na[i]) check_char(texts.substr(begin, ends[i] - begin));
    begin = ends[i];
  }
  return build(STRSXP, static_cast<R_xlen_t>(n), [&](SEXP x) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      const R_xlen_t at = static_cast<R_xlen_t>(i);
      if (na != nullptr && na[i]) {
        SET_STRING_ELT(x, at, NA_STRING);
      } else {
        SET_STRING_ELT(x, at, make_char(texts.substr(from, ends[i] - from)));
      }
      from = ends[i];
    }
  });
}

RHandle make_list(RHandle* values, size_t n) {
  RHandle list = alloc_vector(VECSXP, static_cast<R_xlen_t>(n));
  RAccessGuard guard;
  SEXP x = list.get();
  for (size_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(x, static_cast<R_xlen_t>(i), values[i].get());
    values[i].reset();
  }
  return list;
}

// The two checks cannot fire for the vectors made here (a character vector of
// exactly n names for a list the caller made with n elements). They are kept so
// that a future caller passing a mismatched count gets a fault report rather
// than R's own error from Rf_setAttrib, which would name no function.
bool set_names(RHandle& x, const std::string_view* names, size_t n, std::string* error) {
  RHandle vec = make_strings(names, n);
  SEXP v = vec.get();
  if (!Rf_isVector(v) && !Rf_isList(v)) {
    *error = std::string("Expected Vector, got ") + r_type_name(v);
    return false;
  }
  if (Rf_xlength(v) != Rf_xlength(x.get())) {
    *error = "Length of names does not match vector. " + std::to_string(n) + " names";
    return false;
  }
  set_attribute(x, R_NamesSymbol, vec);
  return true;
}

RHandle make_named_list(RHandle* values, const std::string_view* names, size_t n) {
  RHandle list = make_list(values, n);
  std::string error;
  if (!set_names(list, names, n, &error)) QUARN_FAULT(error);
  return list;
}

void set_attribute(RHandle& x, SEXP name, const RHandle& value) {
  RAccessGuard guard;
  SEXP sym = name;
  SEXP obj = x.get(), val = value.get();
  try {
    unwind_protect([&] { Rf_setAttrib(obj, sym, val); });
  } catch (const RErrorJump&) {
    QUARN_FAULT("R has thrown an error.");
  }
}

RHandle make_data_frame(RHandle* columns, const std::string_view* names, size_t n, R_xlen_t rows) {
  RHandle frame = make_named_list(columns, names, n);
  if (rows > INT32_MAX) QUARN_FAULT("too many rows for a data frame");
  RHandle row_names = alloc_vector(INTSXP, 2);
  INTEGER(row_names.get())[0] = NA_INTEGER;
  INTEGER(row_names.get())[1] = -static_cast<int>(rows);
  RHandle cls = make_string("data.frame");
  set_attribute(frame, R_RowNamesSymbol, row_names);
  set_attribute(frame, R_ClassSymbol, cls);
  return frame;
}

}  // namespace quarn
