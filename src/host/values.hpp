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

// Both fail with a message for their caller, which treats it as an internal fault.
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
// Objects are made children first, as the constructors above would make them:
// each waits in a numbered slot of a protected scratch list until its parent
// takes it, and the caller says beforehand how many slots it needs at most.
// `fill` runs inside the unwind region, where an R error jumps straight out:
// it must not throw and must not own anything with a destructor, so it checks
// its input first (texts with check_char) and keeps to the calls below.
class RTreeBuilder {
 public:
  template <class Fill>
  static RHandle build(size_t slots, Fill& fill) {
    return build(slots, [](RTreeBuilder& b, void* f) { (*static_cast<Fill*>(f))(b); }, &fill);
  }

  void null(size_t at);
  void logical(size_t at, bool b);
  void integer(size_t at, int32_t v);
  void real(size_t at, double v);
  void raw(size_t at, const uint8_t* bytes, size_t n);
  void string(size_t at, std::string_view text);
  // The objects in slots [at, at + count) become one list, left in slot `at`.
  void list(size_t at, size_t count);
  // Names for the list in slot `at`: start_names() makes the character vector,
  // which waits in slot at + 1, name() fills its element i, and attach_names()
  // sets it as the list's names.
  void start_names(size_t at, size_t count);
  void name(size_t i, std::string_view text);
  void attach_names(size_t at);

 private:
  static constexpr size_t kRecentChars = 256;
  static constexpr size_t kRecentMaxLength = 64;

  // A CHARSXP with its bytes, which R never moves.
  struct Recent {
    SEXP chars;
    const char* data;
    size_t size;
  };

  explicit RTreeBuilder(SEXP slots) : slots_(slots) {}
  static RHandle build(size_t slots, void (*fill)(RTreeBuilder&, void*), void* context);
  SEXP chars(std::string_view text);

  SEXP slots_;
  SEXP names_ = nullptr;
  // Short texts recur (keys above all, links, codes); their CHARSXPs are looked
  // up here before asking R. Every entry is in a vector of the tree, so it stays
  // alive.
  Recent recent_[kRecentChars] = {};
};

}  // namespace quarn
