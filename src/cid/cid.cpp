#include "cid/cid.hpp"

#include <cstring>
#include <vector>

namespace quarn {

const char* message(CidError error) {
  switch (error) {
    case CidError::None: return "";
    case CidError::CidTextTooShort: return "Input too short";
    case CidError::MultihashUnreadable: return "Failed to parse multihash";
    case CidError::VersionUnrecognised: return "Unrecognized CID version";
    case CidError::VarintMalformed: return "Failed to decode unsigned varint format";
    case CidError::InputEnded: return "unexpected end of file";
    case CidError::InputEndedInDigest: return "failed to fill whole buffer";
    case CidError::ExplicitVersionZero: return "CIDv0 cannot be specified in CIDv1 format";
  }
  return "";
}

namespace {

const char kBase58Btc[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
const char kBase32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";

std::string base58btc_encode(const uint8_t* bytes, size_t n) {
  size_t zeros = 0;
  while (zeros < n && bytes[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.37: enough digits for the number.
  std::vector<uint8_t> digits((n - zeros) * 137 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < n; ++i) {
    unsigned carry = bytes[i];
    for (size_t j = 0; j < used || carry != 0; ++j) {
      if (j == used) ++used;
      carry += 256u * digits[j];
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (size_t j = used; j-- > 0;) out.push_back(kBase58Btc[digits[j]]);
  return out;
}

void base32_encode(std::string& out, const std::string& bytes) {
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Lower[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32Lower[(acc << (5 - bits)) & 31]);
}

}  // namespace

std::string cid_to_bytes(const Cid& cid) {
  std::string out;
  if (cid.version == 1) {
    out.push_back(0x01);
    append_uvarint(out, cid.codec);
  }
  append_uvarint(out, cid.hash_code);
  out.push_back(static_cast<char>(cid.digest_size));
  out.append(reinterpret_cast<const char*>(cid.digest), cid.digest_size);
  return out;
}

std::string cid_to_text(const Cid& cid) {
  std::string bytes = cid_to_bytes(cid);
  if (cid.version == 0) {
    return base58btc_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::string out;
  out.reserve(1 + (bytes.size() * 8 + 4) / 5);
  out.push_back('b');
  base32_encode(out, bytes);
  return out;
}

bool operator==(const Cid& a, const Cid& b) {
  return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
         a.digest_size == b.digest_size && std::memcmp(a.digest, b.digest, 64) == 0;
}

}  // namespace quarn
