// Argument conversions: R objects to read-only native views, with fixed messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct TextView {
  const char* data = nullptr;
  size_t size = 0;
};

enum class ArgumentErrorKind : uint8_t {
  None = 0,
  NotNA,          // "Must not be NA."
  NonEmpty,       // "Expected non zero length"
  SingleElement,  // "Expected Scalar, got " + type name
  RawVector,      // "Expected Raw got " + type name
  Character,      // "Expected Strings got " + type name
  Logical,        // "Expected Logicals got " + type name
  Number,         // "Expected a number got " + type name
  Strings,        // "Expected a character vector got " + type name
};

struct ArgumentError {
  ArgumentErrorKind kind = ArgumentErrorKind::None;
  RHandle object;  // the offending argument
  bool failed() const { return kind != ArgumentErrorKind::None; }
  std::string message() const;
};

// The name R users know a type by, as used in the messages above.
const char* r_type_name(SEXP x);

ArgumentError arg_bytes(SEXP x, ByteView& out);
ArgumentError arg_text(SEXP x, TextView& out);
ArgumentError arg_flag(SEXP x, bool& out);
// One integer or double, not NA.
ArgumentError arg_number(SEXP x, double& out);
// A character vector of any length (NA elements allowed), as it is.
ArgumentError arg_strings(SEXP x, SEXP& out);

}  // namespace quarn
