// Test helper: bytes from readable hex.
#pragma once

#include <string>

// Takes digits in pairs, in either case; an odd last digit is dropped.
inline std::string from_hex(const std::string& h) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Cancels half of the loop's step of two: in "a0 ff" the space at 2 leads to index 3.
      --i;
      continue;
    }
    out.push_back(static_cast<char>(nibble(h[i]) * 16 + nibble(h[i + 1])));
  }
  return out;
}

inline std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep both table indexes within 0 to 15.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
