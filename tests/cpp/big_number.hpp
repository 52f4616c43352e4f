// Test helper: bytes written as one big number in a base given by its alphabet,
// leading zero bytes as leading zero digits, by schoolbook repeated division.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

inline std::string encode_big_number(const std::string& alphabet, const std::string& bytes) {
  const unsigned radix = static_cast<unsigned>(alphabet.size());
  std::vector<unsigned> number;
  for (unsigned char c : bytes) number.push_back(c);
  size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == 0) ++zeros;
  std::string digits;
  for (size_t start = zeros; start < number.size();) {
    unsigned rest = 0;
    for (size_t i = start; i < number.size(); ++i) {
      const unsigned cur = rest * 256 + number[i];
      number[i] = cur / radix;
      rest = cur % radix;
    }
    digits.push_back(alphabet[rest]);
    while (start < number.size() && number[start] == 0) ++start;
  }
  std::reverse(digits.begin(), digits.end());
  return std::string(zeros, alphabet[0]) + digits;
}
