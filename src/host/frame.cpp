#include "host/frame.hpp"

#include <new>

#include "host/fault.hpp"
#include "host/unwind.hpp"

namespace quarn {

namespace {

// The text of the last R error; it lives until the next one replaces it, so the
// non-returning Rf_error call leaks nothing.
std::string& error_slot() {
  static std::string slot;
  return slot;
}

enum class Exit { Value, ArgumentError, Fault, RError };

Exit fault(const char* r_name, const std::string& message, const char* file, int line,
           const std::string& where = {}) {
  REprintf("libquarn: %s failed at %s:%d:\n%s\n", r_name, file ? file : "?", line, message.c_str());
  if (!where.empty()) REprintf("%s\n", where.c_str());
  return Exit::Fault;
}

Exit argument_error(const ArgumentError& error) {
  error_slot() = error.message();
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

SEXP finish(Exit exit, SEXP result, const char* r_name) {
  switch (exit) {
    case Exit::Value: return result;
    case Exit::ArgumentError: raise_r_error(error_slot());
    case Exit::Fault: report_fault(r_name);
    case Exit::RError: R_ContinueUnwind(unwind_token());
  }
  return R_NilValue;
}

template <class View, class Convert, class Body>
SEXP call_decoding_routine(const char* r_name, SEXP arg, Convert convert, Body body) {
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
      if (error.failed()) return argument_error(error);
    }
    BodyResult outcome = body(view);
    if (!outcome.ok) return fault(r_name, outcome.error, outcome.file, outcome.line, outcome.where);
    result = outcome.value.get();
    return Exit::Value;
  });
  return finish(exit, result, r_name);
}

}  // namespace

void raise_r_error(std::string_view message) {
  std::string& slot = error_slot();
  if (message.data() != slot.data()) slot.assign(message.data(), message.size());
  Rf_error("%s", slot.c_str());
}

void report_fault(const char* r_name) {
  // Built in the slot itself: a temporary here would be skipped by Rf_error's jump.
  std::string& slot = error_slot();
  slot.assign("User function panicked: ");
  slot.append(r_name);
  raise_r_error(slot);
}

SEXP call_bytes_routine(const char* r_name, SEXP data, BytesBody body) {
  return call_decoding_routine<ByteView>(r_name, data, arg_bytes, body);
}

SEXP call_text_routine(const char* r_name, SEXP text, TextBody body) {
  return call_decoding_routine<TextView>(r_name, text, arg_text, body);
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

SEXP call_wrappers_routine(const char* r_name, SEXP use_symbols, SEXP package_name,
                           RHandle (*body)(bool, TextView)) {
  SEXP result = R_NilValue;
  Exit exit = guarded(r_name, [&]() -> Exit {
    RHandle held_flag(use_symbols), held_name(package_name);
    bool flag = false;
    TextView name;
    ArgumentError error = arg_flag(use_symbols, flag);
    if (error.failed()) return argument_error(error);
    error = arg_text(package_name, name);
    if (error.failed()) return argument_error(error);
    RHandle value = body(flag, name);
    result = value.get();
    return Exit::Value;
  });
  return finish(exit, result, r_name);
}

}  // namespace quarn
