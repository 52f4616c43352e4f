// check_utf8 against the plain sequence-by-sequence validator it replaced: the
// fast pass (word-wide ASCII skips, a table automaton, short texts read with
// overlapping loads) must accept exactly what the plain walk accepts, and each
// failure must be reported as before, wherever a sequence falls relative to
// the 4-, 8- and 16-byte steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "ipld/utf8.hpp"

using namespace quarn;

namespace {

// The validator as it was before the fast pass, kept word for word as the
// reference: one sequence at a time, ASCII skipped eight bytes at a time.
namespace before {

constexpr uint8_t lead_width(uint8_t b) {
  return b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
}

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

inline Utf8Check check_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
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

}  // namespace before

std::string describe(const Utf8Check& c) {
  if (c.ok) return "valid";
  return "invalid at " + std::to_string(c.valid_up_to) + ", length " + std::to_string(c.error_length);
}

// Compares texts one by one, reporting the first few that differ; counts the
// invalid ones, so that a test can tell that its texts exercise both outcomes.
struct Differential {
  size_t texts = 0, invalid = 0, differing = 0;

  void check(const std::string& text) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
    const Utf8Check want = before::check_utf8(s, text.size());
    const Utf8Check got = check_utf8(s, text.size());
    ++texts;
    if (!want.ok) ++invalid;
    if (got.ok != want.ok || got.valid_up_to != want.valid_up_to || got.error_length != want.error_length) {
      if (++differing <= 5)
        ADD_FAILURE() << to_hex(text) << ": " << describe(got) << ", was " << describe(want);
    }
  }
};

// Bytes at the edges of every range the validator distinguishes.
const uint8_t kEdgeBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                              0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

// Whole characters at the edges of each width and around the surrogates.
const char* const kCharsHex[] = {"00",       "7f",     "c280",     "dfbf",     "e0a080", "ed9fbf",
                                 "ee8080",   "efbfbf", "f0908080", "f48fbfbf", "e282ac", "d0b6",
                                 "f09f9880", "e4b8ad", "c3a9",     "61"};

}  // namespace

TEST(Utf8Check, EveryShortTextAndEveryFourEdgeBytesAtEachStepBoundary) {
  Differential d;
  // Every text of up to two bytes.
  for (int a = 0; a < 256; ++a) {
    d.check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) d.check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  // Four edge bytes alone, and inside ASCII texts of 8, 16, 17 and 33 bytes at
  // offsets that put them across the end of a 4-, 8- or 16-byte step or at the
  // very end of the text.
  struct Place {
    size_t length, at;
  };
  const Place places[] = {{4, 0}, {8, 2}, {8, 4}, {16, 6}, {16, 12}, {17, 13}, {33, 14}, {33, 29}};
  for (uint8_t a : kEdgeBytes) {
    for (uint8_t b : kEdgeBytes) {
      for (uint8_t c : kEdgeBytes) {
        for (uint8_t e : kEdgeBytes) {
          for (const Place& p : places) {
            std::string text(p.length, 'a');
            text[p.at] = static_cast<char>(a);
            text[p.at + 1] = static_cast<char>(b);
            text[p.at + 2] = static_cast<char>(c);
            text[p.at + 3] = static_cast<char>(e);
            d.check(text);
          }
        }
      }
    }
  }
  EXPECT_EQ(d.differing, 0u);
  EXPECT_GT(d.invalid, d.texts / 4);
  EXPECT_LT(d.invalid, d.texts);
}

// A piece (a character, a stray byte or a cut sequence) written over every
// position of texts of every length up to 48, on an ASCII background and on
// backgrounds of 2-, 3- and 4-byte characters, so that it meets each edge of
// the skips and of the short-text loads, and the automaton arrives at it in
// every state.
TEST(Utf8Check, PiecesAtEveryPositionOfTexts) {
  const char* const pieces_hex[] = {
      "80",     "bf",       "c0",       "c1",       "c2",       "e0",     "e2",       "ed",     "f0",
      "f4",     "f5",       "ff",       "c280",     "e0a0",     "e0a080", "e09f80",   "eda080", "ed9fbf",
      "f09080", "f0908080", "f08f8080", "f48f8080", "f4908080", "e28228", "f0902880", "c3a9",   "00"};
  const char* const backgrounds_hex[] = {"61", "c3a9", "e282ac", "f09f9880", "61c3a9e282ac"};
  Differential d;
  for (const char* background_hex : backgrounds_hex) {
    const std::string unit = from_hex(background_hex);
    for (size_t length = 0; length <= 48; ++length) {
      std::string background;
      while (background.size() < length) background += unit;
      background.resize(length);  // may cut the last character: an ending to check too
      d.check(background);
      for (const char* piece_hex : pieces_hex) {
        const std::string piece = from_hex(piece_hex);
        for (size_t at = 0; at < length; ++at) {
          std::string text = background;
          text.replace(at, std::min(piece.size(), length - at), piece.substr(0, length - at));
          d.check(text);
        }
      }
    }
  }
  EXPECT_EQ(d.differing, 0u);
  EXPECT_GT(d.invalid, d.texts / 4);
  EXPECT_LT(d.invalid, d.texts);
}

// Random texts of characters from every width, some of them damaged: a byte
// replaced, a byte dropped, the end cut off.
TEST(Utf8Check, RandomTexts) {
  std::mt19937 rng(2024);
  std::vector<std::string> chars;
  for (const char* hex : kCharsHex) chars.push_back(from_hex(hex));
  Differential d;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const size_t count = rng() % 40;
    const bool ascii_runs = rng() % 2 == 0;
    for (size_t i = 0; i < count; ++i) {
      text += chars[rng() % chars.size()];
      if (ascii_runs) text += std::string(rng() % 24, 'x');
    }
    switch (rng() % 4) {
      case 0: break;
      case 1:
        if (!text.empty()) text[rng() % text.size()] = static_cast<char>(rng());
        break;
      case 2:
        if (!text.empty()) text.erase(rng() % text.size(), 1);
        break;
      default:
        if (!text.empty()) text.resize(rng() % text.size());
        break;
    }
    d.check(text);
  }
  EXPECT_EQ(d.differing, 0u);
  EXPECT_GT(d.invalid, d.texts / 10);
  EXPECT_LT(d.invalid, d.texts / 2);
}
