// What the first byte of a CBOR item says: its major type, and whether DAG-CBOR
// lets an item begin with it at all.
#pragma once

#include <cstdint>

namespace quarn {

// The top three bits of an initial byte.
enum class MajorType : uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple };

constexpr MajorType major_type(uint8_t initial) { return static_cast<MajorType>(initial >> 5); }

// The one tag DAG-CBOR knows: a link, its content a byte string holding a CID.
constexpr uint64_t kLinkTag = 42;

// The bytes of an initial byte and its argument, which is always in its shortest form.
constexpr unsigned head_size(uint64_t argument) {
  return argument < 24 ? 1 : argument <= 0xff ? 2 : argument <= 0xffff ? 3 : argument <= 0xffffffffu ? 5 : 9;
}

// Whether a value may begin with this byte at all: additional information 28..31
// is reserved or indefinite, and of major type 7 only false, true, null and the
// three float widths are known (the half float is refused later, by the reader).
constexpr bool initial_byte_allowed(uint8_t b) {
  return b >= 0xe0 ? (b >= 0xf4 && b <= 0xf6) || (b >= 0xf9 && b <= 0xfb) : (b & 0x1f) < 28;
}

}  // namespace quarn
