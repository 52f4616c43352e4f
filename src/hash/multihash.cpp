// One dispatch from multihash codes to the hashes of this folder, and the names.
#include "hash/multihash.hpp"

#include <cstring>

#include "hash/blake2b.hpp"
#include "hash/blake2s.hpp"
#include "hash/sha1.hpp"
#include "hash/sha256.hpp"
#include "hash/sha512.hpp"

namespace quarn {

namespace {

// Maps a multihash code to an output length, a hash call or a name. The length lookup decides
// which codes can be computed: digesting and checking both rely on its result, with 0 meaning no
// hash, and identity is handled apart by comparing the data itself. Names come from separate
// tables that cover more codes than can be computed, so having a name does not mean a digest can
// be checked. Both bounds of this range test are inclusive.
bool in_range(uint64_t code, uint64_t first, uint64_t last) { return code >= first && code <= last; }

struct NamedCode {
  uint64_t code;
  const char* name;
};

// The single codes of the multicodec table's multihash tag (and a few hashes
// tagged otherwise that CIDs name).
const NamedCode kNames[] = {
    {0x00, "identity"},
    {0x11, "sha1"},
    {0x12, "sha2-256"},
    {0x13, "sha2-512"},
    {0x14, "sha3-512"},
    {0x15, "sha3-384"},
    {0x16, "sha3-256"},
    {0x17, "sha3-224"},
    {0x18, "shake-128"},
    {0x19, "shake-256"},
    {0x1a, "keccak-224"},
    {0x1b, "keccak-256"},
    {0x1c, "keccak-384"},
    {0x1d, "keccak-512"},
    {0x1e, "blake3"},
    {0x20, "sha2-384"},
    {0x22, "murmur3-x64-64"},
    {0x23, "murmur3-32"},
    {0x56, "dbl-sha2-256"},
    {0xd4, "md4"},
    {0xd5, "md5"},
    {0x1012, "sha2-256-trunc254-padded"},
    {0x1013, "sha2-224"},
    {0x1014, "sha2-512-224"},
    {0x1015, "sha2-512-256"},
    {0x1022, "murmur3-x64-128"},
    {0x1052, "ripemd-128"},
    {0x1053, "ripemd-160"},
    {0x1054, "ripemd-256"},
    {0x1055, "ripemd-320"},
    {0x1100, "x11"},
    {0x1d01, "kangarootwelve"},
    {0x534d, "sm3-256"},
    {0xb401, "poseidon-bls12_381-a2-fc1"},
    {0xb402, "poseidon-bls12_381-a2-fc1-sc"},
};

// Families named "<prefix><8k>" for the codes first + k - 1, k = 1..count.
struct Family {
  uint64_t first;
  const char* prefix;
  int count;
};

// Order matters: make_family_names fills its rows in this order and hash_name counts rows the same
// way.
constexpr Family kFamilies[] = {
    {0xb201, "blake2b-", 64},  {0xb241, "blake2s-", 32},    {0xb301, "skein256-", 32},
    {0xb321, "skein512-", 64}, {0xb361, "skein1024-", 128},
};
// Must equal the sum of the counts above. Too small a value makes the compile-time fill run past
// the array, which does not compile.
constexpr int kFamilyCodes = 64 + 32 + 32 + 64 + 128;

// The longest name, "skein1024-1024", takes 14 characters and a terminator, so it fits in 16.
struct FamilyNames {
  char text[kFamilyCodes][16];
};

// Builds the names at compile time, so hash_name can return pointers that stay valid for the whole
// run. The zero-initialized rows supply each terminator.
constexpr FamilyNames make_family_names() {
  FamilyNames names{};
  int row = 0;
  for (const Family& f : kFamilies) {
    for (int k = 1; k <= f.count; ++k, ++row) {
      char* out = names.text[row];
      int n = 0;
      for (const char* p = f.prefix; *p != '\0'; ++p) out[n++] = *p;
      const int bits = 8 * k;
      // Digits are written from the highest place down, without leading zeros: 8 gives "8", 256
      // gives "256", and 1024 keeps its inner zero because it also passes the test for 100.
      if (bits >= 1000) out[n++] = char('0' + bits / 1000);
      if (bits >= 100) out[n++] = char('0' + bits / 100 % 10);
      if (bits >= 10) out[n++] = char('0' + bits / 10 % 10);
      out[n++] = char('0' + bits % 10);
    }
  }
  return names;
}

constexpr FamilyNames kFamilyNames = make_family_names();

}  // namespace

size_t hash_output_size(uint64_t code) {
  switch (code) {
    case kSha1Code: return kSha1Size;
    case kSha2_256Code:
    case kDblSha2_256Code: return kSha256Size;
    case kSha2_512Code: return sha512_size(Sha512Variant::Sha512);
    case kSha2_384Code: return sha512_size(Sha512Variant::Sha384);
    case kSha2_512_224Code: return sha512_size(Sha512Variant::Sha512_224);
    case kSha2_512_256Code: return sha512_size(Sha512Variant::Sha512_256);
  }
  // The offset in the range gives the length in bytes: 0xb220 - 0xb201 + 1 = 32, which is
  // blake2b-256.
  if (in_range(code, kBlake2b8Code, kBlake2b8Code + 63)) return size_t(code - kBlake2b8Code + 1);
  if (in_range(code, kBlake2s8Code, kBlake2s8Code + 31)) return size_t(code - kBlake2s8Code + 1);
  return 0;
}

bool can_check(uint64_t code) { return code == kIdentityCode || hash_output_size(code) != 0; }

// The buffer is always taken as 64 bytes, but only the first n are written. For a code with n = 0
// no case or range below matches, so it stays untouched.
size_t hash_digest(uint64_t code, const uint8_t* data, size_t size, uint8_t out[64]) {
  const size_t n = hash_output_size(code);
  switch (code) {
    case kSha1Code: sha1(data, size, out); return n;
    case kSha2_256Code: sha256(data, size, out); return n;
    // The second pass hashes the 32 raw bytes of the first digest, not a hex form of it.
    case kDblSha2_256Code: {
      uint8_t once[kSha256Size];
      sha256(data, size, once);
      sha256(once, sizeof once, out);
      return n;
    }
    case kSha2_512Code: sha512(Sha512Variant::Sha512, data, size, out); return n;
    case kSha2_384Code: sha512(Sha512Variant::Sha384, data, size, out); return n;
    case kSha2_512_224Code: sha512(Sha512Variant::Sha512_224, data, size, out); return n;
    case kSha2_512_256Code: sha512(Sha512Variant::Sha512_256, data, size, out); return n;
  }
  if (in_range(code, kBlake2b8Code, kBlake2b8Code + 63)) blake2b(data, size, out, n);
  if (in_range(code, kBlake2s8Code, kBlake2s8Code + 31)) blake2s(data, size, out, n);
  return n;
}

DigestCheck check_digest(uint64_t code, const uint8_t* data, size_t size, const uint8_t* digest,
                         size_t digest_size) {
  if (code == kIdentityCode) {
    // Lengths are compared first, so memcmp never reads past either buffer, and it is skipped for
    // empty data, where the pointers may be null.
    const bool same = digest_size == size && (size == 0 || std::memcmp(digest, data, size) == 0);
    return same ? DigestCheck::Match : DigestCheck::Mismatch;
  }
  const size_t n = hash_output_size(code);
  if (n == 0) return DigestCheck::Unsupported;
  // Has to come before the comparison: it keeps digest_size within the n bytes that hash_digest
  // fills in.
  if (digest_size > n) return DigestCheck::Mismatch;
  uint8_t out[64];
  hash_digest(code, data, size, out);
  const bool same = digest_size == 0 || std::memcmp(out, digest, digest_size) == 0;
  return same ? DigestCheck::Match : DigestCheck::Mismatch;
}

const char* hash_name(uint64_t code) {
  for (const NamedCode& c : kNames)
    if (c.code == code) return c.name;
  // Row of the current family's first name. For 0xb260 the blake2b family is skipped, adding 64,
  // and the offset 31 leads to row 95, "blake2s-256".
  int row = 0;
  for (const Family& f : kFamilies) {
    if (in_range(code, f.first, f.first + uint64_t(f.count) - 1))
      return kFamilyNames.text[row + int(code - f.first)];
    row += f.count;
  }
  return nullptr;
}

}  // namespace quarn
