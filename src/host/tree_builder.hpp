// RTreeBuilder: R objects made a whole tree at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/r.hpp"
#include "host/recent_chars.hpp"
#include "host/registry.hpp"
#include "host/values.hpp"

namespace quarn {

// Builds a whole tree of R objects in one guarded group and one unwind region.
// Conversions make an R object per decoded value, and a handle plus an unwind
// region for each would cost more than the objects themselves.
//
// Objects are made parents first, as unserialize() makes them: every container
// is allocated at its final length and stored in its parent at once, so it is
// protected through the root while its children are made and stored straight
// into it. Each maker below makes the object at element `at` of `parent`; the
// tree's root is made at element 0 of the holder that build() passes to `fill`.
// `fill` runs inside the unwind region, where an R error jumps straight out: it
// must not throw and must not own anything with a destructor, so it keeps to
// the calls below. A text that R cannot hold (see check_char) never reaches R:
// the builder stores R's blank string in its place and notes the refusal, and
// build() then reports it through `refused`, so that the caller, outside the
// region, can fault with the text it finds first. Texts are checked on the way,
// in the one pass that makes their strings, rather than in a pass of their own.
class RTreeBuilder {
 public:
  template <class Fill>
  static RHandle build(Fill& fill, bool* refused) {
    return build(&call<Fill>, &fill, refused);
  }

  // The same for objects made into a vector that `target` holds already (the
  // values of a stream, say, one after another): `fill` gets the builder and
  // target.get(). Returns whether a text was refused.
  template <class Fill>
  static bool fill(const RHandle& target, Fill& fill) {
    return fill_target(target, &call<Fill>, &fill);
  }

  // Strings already made are reused while the target that holds them is
  // registered (see recent_chars.hpp). When a caller drops an object from its
  // target (replaces it, or clears one the pass left half made), the strings
  // that only that object held may go, so it must tell the builder:
  // forget_recent_texts() retires every string made so far, and
  // keep_recent_texts_of_last_pass() every string but those that the last pass
  // made or reused, which the object that pass made still holds (for a caller
  // that has just put that object in place of the dropped one). Both take
  // constant time.
  static void forget_recent_texts() { RecentChars::retire_all(); }
  static void keep_recent_texts_of_last_pass() { RecentChars::retire_all_but_last_pass(); }

  // Written even though a new list holds NULL already: an element may be made
  // again over an older value.
  void null(SEXP parent, R_xlen_t at) { SET_VECTOR_ELT(parent, at, R_NilValue); }
  void logical(SEXP parent, R_xlen_t at, bool b) { SET_VECTOR_ELT(parent, at, Rf_ScalarLogical(b ? 1 : 0)); }
  void integer(SEXP parent, R_xlen_t at, int32_t v) { SET_VECTOR_ELT(parent, at, Rf_ScalarInteger(v)); }
  void real(SEXP parent, R_xlen_t at, double v) { SET_VECTOR_ELT(parent, at, Rf_ScalarReal(v)); }
  void raw(SEXP parent, R_xlen_t at, const uint8_t* bytes, size_t n);
  void string(SEXP parent, R_xlen_t at, std::string_view text);
  // A list of `count` NULLs, to be filled by the caller.
  SEXP list(SEXP parent, R_xlen_t at, size_t count);
  // The same with a names attribute of `count` blank names, which the caller
  // sets with name(); *names is the names vector.
  SEXP named_list(SEXP parent, R_xlen_t at, size_t count, SEXP* names);
  void name(SEXP names, R_xlen_t at, std::string_view text) { SET_STRING_ELT(names, at, chars(text)); }
  // A text that does not recur (the name of a block, say), made without the
  // recent-string cache, where it would only push out texts that do. It must
  // be one R can hold.
  void unique_name(SEXP names, R_xlen_t at, std::string_view text) {
    SET_STRING_ELT(names, at, make_char(text));
  }

 private:
  explicit RTreeBuilder(uint32_t slot)
      : registry_(PreservationRegistry::instance()),
        slot_(slot),
        registration_(registry_.registration(slot)) {}
  template <class Fill>
  static void call(RTreeBuilder& b, SEXP target, void* fill) {
    (*static_cast<Fill*>(fill))(b, target);
  }
  static RHandle build(void (*fill)(RTreeBuilder&, SEXP, void*), void* context, bool* refused);
  static bool fill_target(const RHandle& target, void (*fill)(RTreeBuilder&, SEXP, void*), void* context);
  SEXP chars(std::string_view text);
  SEXP refuse() {
    refused_ = true;
    return R_BlankString;
  }

  // The registration that keeps this tree alive, and so every CHARSXP it has
  // made (see chars()).
  const PreservationRegistry& registry_;
  uint32_t slot_;
  uint64_t registration_;
  bool refused_ = false;
};

}  // namespace quarn
