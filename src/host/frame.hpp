// The frame every registered routine runs in: argument conversion, the body under
// a fault-catching region, and the hand-back of one R object. R errors are raised
// only here, after every C++ object of the call has been destroyed, so a jump out
// of the routine never skips a destructor or leaves an object registered.
#pragma once

#include <string>
#include <string_view>

#include "host/args.hpp"
#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

// What a decoding body gives back: its R result, or its own failure text, which
// the frame reports as an internal fault of the routine. `where` says where in
// the input the failure was found (for example "at byte offset 4 of the input");
// the report gives it a line of its own after the reason.
struct BodyResult {
  RHandle value;
  bool ok = true;
  std::string error;
  std::string where;
  const char* file = nullptr;
  int line = 0;

  BodyResult(RHandle v) : value(std::move(v)) {}  // NOLINT: a body returns its value
  static BodyResult failure(std::string message, const char* file, int line, std::string where = {}) {
    BodyResult r{RHandle()};
    r.ok = false;
    r.error = std::move(message);
    r.where = std::move(where);
    r.file = file;
    r.line = line;
    return r;
  }
};

#define QUARN_BODY_ERROR(msg) ::quarn::BodyResult::failure((msg), __FILE__, __LINE__)
#define QUARN_BODY_ERROR_AT(msg, where) ::quarn::BodyResult::failure((msg), __FILE__, __LINE__, (where))

using BytesBody = BodyResult (*)(ByteView);
using TextBody = BodyResult (*)(TextView);

SEXP call_bytes_routine(const char* r_name, SEXP data, BytesBody body);
SEXP call_text_routine(const char* r_name, SEXP text, TextBody body);
SEXP call_metadata_routine(const char* r_name, RHandle (*body)());
SEXP call_wrappers_routine(const char* r_name, SEXP use_symbols, SEXP package_name,
                           RHandle (*body)(bool, TextView));

// Raise `message` as an R error, shown verbatim. Never returns.
[[noreturn]] void raise_r_error(std::string_view message);
// Raise "User function panicked: " + r_name. Never returns.
[[noreturn]] void report_fault(const char* r_name);

}  // namespace quarn
