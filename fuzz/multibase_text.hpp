// Multibase encoders for the harnesses and the seed builder, written plainly
// (bits a few at a time, big numbers by repeated division), so that every base
// starts with a text that decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Turns bytes into a prefix character followed by digits of the chosen base. multibase picks the
// route from the row's bit width: a nonzero width regroups the input bits, zero treats the whole
// input as one number. The functions share no mutable state, so a row of kBases is all that tells
// them how a base works.
struct Base {
  char prefix;
  const char* alphabet;
  int bits;  // 0: big number
  bool padded;
};

// A row with nonzero bits needs 2^bits characters in its alphabet, since encode_bits indexes it
// with a masked value; with zero bits the alphabet's length is itself the radix.
inline const Base kBases[] = {
    {'0', "01", 1, false},
    {'7', "01234567", 3, false},
    {'9', "0123456789", 0, false},
    {'f', "0123456789abcdef", 4, false},
    {'F', "0123456789ABCDEF", 4, false},
    {'b', "abcdefghijklmnopqrstuvwxyz234567", 5, false},
    {'B', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, false},
    {'c', "abcdefghijklmnopqrstuvwxyz234567", 5, true},
    {'C', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, true},
    {'v', "0123456789abcdefghijklmnopqrstuv", 5, false},
    {'V', "0123456789ABCDEFGHIJKLMNOPQRSTUV", 5, false},
    {'t', "0123456789abcdefghijklmnopqrstuv", 5, true},
    {'T', "0123456789ABCDEFGHIJKLMNOPQRSTUV", 5, true},
    {'h', "ybndrfg8ejkmcpqxot1uwisza345h769", 5, false},
    {'k', "0123456789abcdefghijklmnopqrstuvwxyz", 0, false},
    {'K', "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, false},
    {'Z', "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ", 0, false},
    {'z', "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", 0, false},
    {'m', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, false},
    {'M', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, true},
    {'u', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, false},
    {'U', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, true},
};

// With prefix 'b', the byte 0x66 (01100110) gives 01100 = 12, 'm', and leaves 110.
inline std::string encode_bits(const Base& base, const std::string& bytes) {
  std::string out;
  uint32_t acc = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    held += 8;
    while (held >= base.bits) {
      held -= base.bits;
      out.push_back(base.alphabet[(acc >> held) & ((1u << base.bits) - 1)]);
    }
  }
  // Left-over bits are filled with zeros on the right: 110 becomes 11000 = 24, 'y'.
  if (held > 0) out.push_back(base.alphabet[(acc << (base.bits - held)) & ((1u << base.bits) - 1)]);
  // The fewest digits that end on a byte edge: 8 of 5 bits make 5 bytes, 4 of 6 bits make 3.
  const size_t quantum = base.bits == 5 ? 8 : 4;
  while (base.padded && out.size() % quantum != 0) out.push_back('=');
  return out;
}

// Leading zero bytes don't change the number, so each is counted and written as one zero digit: 00
// 01 00 in base 10 gives "0256".
inline std::string encode_big_number(const Base& base, const std::string& bytes) {
  const unsigned radix = static_cast<unsigned>(std::string(base.alphabet).size());
  std::string out;
  std::vector<uint8_t> number(bytes.begin(), bytes.end());
  size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == 0) ++zeros;
  for (size_t start = zeros; start < number.size();) {  // repeated division by the radix
    unsigned rest = 0;
    for (size_t i = start; i < number.size(); ++i) {
      rest = rest * 256 + number[i];
      // The quotient fits a byte because rest was below radix before the next byte came in.
      number[i] = static_cast<uint8_t>(rest / radix);
      rest %= radix;
    }
    out.push_back(base.alphabet[rest]);
    while (start < number.size() && number[start] == 0) ++start;
  }
  // Digits were collected lowest first, so the leading zeros go last, before the reversal.
  out.append(zeros, base.alphabet[0]);
  return std::string(out.rbegin(), out.rend());
}

// Empty input gives the prefix alone.
inline std::string multibase(const Base& base, const std::string& bytes) {
  return base.prefix + (base.bits ? encode_bits(base, bytes) : encode_big_number(base, bytes));
}

}  // namespace fuzz
