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

  // A body of many arguments converts them itself (RoutineArgs); when one does
  // not convert, the failure is that argument's, not the body's.
  bool argument_failed = false;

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

// The arguments of a routine that takes several, converted by its body as it
// needs them. The first conversion that fails is kept for the frame, which
// raises it as the argument error of that argument; the body then returns
// fail(). .Call keeps every argument reachable until the routine returns.
class RoutineArgs {
 public:
  RoutineArgs(const SEXP* values, const char* const* names, size_t n)
      : values_(values), names_(names), n_(n) {}
  size_t size() const { return n_; }
  SEXP object(size_t i) const { return values_[i]; }
  bool bytes(size_t i, ByteView& out) { return keep(i, arg_bytes(values_[i], out)); }
  bool text(size_t i, TextView& out) { return keep(i, arg_text(values_[i], out)); }
  bool flag(size_t i, bool& out) { return keep(i, arg_flag(values_[i], out)); }
  bool number(size_t i, double& out) { return keep(i, arg_number(values_[i], out)); }
  bool strings(size_t i, SEXP& out) { return keep(i, arg_strings(values_[i], out)); }
  bool failed() const { return error_.failed(); }
  const ArgumentError& error() const { return error_; }
  const char* failed_name() const { return failed_name_; }
  BodyResult fail() const;

 private:
  bool keep(size_t i, ArgumentError e);
  const SEXP* values_;
  const char* const* names_;
  size_t n_;
  ArgumentError error_;
  const char* failed_name_ = nullptr;
};

using ArgsBody = BodyResult (*)(RoutineArgs&);

// How a module's failures reach R. Report: the fault report as a message
// condition, then the error "User function panicked: <name>" (the libquarn
// module). Plain: no report; the error's message is the reason itself, for
// modules whose callers are the package's own R code.
enum class FailureStyle : uint8_t { Report, Plain };

// Each routine names its arguments as R knows them, for the argument error's
// condition. A failure reaches R as a condition of class libquarn_error (the
// body failed) or libquarn_argument_error (an argument did not convert), raised
// only once every C++ object of the call is gone; a body's failure is preceded
// by its fault report, a message condition of class libquarn_report.
SEXP call_bytes_routine(const char* r_name, const char* arg_name, SEXP data, BytesBody body);
SEXP call_text_routine(const char* r_name, const char* arg_name, SEXP text, TextBody body);
SEXP call_args_routine(const char* r_name, FailureStyle style, const char* const* names, const SEXP* values,
                       size_t n, ArgsBody body);
SEXP call_metadata_routine(const char* r_name, RHandle (*body)());
SEXP call_wrappers_routine(const char* r_name, const char* flag_name, SEXP use_symbols, const char* text_name,
                           SEXP package_name, RHandle (*body)(bool, TextView));

}  // namespace quarn
