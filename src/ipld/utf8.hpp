// Strict UTF-8 validation with a precise report of where and how it failed.
//
// Rejects what a strict validator rejects: overlong forms, surrogates (U+D800 to
// U+DFFF) and code points above U+10FFFF. On failure it reports the offset of
// the first byte of the bad sequence and either the length of the maximal
// invalid prefix (1 to 3 bytes: the bytes that could have started a valid
// sequence before the one that broke it) or that the text ended inside a
// sequence that was valid so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn {

struct Utf8Check {
  size_t valid_up_to = 0;    // offset of the first byte of the bad sequence
  uint8_t error_length = 0;  // 1..3; 0 with !ok: the text ended inside a sequence
  bool ok = true;
};

namespace utf8_detail {

// Width of the sequence a lead byte announces; 0 for a byte that never leads.
constexpr uint8_t lead_width(uint8_t b) {
  return b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
}

// The range allowed for the byte after a lead byte; this is where overlongs,
// surrogates and code points above U+10FFFF are excluded.
inline bool second_byte_fits(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline Utf8Check invalid(size_t at, uint8_t length) { return Utf8Check{at, length, false}; }

}  // namespace utf8_detail

inline Utf8Check check_utf8(const uint8_t* s, size_t n) {
  using namespace utf8_detail;
  size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    uint8_t width = lead_width(lead);
    if (width == 0) return invalid(i, 1);
    if (i + 1 >= n) return invalid(i, 0);
    if (!second_byte_fits(lead, s[i + 1])) return invalid(i, 1);
    if (width >= 3) {
      if (i + 2 >= n) return invalid(i, 0);
      if (!is_continuation(s[i + 2])) return invalid(i, 2);
    }
    if (width == 4) {
      if (i + 3 >= n) return invalid(i, 0);
      if (!is_continuation(s[i + 3])) return invalid(i, 3);
    }
    i += width;
  }
  return Utf8Check{};
}

}  // namespace quarn
