// Constructors of R values. Each returns its new object already held by an
// RHandle, runs its R API calls as one guarded group, and turns an R error inside
// them into RErrorJump (see unwind.hpp). Texts are UTF-8 bytes with a length.
// Trees of many objects are made by RTreeBuilder (tree_builder.hpp), vectors of
// unknown final length by GrowingVector (growing_vector.hpp).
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
// The n texts held back to back in `texts`, text i ending at ends[i] (and
// starting where text i - 1 ends, or at 0); NA where `na` (may be null) marks
// a text with a nonzero byte. Each text is checked as make_strings checks it.
RHandle make_strings_at_ends(std::string_view texts, const size_t* ends, size_t n,
                             const uint8_t* na = nullptr);
// Stores values[0..n) in a new list, releasing each handle once its object is stored.
RHandle make_list(RHandle* values, size_t n);

// One CHARSXP marked UTF-8 (R's blank string for an empty text). The caller holds
// the guard and an unwind_protect region; a text R cannot hold (a NUL byte, 2^31
// bytes or more) is refused as an internal fault before R sees it.
// Inline: the tree builder makes most of its strings through it.
inline SEXP make_char(std::string_view text) {
  if (text.empty()) return R_BlankString;
  return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8);
}
void check_char(std::string_view text);

// Fails with a message for its caller, which treats it as an internal fault.
bool set_names(RHandle& x, const std::string_view* names, size_t n, std::string* error);
// A list with names; the counts always match, so a naming failure is a fault.
RHandle make_named_list(RHandle* values, const std::string_view* names, size_t n);

// A data frame of n columns of `rows` rows each, named by `names`, as R's own
// data.frame() makes one: class "data.frame" and compact row names. The column
// handles are released once stored.
RHandle make_data_frame(RHandle* columns, const std::string_view* names, size_t n, R_xlen_t rows);

// `name` is a symbol (R_NamesSymbol) or a character vector of length 1 that the
// caller holds.
void set_attribute(RHandle& x, SEXP name, const RHandle& value);

}  // namespace quarn
