// Multibase text: one prefix character naming the base, then the data in that base.
//
// Failures carry no detail: the only caller reports every one of them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn {

// In the order of the base table in multibase.cpp.
enum class MultibaseBase : uint8_t {
  Identity,
  Base2,
  Base8,
  Base10,
  Base16,
  Base16Upper,
  Base32,
  Base32Upper,
  Base32Pad,
  Base32PadUpper,
  Base32Hex,
  Base32HexUpper,
  Base32HexPad,
  Base32HexPadUpper,
  Base32Z,
  Base36,
  Base36Upper,
  Base58Flickr,
  Base58Btc,
  Base64,
  Base64Pad,
  Base64Url,
  Base64UrlPad,
};

constexpr size_t kMultibaseBaseCount = 23;

// The base a prefix character selects; false for a character that is no prefix.
bool multibase_base_of(char prefix, MultibaseBase& out);

// The prefix character of a base.
char multibase_prefix(MultibaseBase base);

// Bits each symbol of `base` carries: 8 for the identity base, 0 for the bases that
// read the text as one big number (a byte of their result has no symbol of its own).
unsigned multibase_symbol_bits(MultibaseBase base);

// Decodes text written in `base`, without a prefix, into `out` (replacing its contents).
// A caller that reads no more than the first `head` bytes may say so: then a result
// longer than `head` bytes may come out cut short after at least `head` of them, which
// spares most of the work on a long big-number text. Success and failure, and the
// bytes that do come out, are the same whatever `head` is.
// On failure `*failed_at` (when given) is the offset in `text` where it was found.
// Characters are judged before length and padding, so in every base a text holding a
// character outside the alphabet fails at the first one, an "=" anywhere but in the
// run that ends a padded text among them. A text of valid characters fails: when
// padded but not whole quanta, where the text ends; for padding of a whole quantum
// or more, at its first "="; for a length the base does not allow, where the
// symbols end; for bits left over that are not zero, at the last symbol.
bool decode_in_base(MultibaseBase base, const char* text, size_t n, std::string& out, size_t head = SIZE_MAX,
                    size_t* failed_at = nullptr);

// Decodes a prefixed multibase text into `out` (replacing its contents); `head` and
// `failed_at` as above, the offset counted from the prefix, which is itself the
// place of failure when it names no base.
bool decode_multibase(const char* text, size_t n, std::string& out, size_t head = SIZE_MAX,
                      size_t* failed_at = nullptr);

}  // namespace quarn
