// Test helper: a tiny DAG-CBOR encoder, so test inputs are built from readable
// parts instead of opaque blobs. Every head is written in its shortest form.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cbor {

inline std::string head(int major, uint64_t arg) {
  std::string out;
  const char m = static_cast<char>(major << 5);
  int width = arg < 24 ? 0 : arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffull ? 4 : 8;
  if (width == 0) return std::string(1, static_cast<char>(m | arg));
  out.push_back(static_cast<char>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(arg >> (8 * i)));
  return out;
}

inline std::string uint(uint64_t v) { return head(0, v); }
inline std::string nint(uint64_t arg) { return head(1, arg); }  // the integer -1 - arg
inline std::string bytes(const std::string& b) { return head(2, b.size()) + b; }
inline std::string text(const std::string& t) { return head(3, t.size()) + t; }

inline std::string array(const std::vector<std::string>& items) {
  std::string out = head(4, items.size());
  for (const std::string& item : items) out += item;
  return out;
}

// Entries are written in the order given: (key text, encoded value).
inline std::string map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = head(5, entries.size());
  for (const auto& e : entries) out += text(e.first) + e.second;
  return out;
}

// Tag 42 around a byte string holding the 0x00 prefix and a binary CID.
inline std::string link(const std::string& binary_cid) {
  return head(6, 42) + bytes(std::string(1, '\0') + binary_cid);
}

inline std::string f64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string out(1, '\xfb');
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

}  // namespace cbor
