// The frame every registered routine runs in: argument conversion, the body under
// a fault-catching region, and the hand-back of one R object. R conditions (the
// fault report's message and the R error) are signalled only here, after every
// C++ object of the call has been destroyed, so a jump out of the routine never
// skips a destructor or leaves an object registered.
#pragma once

#include <cstdint>
#include <string>

#include "host/args.hpp"
#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

// Where in the input a failure was found, counted from 0 as bytes_consumed
// counts: a byte of raw input (`data`), or a character of a text (`cid_str`).
// Some failures have no one place (a big number's digits stand for no byte).
struct InputPosition {
  enum class Unit : uint8_t { None, Byte, Character };
  Unit unit = Unit::None;
  uint64_t offset = 0;
};

// What a decoding body gives back: its R result, or its own failure text, which
// the frame reports as an internal fault of the routine. `where` says where in
// the input the failure was found; the report gives it a line of its own after
// the reason, and the R condition carries it as a number.
struct BodyResult {
  RHandle value;
  bool ok = true;
  std::string error;
  InputPosition where;
  const char* file = nullptr;
  int line = 0;

  BodyResult(RHandle v) : value(std::move(v)) {}  // NOLINT: a body returns its value
  static BodyResult failure(std::string message, const char* file, int line, InputPosition where = {}) {
    BodyResult r{RHandle()};
    r.ok = false;
    r.error = std::move(message);
    r.where = where;
    r.file = file;
    r.line = line;
    return r;
  }
};

#define QUARN_BODY_ERROR(msg) ::quarn::BodyResult::failure((msg), __FILE__, __LINE__)
#define QUARN_BODY_ERROR_AT(msg, where) ::quarn::BodyResult::failure((msg), __FILE__, __LINE__, (where))

using BytesBody = BodyResult (*)(ByteView);
using TextBody = BodyResult (*)(TextView);

// Each routine names its arguments as R knows them, for the argument error's
// condition. A failure reaches R as a condition of class libquarn_error (the
// body failed) or libquarn_argument_error (an argument did not convert), raised
// only once every C++ object of the call is gone; a body's failure is preceded
// by its fault report, a message condition of class libquarn_report.
SEXP call_bytes_routine(const char* r_name, const char* arg_name, SEXP data, BytesBody body);
SEXP call_text_routine(const char* r_name, const char* arg_name, SEXP text, TextBody body);
SEXP call_metadata_routine(const char* r_name, RHandle (*body)());
SEXP call_wrappers_routine(const char* r_name, const char* flag_name, SEXP use_symbols, const char* text_name,
                           SEXP package_name, RHandle (*body)(bool, TextView));

}  // namespace quarn
