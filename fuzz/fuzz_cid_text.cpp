// CID text and binary CIDs. A text that parses must come back equal from its own
// text form; bytes that read as a binary CID must come back equal from their own
// binary form. Big-number multibase texts are also checked against a plain
// digit-by-digit conversion, since the decoder itself splits and multiplies.
#include <algorithm>
#include <string>
#include <vector>

#include "cid/cid.hpp"
#include "cid/cid_text.hpp"
#include "cid/multibase.hpp"
#include "fuzz_support.hpp"

using namespace quarn;

namespace {

// The reference is quadratic; past this many characters it would slow the run down.
constexpr size_t kReferenceLimit = 3000;

const char* big_number_alphabet(char prefix) {
  switch (prefix) {
    case '9': return "0123456789";
    case 'k': return "0123456789abcdefghijklmnopqrstuvwxyz";
    case 'K': return "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    case 'Z': return "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
    case 'z': return "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    default: return nullptr;
  }
}

// Base36 accepts either case by folding the text to its own case first.
char fold(char prefix, char c) {
  if (prefix == 'k' && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (prefix == 'K' && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

// number = number * factor + addend, on little-endian 32-bit limbs.
FUZZ_UNTRACED
void multiply_add(std::vector<uint32_t>& limbs, uint32_t factor, uint32_t addend) {
  uint64_t carry = addend;
  for (uint32_t& limb : limbs) {
    carry += uint64_t{limb} * factor;
    limb = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
}

// Schoolbook conversion, a few digits per pass.
FUZZ_UNTRACED
bool reference_big_number(const char* text, size_t n, std::string& out) {
  const std::string alphabet = big_number_alphabet(text[0]);
  const uint32_t radix = static_cast<uint32_t>(alphabet.size());
  std::vector<uint32_t> limbs;
  size_t zeros = 0;
  bool leading = true;
  uint32_t factor = 1, addend = 0;
  for (size_t i = 1; i < n; ++i) {
    const size_t digit = alphabet.find(fold(text[0], text[i]));
    if (digit == std::string::npos) return false;
    leading = leading && digit == 0;
    zeros += leading ? 1 : 0;
    if (uint64_t{factor} * radix > UINT32_MAX) {
      multiply_add(limbs, factor, addend);
      factor = 1;
      addend = 0;
    }
    factor *= radix;
    addend = addend * radix + static_cast<uint32_t>(digit);
  }
  multiply_add(limbs, factor, addend);
  out.assign(zeros, '\0');
  bool started = false;
  for (size_t i = limbs.size(); i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const char byte = static_cast<char>(limbs[i] >> shift);
      started = started || byte != 0;
      if (started) out.push_back(byte);
    }
  }
  return true;
}

void check_big_number(const char* text, size_t n) {
  if (n == 0 || n > kReferenceLimit || big_number_alphabet(text[0]) == nullptr) return;
  std::string decoded, expected;
  const bool ok = decode_multibase(text, n, decoded);
  FUZZ_CHECK(ok == reference_big_number(text, n, expected));
  if (ok) FUZZ_CHECK(decoded == expected);
  // A caller that reads only the first bytes (as the CID text parser does) gets
  // the same verdict and at least those bytes, equal to the whole conversion's.
  constexpr size_t kHead = 104;
  std::string head;
  FUZZ_CHECK(decode_multibase(text, n, head, kHead) == ok);
  if (ok) {
    FUZZ_CHECK(head.size() >= std::min(kHead, decoded.size()) && head.size() <= decoded.size());
    FUZZ_CHECK(decoded.compare(0, head.size(), head) == 0);
  }
}

void check_text(const char* text, size_t n) {
  Cid cid;
  const CidError error = parse_cid_text(text, n, cid);
  if (error != CidError::None) {
    FUZZ_CHECK(*message(error) != '\0');
    return;
  }
  fuzz::check_cid(cid);
  const std::string form = cid_to_text(cid);
  if (cid.version == 0) {
    FUZZ_CHECK(form.size() == 46 && form.compare(0, 2, "Qm") == 0);
  } else {
    FUZZ_CHECK(form[0] == 'b' && form.size() == 1 + (cid_to_bytes(cid).size() * 8 + 4) / 5);
  }
  Cid back;
  FUZZ_CHECK(parse_cid_text(form.data(), form.size(), back) == CidError::None && back == cid);
}

void check_binary(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  Cid cid;
  if (read_cid(source, cid) != CidError::None) return;
  fuzz::check_cid(cid);
  const size_t taken = size - source.remaining();
  const std::string bytes = cid_to_bytes(cid);
  MemorySource again(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Cid back;
  FUZZ_CHECK(read_cid(again, back) == CidError::None && again.remaining() == 0 && back == cid);
  // Only a ten-byte varint whose last byte carries dropped bits is written back differently.
  const uint64_t kTenBytes = uint64_t{1} << 63;
  if (taken == bytes.size() && cid.codec < kTenBytes && cid.hash_code < kTenBytes) {
    FUZZ_CHECK(std::memcmp(bytes.data(), data, taken) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  check_text(text, size);
  check_big_number(text, size);
  check_binary(data, size);
  return 0;
}
