// The recent-string cache: the CHARSXPs of short texts made lately, looked up
// before asking R for a string. Short texts recur (keys above all, links,
// codes), within a value and from one top-level value to the next, and R's own
// string constructor hashes and searches its global table every time.
//
// When an entry may be used, the one rule the cache lives by: a cached CHARSXP
// is alive only while something holds it, and the cache holds nothing. An
// entry is therefore used only
//   - while the registration of the tree it was made for is the one its slot
//     holds now: the registration keeps the tree alive, and the tree the
//     CHARSXP (a registration ends with its handle, at the latest with the
//     call); and
//   - while its builder pass has not been retired: a caller that drops an
//     object from a tree that stays registered (a replaced block, a value left
//     half made) retires the passes whose strings that object may have been
//     the only one to hold (see retire_all and retire_all_but_last_pass).
// Trees held side by side under one registration (the items of a list being
// decoded) share their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

class RecentChars {
 public:
  static constexpr size_t kMaxLength = 64;  // longer texts rarely recur

  // A text of 1 to kMaxLength bytes, hashed in one pass that also finds a NUL
  // byte, eight bytes at a time (the last eight overlap the ones before when
  // the length is not a multiple). False when the text holds a NUL.
  static bool hash(std::string_view text, uint64_t* hash);

  // The CHARSXP of the text with that hash: a live entry's, or a new one from
  // `make()`, filed for a tree under `registration` of `slot`. A hit is marked
  // as used by the current pass: that pass's object holds it too.
  template <class Make>
  static SEXP get(std::string_view text, uint64_t hash, const PreservationRegistry& registry, uint32_t slot,
                  uint64_t registration, Make&& make);

  // A builder pass begins. Passes are counted so that entries retire by pass.
  static void begin_pass() { ++current_pass_; }
  // Every entry made or used so far.
  static void retire_all() { first_live_pass_ = current_pass_ + 1; }
  // Every entry but those that the last pass made or used.
  static void retire_all_but_last_pass() { first_live_pass_ = current_pass_; }

 private:
  // Compared byte by byte only when hash and size match, so that texts that do
  // not recur (the keys of a wide map) cost a hash and a probe.
  struct Entry {
    SEXP chars;
    uint64_t hash;
    uint64_t registration;
    uint64_t pass;  // the last pass that made or used it
    uint32_t slot;
    uint32_t size;
  };
  static constexpr size_t kEntries = 512;

  static inline Entry entries_[kEntries] = {};
  static inline uint64_t current_pass_ = 1;     // entries of pass 0 were never made
  static inline uint64_t first_live_pass_ = 1;  // entries last used by an earlier pass are retired
};

namespace recent_chars_detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// Non-zero when a byte of w is zero.
inline uint64_t zero_byte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint32_t zero_byte(uint32_t w) {
  return (w - static_cast<uint32_t>(kOnes)) & ~w & static_cast<uint32_t>(kHighs);
}
inline uint64_t mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMultiplier;
  return h ^ (h >> 29);
}
// The n bytes at a and b are the same; n is 1 to 64. Short texts (keys, most
// of all) are compared in words as they are hashed, without a call to memcmp.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (load8(a + i) != load8(b + i)) return false;
  }
  return load8(a + n - 8) == load8(b + n - 8);
}

}  // namespace recent_chars_detail

inline bool RecentChars::hash(std::string_view text, uint64_t* hash) {
  using namespace recent_chars_detail;
  const size_t n = text.size();
  const char* p = text.data();
  uint64_t h = n, zero = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      const uint64_t w = load8(p + i);
      zero |= zero_byte(w);
      h = mix(h, w);
    }
    const uint64_t w = load8(p + n - 8);
    zero |= zero_byte(w);
    h = mix(h, w);
  } else if (n >= 4) {
    const uint32_t a = load4(p), b = load4(p + n - 4);
    zero = zero_byte(a) | zero_byte(b);
    h = mix(h, (static_cast<uint64_t>(a) << 32) | b);
  } else {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = static_cast<uint8_t>(p[i]);
      zero |= c == 0;
      w = (w << 8) | c;
    }
    h = mix(h, w);
  }
  *hash = h * kMultiplier;
  return zero == 0;
}

template <class Make>
SEXP RecentChars::get(std::string_view text, uint64_t hash, const PreservationRegistry& registry,
                      uint32_t slot, uint64_t registration, Make&& make) {
  Entry& e = entries_[(hash >> 40) % kEntries];
  if (e.hash == hash && e.size == text.size() && e.pass >= first_live_pass_ &&
      registry.registration(e.slot) == e.registration &&
      recent_chars_detail::same_bytes(R_CHAR(e.chars), text.data(), text.size())) {
    e.pass = current_pass_;
    return e.chars;
  }
  SEXP c = make();
  e = Entry{c, hash, registration, current_pass_, slot, static_cast<uint32_t>(text.size())};
  return c;
}

}  // namespace quarn
