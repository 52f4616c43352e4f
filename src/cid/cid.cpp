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
constexpr char kBase32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";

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

// Every pair of base32 characters, indexed by the ten bits they stand for:
// a group of five bytes is then four lookups rather than eight. Texts of links
// and block names are written here by the hundred thousand.
struct Base32Pairs {
  char pair[1024][2];
  constexpr Base32Pairs() : pair() {
    for (int i = 0; i < 1024; ++i) {
      pair[i][0] = kBase32Lower[i >> 5];
      pair[i][1] = kBase32Lower[i & 31];
    }
  }
};
constexpr Base32Pairs kBase32Pairs;

size_t base32_size(size_t n) { return (n * 8 + 4) / 5; }

// Lower-case base32 without padding of bin[0..n), base32_size(n) characters at o.
void write_base32(const uint8_t* bin, size_t n, char* o) {
  size_t i = 0;
  for (; i + 5 <= n; i += 5, o += 8) {
    const uint64_t g = (static_cast<uint64_t>(bin[i]) << 32) | (static_cast<uint64_t>(bin[i + 1]) << 24) |
                       (static_cast<uint64_t>(bin[i + 2]) << 16) | (static_cast<uint64_t>(bin[i + 3]) << 8) |
                       bin[i + 4];
    std::memcpy(o, kBase32Pairs.pair[g >> 30], 2);
    std::memcpy(o + 2, kBase32Pairs.pair[(g >> 20) & 1023], 2);
    std::memcpy(o + 4, kBase32Pairs.pair[(g >> 10) & 1023], 2);
    std::memcpy(o + 6, kBase32Pairs.pair[g & 1023], 2);
  }
  if (i == n) return;
  uint64_t group = 0;
  for (size_t j = 0; j < 5; ++j) group = (group << 8) | (i + j < n ? bin[i + j] : 0);
  const size_t chars = base32_size(n - i);
  for (size_t k = 0; k < chars; ++k) o[k] = kBase32Lower[(group >> (35 - 5 * k)) & 31];
}

// The version, the codec and the hash code as varints, the digest size and the digest.
constexpr size_t kMaxCidBytes = 3 * kMaxUvarintBytes + 1 + sizeof(Cid::digest);

// The binary form (see cid_to_bytes) at `out`; returns its size.
size_t write_cid_bytes(const Cid& cid, uint8_t* out) {
  size_t n = 0;
  if (cid.version == 1) {
    out[n++] = 0x01;
    n += put_uvarint(out + n, cid.codec);
  }
  n += put_uvarint(out + n, cid.hash_code);
  out[n++] = cid.digest_size;
  std::memcpy(out + n, cid.digest, cid.digest_size);
  return n + cid.digest_size;
}

}  // namespace

std::string cid_to_bytes(const Cid& cid) {
  uint8_t bin[kMaxCidBytes];
  return std::string(reinterpret_cast<const char*>(bin), write_cid_bytes(cid, bin));
}

void append_cid_text(const Cid& cid, std::string& out) {
  uint8_t bin[kMaxCidBytes];
  const size_t n = write_cid_bytes(cid, bin);
  if (cid.version == 0) {
    out += base58btc_encode(bin, n);
    return;
  }
  const size_t at = out.size();
  out.resize(at + 1 + base32_size(n));
  out[at] = 'b';
  write_base32(bin, n, &out[at + 1]);
}

std::string cid_to_text(const Cid& cid) {
  std::string out;
  append_cid_text(cid, out);
  return out;
}

bool operator==(const Cid& a, const Cid& b) {
  return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
         a.digest_size == b.digest_size && std::memcmp(a.digest, b.digest, 64) == 0;
}

}  // namespace quarn
