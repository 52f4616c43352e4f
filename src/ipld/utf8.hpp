// Strict UTF-8 validation with a precise report of where and how it failed.
//
// Rejects what a strict validator rejects: overlong forms, surrogates (U+D800 to
// U+DFFF) and code points above U+10FFFF. On failure it reports the offset of
// the first byte of the bad sequence and either the length of the maximal
// invalid prefix (1 to 3 bytes: the bytes that could have started a valid
// sequence before the one that broke it) or that the text ended inside a
// sequence that was valid so far.
//
// Almost every text is valid, so the work is split in two: a fast yes/no pass
// (valid_utf8) decides, and only a text it rejects is walked a second time,
// sequence by sequence, to say where and how it failed (locate_invalid_utf8).
#pragma once

#include <array>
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
constexpr bool second_byte_fits(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

constexpr bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline Utf8Check invalid(size_t at, uint8_t length) { return Utf8Check{at, length, false}; }

// The fast pass is a byte automaton whose whole transition table for one byte
// fits in a 64-bit word: each state is a bit offset (a multiple of 6) and the
// six bits there hold the next state. A step is then a table load and a shift,
// with no branch, whatever the script. Which states follow a lead byte mirrors
// second_byte_fits: the four leads with a narrower second byte get their own.
enum : unsigned {
  kAccept = 0,  // between sequences
  kReject = 6,  // a sink
  kNeed1 = 12,  // continuation bytes still wanted
  kNeed2 = 18,
  kNeed3 = 24,
  kAfterE0 = 30,  // the second byte of a sequence led by E0, ED, F0 or F4
  kAfterED = 36,
  kAfterF0 = 42,
  kAfterF4 = 48,
};

constexpr unsigned next_state(unsigned state, uint8_t b) {
  const bool cont = is_continuation(b);
  switch (state) {
    case kAccept:
      switch (lead_width(b)) {
        case 1: return kAccept;
        case 2: return kNeed1;
        case 3: return b == 0xE0 ? kAfterE0 : b == 0xED ? kAfterED : kNeed2;
        case 4: return b == 0xF0 ? kAfterF0 : b == 0xF4 ? kAfterF4 : kNeed3;
        default: return kReject;
      }
    case kNeed1: return cont ? kAccept : kReject;
    case kNeed2: return cont ? kNeed1 : kReject;
    case kNeed3: return cont ? kNeed2 : kReject;
    case kAfterE0: return second_byte_fits(0xE0, b) ? kNeed1 : kReject;
    case kAfterED: return second_byte_fits(0xED, b) ? kNeed1 : kReject;
    case kAfterF0: return second_byte_fits(0xF0, b) ? kNeed2 : kReject;
    case kAfterF4: return second_byte_fits(0xF4, b) ? kNeed2 : kReject;
    default: return kReject;
  }
}

constexpr std::array<uint64_t, 256> make_transitions() {
  std::array<uint64_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    uint64_t row = 0;
    for (unsigned state = kAccept; state <= kAfterF4; state += 6) {
      row |= static_cast<uint64_t>(next_state(state, static_cast<uint8_t>(b))) << state;
    }
    table[b] = row;
  }
  return table;
}

inline constexpr std::array<uint64_t, 256> kTransitions = make_transitions();

// Only the low six bits of `state` count; the bits above are left over from the
// row and never looked at. The mask is free where shifts take their count
// modulo 64 anyway (x86-64, arm64): compilers drop it.
inline uint64_t step(uint64_t state, uint8_t b) { return kTransitions[b] >> (state & 63); }

inline bool accepted(uint64_t state) { return (state & 63) == kAccept; }

constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load4(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whether s[0..n) is UTF-8. Most text is ASCII, most texts are short: a short
// text is covered by two overlapping loads (below four bytes, by its first,
// middle and last byte), a long one skipped 16 bytes at a time wherever no
// high bit is set. Only high bits are tested, so the byte order of the loads
// does not matter. The skip is only taken between sequences, so the automaton
// never misses a byte that a sequence still needs.
inline bool valid_utf8(const uint8_t* s, size_t n) {
  uint64_t state = kAccept;
  if (n < 16) {
    if (n >= 8) {
      if (((load8(s) | load8(s + n - 8)) & kHighBits) == 0) return true;
    } else if (n >= 4) {
      if (((load4(s) | load4(s + n - 4)) & 0x80808080u) == 0) return true;
    } else if (n != 0) {
      if (((s[0] | s[n / 2] | s[n - 1]) & 0x80) == 0) return true;
    }
    for (size_t i = 0; i < n; ++i) state = step(state, s[i]);
    return accepted(state);
  }
  size_t i = 0;
  for (;;) {
    if (accepted(state)) {
      while (i + 16 <= n && ((load8(s + i) | load8(s + i + 8)) & kHighBits) == 0) i += 16;
      // Fewer than 16 bytes left: if the last 16, which overlap bytes already
      // checked, are all ASCII, the text is valid.
      if (i + 16 > n && ((load8(s + n - 16) | load8(s + n - 8)) & kHighBits) == 0) return true;
    }
    if (i + 16 <= n) {
      for (size_t end = i + 16; i < end; i += 4) {
        state = step(state, s[i]);
        state = step(state, s[i + 1]);
        state = step(state, s[i + 2]);
        state = step(state, s[i + 3]);
      }
    } else {
      for (; i < n; ++i) state = step(state, s[i]);
      return accepted(state);
    }
  }
}

// Where and how s[0..n) fails to be UTF-8, one sequence at a time; the fast
// pass has already said that it does.
[[gnu::cold, gnu::noinline]] inline Utf8Check locate_invalid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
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

}  // namespace utf8_detail

inline Utf8Check check_utf8(const uint8_t* s, size_t n) {
  if (utf8_detail::valid_utf8(s, n)) return Utf8Check{};
  return utf8_detail::locate_invalid_utf8(s, n);
}

}  // namespace quarn
