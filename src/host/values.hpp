// Constructors of R values. Each returns its new object already held by an
// RHandle, runs its R API calls as one guarded group, and turns an R error inside
// them into RErrorJump (see unwind.hpp). Texts are UTF-8 bytes with a length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

RHandle alloc_vector(SEXPTYPE type, R_xlen_t length);
RHandle make_null();
RHandle make_logical(bool b);
RHandle make_integer(int32_t v);
RHandle make_double(double v);
RHandle make_raw(const uint8_t* bytes, size_t n);
RHandle make_string(std::string_view text);
RHandle make_strings(const std::string_view* texts, size_t n);
// Stores values[0..n) in a new list, releasing each handle once its object is stored.
RHandle make_list(RHandle* values, size_t n);

// One CHARSXP marked UTF-8 (R's blank string for an empty text). The caller holds
// the guard and an unwind_protect region; a text R cannot hold (a NUL byte, 2^31
// bytes or more) is refused as an internal fault before R sees it.
SEXP make_char(std::string_view text);
void check_char(std::string_view text);

// Fails with a message for its caller, which treats it as an internal fault.
bool set_names(RHandle& x, const std::string_view* names, size_t n, std::string* error);
// A list with names; the counts always match, so a naming failure is a fault.
RHandle make_named_list(RHandle* values, const std::string_view* names, size_t n);

// `name` is a symbol (R_NamesSymbol) or a character vector of length 1 that the
// caller holds.
void set_attribute(RHandle& x, SEXP name, const RHandle& value);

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
// must not throw and must not own anything with a destructor, so it checks its
// input first (texts with check_char) and keeps to the calls below.
class RTreeBuilder {
 public:
  template <class Fill>
  static RHandle build(Fill& fill) {
    return build([](RTreeBuilder& b, SEXP holder, void* f) { (*static_cast<Fill*>(f))(b, holder); }, &fill);
  }

  // NULL is what a new list holds already.
  void null(SEXP, R_xlen_t) {}
  void logical(SEXP parent, R_xlen_t at, bool b) { SET_VECTOR_ELT(parent, at, Rf_ScalarLogical(b ? 1 : 0)); }
  void integer(SEXP parent, R_xlen_t at, int32_t v) { SET_VECTOR_ELT(parent, at, Rf_ScalarInteger(v)); }
  void real(SEXP parent, R_xlen_t at, double v) { SET_VECTOR_ELT(parent, at, Rf_ScalarReal(v)); }
  void raw(SEXP parent, R_xlen_t at, const uint8_t* bytes, size_t n);
  void string(SEXP parent, R_xlen_t at, std::string_view text);
  // A list of `count` NULLs, to be filled by the caller.
  SEXP list(SEXP parent, R_xlen_t at, size_t count);
  // The same with names: name_of(i) gives the text of name i.
  template <class NameOf>
  SEXP named_list(SEXP parent, R_xlen_t at, size_t count, const NameOf& name_of) {
    SEXP x = list(parent, at, count);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count)));
    for (size_t i = 0; i < count; ++i) SET_STRING_ELT(names, static_cast<R_xlen_t>(i), chars(name_of(i)));
    Rf_setAttrib(x, R_NamesSymbol, names);
    Rf_unprotect(1);
    return x;
  }

 private:
  static constexpr size_t kRecentChars = 256;
  static constexpr size_t kRecentMaxLength = 64;

  // A CHARSXP with its bytes, which R never moves.
  struct Recent {
    SEXP chars;
    const char* data;
    size_t size;
  };

  RTreeBuilder() = default;
  static RHandle build(void (*fill)(RTreeBuilder&, SEXP, void*), void* context);
  SEXP chars(std::string_view text);

  // Short texts recur (keys above all, links, codes); their CHARSXPs are looked
  // up here before asking R. Every entry is in a vector of the tree, so it stays
  // alive.
  Recent recent_[kRecentChars] = {};
};

}  // namespace quarn
