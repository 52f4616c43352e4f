// Unsigned varints: little-endian groups of seven bits, at most ten bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn {

enum class VarintError : uint8_t { None = 0, Ended, Overflow, NotMinimal };

// When the varint is malformed, `*failed_length` (when given) is set to the
// number of bytes it took, so that a caller can say where it began; nothing is
// stored on success, which is the path that counts.
template <class Source>
VarintError read_uvarint(Source& src, uint64_t& out, unsigned* failed_length = nullptr) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    if (!src.read_byte(b)) return VarintError::Ended;
    // In the tenth byte only the lowest bit still fits; the rest is dropped.
    uint64_t bits = (i == 9) ? (b & 0x01) : (b & 0x7F);
    value |= bits << (7 * i);
    if ((b & 0x80) == 0) {
      if (i > 0 && b == 0) {
        if (failed_length) *failed_length = static_cast<unsigned>(i + 1);
        return VarintError::NotMinimal;
      }
      out = value;
      return VarintError::None;
    }
  }
  if (failed_length) *failed_length = 10;
  return VarintError::Overflow;
}

constexpr size_t kMaxUvarintBytes = 10;

// Writes v at `out` (room for kMaxUvarintBytes); returns the bytes written.
inline size_t put_uvarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

inline void append_uvarint(std::string& out, uint64_t v) {
  uint8_t buf[kMaxUvarintBytes];
  out.append(reinterpret_cast<const char*>(buf), put_uvarint(buf, v));
}

}  // namespace quarn
