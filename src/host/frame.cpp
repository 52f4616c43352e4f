#include "host/frame.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <string_view>

#include "host/fault.hpp"
#include "host/unwind.hpp"

namespace quarn {

namespace {

// The last failure, as its R conditions will carry it. It lives until the next
// failure replaces it: the conditions are made from it at the routine boundary,
// where R's jumps go over the frame, so the frame owns nothing that a jump would
// leak. The strings keep their capacity from one failure to the next, so a
// report usually needs no new memory.
struct Failure {
  enum class Kind { Decoding, Argument };
  Kind kind = Kind::Decoding;
  std::string message;  // an argument error: the R error message
  // A decoding failure: the fault report, every line ending in a newline, with
  // the reason inside it at [reason_begin, reason_begin + reason_size). Empty
  // when memory was too short to make it; the report was written out then.
  std::string report;
  size_t reason_begin = 0;
  size_t reason_size = 0;
  InputPosition where;             // a decoding failure: the report's position line
  const char* argument = nullptr;  // an argument error: the argument's name
};

Failure& failure_slot() {
  static Failure slot;
  return slot;
}

enum class Exit { Value, ArgumentError, Fault, RError };

// Keeps the fault report, its reason and its position for the boundary, which
// signals the report as a message and then the error. Called from the handlers
// of `guarded`, so nothing may escape, and `reason` is a view so that a literal
// costs no memory. Should the report not fit in memory, it is written straight
// to the console, as the boundary's message would have been by default, and
// the error's reason is left empty.
Exit fault(const char* r_name, std::string_view reason, const char* file, int line,
           InputPosition where = {}) noexcept {
  Failure& slot = failure_slot();
  slot.kind = Failure::Kind::Decoding;
  slot.where = where;
  slot.argument = nullptr;
  const char* source = file ? file : "?";
  char place[24];
  std::snprintf(place, sizeof place, ":%d:\n", line);
  char position[64] = "";
  const auto offset = static_cast<unsigned long long>(where.offset);
  switch (where.unit) {
    case InputPosition::Unit::None: break;
    case InputPosition::Unit::Byte:
      std::snprintf(position, sizeof position, "at byte offset %llu of the input\n", offset);
      break;
    case InputPosition::Unit::Character:
      std::snprintf(position, sizeof position, "at character offset %llu of the text\n", offset);
      break;
  }
  std::string& report = slot.report;
  try {
    report.clear();
    report.append("libquarn: ").append(r_name).append(" failed at ").append(source).append(place);
    slot.reason_begin = report.size();
    slot.reason_size = reason.size();
    report.append(reason).append("\n").append(position);
  } catch (...) {
    report.clear();
    slot.reason_begin = slot.reason_size = 0;
    const int shown = static_cast<int>(std::min<size_t>(reason.size(), INT_MAX));
    REprintf("libquarn: %s failed at %s%s%.*s\n%s", r_name, source, place, shown, reason.data(), position);
  }
  return Exit::Fault;
}

Exit argument_error(const char* name, const ArgumentError& error) {
  Failure& slot = failure_slot();
  slot.kind = Failure::Kind::Argument;
  slot.message = error.message();
  slot.where = {};
  slot.argument = name;
  return Exit::ArgumentError;
}

// Runs `attempt` and turns every way out of it into an Exit; all C++ objects of the
// call live inside `attempt` and are gone once this returns.
template <class Attempt>
Exit guarded(const char* r_name, Attempt&& attempt) noexcept {
  try {
    return attempt();
  } catch (const InternalFault& f) {
    return fault(r_name, f.message, f.file, f.line);
  } catch (const RErrorJump&) {
    return Exit::RError;
  } catch (const std::bad_alloc&) {
    return fault(r_name, "memory exhausted", __FILE__, __LINE__);
  } catch (const std::exception& e) {
    return fault(r_name, e.what(), __FILE__, __LINE__);
  } catch (...) {
    return fault(r_name, "unknown fault", __FILE__, __LINE__);
  }
}

// The code below runs at the routine boundary, after `guarded` has returned:
// only R objects live there, kept on R's protect stack, which R's jump resets.
// It takes no RAccessGuard, an object that the jump would skip; the boundary
// runs on R's own thread, as every routine does.

// The call R's own error would name: that of the innermost closure being
// evaluated (decode_car(raw(0)) for the exported functions, whose closures make
// the .Call). A closure made here, `function() sys.call(-1L)`, asks for the
// call one function frame below its own; the .Call in between has none.
SEXP current_call() {
  SEXP which = Rf_protect(Rf_ScalarInteger(-1));
  SEXP body = Rf_protect(Rf_lang2(Rf_install("sys.call"), which));
  SEXP maker = Rf_protect(Rf_lang3(Rf_install("function"), R_NilValue, body));
  SEXP probe = Rf_protect(Rf_eval(maker, R_BaseNamespace));
  SEXP probe_call = Rf_protect(Rf_lang1(probe));
  SEXP call = Rf_eval(probe_call, R_BaseNamespace);
  Rf_unprotect(5);
  return call;
}

SEXP make_text(const char* text, size_t size) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(out, 0, Rf_mkCharLenCE(text, static_cast<int>(size), CE_UTF8));
  Rf_unprotect(1);
  return out;
}

SEXP make_text(std::string_view text) { return make_text(text.data(), text.size()); }

SEXP make_names(const char* const* texts, int n) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, Rf_mkChar(texts[i]));
  Rf_unprotect(1);
  return out;
}

// The classes of the two conditions a decoding failure signals, and of the
// argument error: c(<class>, "error" or "message", "condition"), as stop(),
// message() and their handlers expect.
const char* const kErrorClasses[] = {"libquarn_error", "error", "condition"};
const char* const kReportClasses[] = {"libquarn_report", "message", "condition"};
const char* const kArgumentClasses[] = {"libquarn_argument_error", "error", "condition"};

// A condition for the failure in the slot: a list of its fields, of class
// `classes`. The error and the report of a decoding failure differ only in
// their message and class.
SEXP make_condition(const Failure& failure, std::string_view message, const char* r_name, SEXP call,
                    const char* const (&classes)[3]) {
  const bool decoding = failure.kind == Failure::Kind::Decoding;
  const char* const decoding_fields[] = {"message", "call",   "function_name",
                                         "reason",  "offset", "offset_unit"};
  const char* const argument_fields[] = {"message", "call", "function_name", "argument"};
  const int n = decoding ? 6 : 4;

  SEXP condition = Rf_protect(Rf_allocVector(VECSXP, n));
  SET_VECTOR_ELT(condition, 0, make_text(message));
  SET_VECTOR_ELT(condition, 1, call);
  SET_VECTOR_ELT(condition, 2, make_text(r_name));
  if (decoding) {
    const InputPosition where = failure.where;
    const bool placed = where.unit != InputPosition::Unit::None;
    SET_VECTOR_ELT(condition, 3,
                   make_text(failure.report.data() + failure.reason_begin, failure.reason_size));
    // A double holds every offset of an input R can hold exactly (up to 2^53).
    SET_VECTOR_ELT(condition, 4, Rf_ScalarReal(placed ? static_cast<double>(where.offset) : NA_REAL));
    SEXP unit = Rf_ScalarString(NA_STRING);
    SET_VECTOR_ELT(condition, 5, unit);
    if (placed)
      SET_STRING_ELT(unit, 0, Rf_mkChar(where.unit == InputPosition::Unit::Byte ? "byte" : "character"));
  } else {
    SET_VECTOR_ELT(condition, 3, make_text(failure.argument ? failure.argument : ""));
  }
  Rf_setAttrib(condition, R_NamesSymbol, make_names(decoding ? decoding_fields : argument_fields, n));
  Rf_setAttrib(condition, R_ClassSymbol, make_names(classes, 3));
  Rf_unprotect(1);
  return condition;
}

// Signals the failure in the slot, in a small frame of its own over R's base
// namespace: first, for a decoding failure, its fault report with
// message(report), then the error with stop(cond). Handlers see both
// conditions; with none, R's default handlers write the report to the standard
// error stream and print "Error in <call> : <message>", as for any message and
// error. Both conditions are made before either is signalled: a handler may run
// libquarn again, which replaces the slot, or leave by a jump (tryCatch(message
// = ...)), which goes over this frame as stop()'s does. The decoding failure's
// message is made in a buffer on the stack, which a jump may simply drop;
// nothing here allocates outside R's heap. R_NewEnv is why the package needs
// R 4.1.0.
//
// In the plain style no report is signalled: the error's message is the reason.
[[noreturn]] void signal_failure(const char* r_name, FailureStyle style) {
  const Failure& slot = failure_slot();
  const bool decoding = slot.kind == Failure::Kind::Decoding;
  const bool plain = style == FailureStyle::Plain;
  char panicked[160];
  std::snprintf(panicked, sizeof panicked, "User function panicked: %s", r_name);
  const std::string_view reason =
      slot.report.empty() ? std::string_view("memory exhausted")
                          : std::string_view(slot.report.data() + slot.reason_begin, slot.reason_size);
  SEXP call = Rf_protect(current_call());
  SEXP condition = Rf_protect(decoding ? make_condition(slot, plain ? reason : std::string_view(panicked),
                                                        r_name, call, kErrorClasses)
                                       : make_condition(slot, slot.message, r_name, call, kArgumentClasses));
  // No report when memory was too short to keep one: it went out already.
  const bool reported = decoding && !plain && !slot.report.empty();
  SEXP report =
      Rf_protect(reported ? make_condition(slot, slot.report, r_name, call, kReportClasses) : R_NilValue);
  SEXP frame = Rf_protect(R_NewEnv(R_BaseNamespace, FALSE, 2));
  SEXP cond_symbol = Rf_install("cond");
  SEXP report_symbol = Rf_install("report");
  Rf_defineVar(cond_symbol, condition, frame);
  Rf_defineVar(report_symbol, report, frame);
  if (reported) {
    SEXP message_call = Rf_protect(Rf_lang2(Rf_install("message"), report_symbol));
    Rf_eval(message_call, frame);
    Rf_unprotect(1);
  }
  SEXP stop_call = Rf_protect(Rf_lang2(Rf_install("stop"), cond_symbol));
  Rf_eval(stop_call, frame);
  // stop() does not return; should it ever, the error is raised plainly. The
  // message comes from the condition: the slot may hold a later failure now.
  Rf_error("%s", CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0)));
}

SEXP finish(Exit exit, SEXP result, const char* r_name, FailureStyle style = FailureStyle::Report) {
  switch (exit) {
    case Exit::Value: return result;
    case Exit::ArgumentError:
    case Exit::Fault: signal_failure(r_name, style);
    case Exit::RError: R_ContinueUnwind(unwind_token());
  }
  return R_NilValue;
}

template <class View, class Convert, class Body>
SEXP call_decoding_routine(const char* r_name, const char* arg_name, SEXP arg, Convert convert, Body body) {
  SEXP result = R_NilValue;
  Exit exit = guarded(r_name, [&]() -> Exit {
    View view;
    {
      // Holds the argument only while it is turned into a view: the block ends
      // before the body runs. Nothing needs it for the view's sake, since .Call
      // keeps its arguments reachable until it returns, and the conversions
      // allocate no R memory; a failing one takes its own handle for the error
      // text. It stays as a guard should a conversion ever allocate (a coercion).
      RHandle held(arg);
      ArgumentError error = convert(arg, view);
      if (error.failed()) return argument_error(arg_name, error);
    }
    BodyResult outcome = body(view);
    if (!outcome.ok) return fault(r_name, outcome.error, outcome.file, outcome.line, outcome.where);
    result = outcome.value.get();
    return Exit::Value;
  });
  return finish(exit, result, r_name);
}

}  // namespace

SEXP call_bytes_routine(const char* r_name, const char* arg_name, SEXP data, BytesBody body) {
  return call_decoding_routine<ByteView>(r_name, arg_name, data, arg_bytes, body);
}

SEXP call_text_routine(const char* r_name, const char* arg_name, SEXP text, TextBody body) {
  return call_decoding_routine<TextView>(r_name, arg_name, text, arg_text, body);
}

bool RoutineArgs::keep(size_t i, ArgumentError e) {
  if (!e.failed()) return true;
  if (!error_.failed()) {
    error_ = std::move(e);
    failed_name_ = names_[i];
  }
  return false;
}

BodyResult RoutineArgs::fail() const {
  BodyResult r{RHandle()};
  r.ok = false;
  r.argument_failed = true;
  return r;
}

SEXP call_args_routine(const char* r_name, FailureStyle style, const char* const* names, const SEXP* values,
                       size_t n, ArgsBody body) {
  SEXP result = R_NilValue;
  Exit exit = guarded(r_name, [&]() -> Exit {
    RoutineArgs args(values, names, n);
    BodyResult outcome = body(args);
    if (outcome.argument_failed || args.failed()) {
      if (args.failed()) return argument_error(args.failed_name(), args.error());
      return fault(r_name, "an argument did not convert", __FILE__, __LINE__);
    }
    if (!outcome.ok) return fault(r_name, outcome.error, outcome.file, outcome.line, outcome.where);
    result = outcome.value.get();
    return Exit::Value;
  });
  return finish(exit, result, r_name, style);
}

SEXP call_metadata_routine(const char* r_name, RHandle (*body)()) {
  SEXP result = R_NilValue;
  Exit exit = guarded(r_name, [&]() -> Exit {
    RHandle value = body();
    result = value.get();
    return Exit::Value;
  });
  return finish(exit, result, r_name);
}

SEXP call_wrappers_routine(const char* r_name, const char* flag_name, SEXP use_symbols, const char* text_name,
                           SEXP package_name, RHandle (*body)(bool, TextView)) {
  SEXP result = R_NilValue;
  Exit exit = guarded(r_name, [&]() -> Exit {
    RHandle held_flag(use_symbols), held_name(package_name);
    bool flag = false;
    TextView name;
    ArgumentError error = arg_flag(use_symbols, flag);
    if (error.failed()) return argument_error(flag_name, error);
    error = arg_text(package_name, name);
    if (error.failed()) return argument_error(text_name, error);
    RHandle value = body(flag, name);
    result = value.get();
    return Exit::Value;
  });
  return finish(exit, result, r_name);
}

}  // namespace quarn
