// The hash functions behind check_digest. SHA-256's two compression paths (the
// portable one and, where the processor has them, the SHA instructions) give
// the same digest of the input, and the same state from a state and blocks of
// the input; sha2-256 and dbl-sha2-256 are those digests. For every code that
// check_digest can compute, the data's own digest (and every prefix of it, the
// truncated form) is a Match; with one byte flipped, or one byte more, a
// Mismatch; identity matches the data exactly and nothing else. A code it
// cannot compute, picked from the input, is Unsupported.
//
// Input: the data (also read as a state and blocks for the compression check);
// its first bytes also pick the truncation, the flipped byte and the other code.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "hash/multihash.hpp"
#include "hash/sha256.hpp"

using namespace quarn;

namespace {

// Every code check_digest may know: the fixed ones and the two BLAKE2 families.
const std::vector<uint64_t>& known_codes() {
  static const std::vector<uint64_t> codes = [] {
    std::vector<uint64_t> c = {kIdentityCode, kSha1Code,        kSha2_256Code,     kSha2_512Code,
                               kSha2_384Code, kDblSha2_256Code, kSha2_512_224Code, kSha2_512_256Code};
    for (uint64_t k = 0; k < 64; ++k) c.push_back(kBlake2b8Code + k);
    for (uint64_t k = 0; k < 32; ++k) c.push_back(kBlake2s8Code + k);
    return c;
  }();
  return codes;
}

// The output size each code's hash has, written down apart from multihash.cpp.
size_t expected_output_size(uint64_t code) {
  switch (code) {
    case kIdentityCode: return 0;
    case kSha1Code: return 20;
    case kSha2_256Code:
    case kDblSha2_256Code:
    case kSha2_512_256Code: return 32;
    case kSha2_512Code: return 64;
    case kSha2_384Code: return 48;
    case kSha2_512_224Code: return 28;
    default: break;
  }
  if (code >= kBlake2b8Code && code < kBlake2b8Code + 64)
    return static_cast<size_t>(code - kBlake2b8Code + 1);
  if (code >= kBlake2s8Code && code < kBlake2s8Code + 32)
    return static_cast<size_t>(code - kBlake2s8Code + 1);
  return 0;
}

uint8_t pick(const uint8_t* data, size_t size, size_t i) { return i < size ? data[i] : 0; }

void check_sha256_paths(const uint8_t* data, size_t size) {
  uint8_t portable[kSha256Size], best[kSha256Size];
  sha256_on(Sha256Path::Portable, data, size, portable);
  sha256(data, size, best);
  FUZZ_CHECK(std::memcmp(portable, best, kSha256Size) == 0);
  if (!sha256_path_available(Sha256Path::ShaInstructions)) return;
  uint8_t instructions[kSha256Size];
  sha256_on(Sha256Path::ShaInstructions, data, size, instructions);
  FUZZ_CHECK(std::memcmp(portable, instructions, kSha256Size) == 0);
  // The compression functions alone, from any state: the first 32 bytes, then
  // the whole 64-byte blocks behind them.
  if (size < 32) return;
  uint32_t a[8], b[8];
  for (int i = 0; i < 8; ++i) {
    a[i] = static_cast<uint32_t>(data[4 * i]) << 24 | static_cast<uint32_t>(data[4 * i + 1]) << 16 |
           static_cast<uint32_t>(data[4 * i + 2]) << 8 | data[4 * i + 3];
    b[i] = a[i];
  }
  const size_t blocks = (size - 32) / 64;
  sha256_blocks_portable(a, data + 32, blocks);
  sha256_blocks_sha_ni(b, data + 32, blocks);
  FUZZ_CHECK(std::memcmp(a, b, sizeof a) == 0);
}

void check_code(uint64_t code, const uint8_t* data, size_t size) {
  FUZZ_CHECK(can_check(code));
  const size_t n = hash_output_size(code);
  FUZZ_CHECK(n == expected_output_size(code));
  FUZZ_CHECK(hash_name(code) != nullptr);
  std::vector<uint8_t> digest(code == kIdentityCode ? size : n);
  uint8_t out[64] = {};
  FUZZ_CHECK(hash_digest(code, data, size, out) == n);
  if (code == kIdentityCode) {
    if (size != 0) std::memcpy(digest.data(), data, size);
  } else {
    std::memcpy(digest.data(), out, n);
  }
  const size_t len = digest.size();
  FUZZ_CHECK(check_digest(code, data, size, digest.data(), len) == DigestCheck::Match);
  // A truncated digest is compared on its length; identity is compared whole.
  const size_t cut = len == 0 ? 0 : pick(data, size, 0) % len;
  FUZZ_CHECK(check_digest(code, data, size, digest.data(), cut) ==
             (code == kIdentityCode && cut < len ? DigestCheck::Mismatch : DigestCheck::Match));
  // One byte longer never matches.
  std::vector<uint8_t> longer(digest);
  longer.push_back(pick(data, size, 1));
  FUZZ_CHECK(check_digest(code, data, size, longer.data(), longer.size()) == DigestCheck::Mismatch);
  if (len == 0) return;
  std::vector<uint8_t> flipped(digest);
  const size_t at = pick(data, size, 2) % len;
  flipped[at] = static_cast<uint8_t>(flipped[at] ^ (1u << (pick(data, size, 3) % 8)));
  FUZZ_CHECK(check_digest(code, data, size, flipped.data(), len) == DigestCheck::Mismatch);
  // Flipped inside the truncated part too (when the cut keeps that byte).
  if (code != kIdentityCode && at < cut) {
    FUZZ_CHECK(check_digest(code, data, size, flipped.data(), cut) == DigestCheck::Mismatch);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_sha256_paths(data, size);
  uint8_t once[kSha256Size], twice[kSha256Size], out[64];
  sha256_on(Sha256Path::Portable, data, size, once);
  sha256_on(Sha256Path::Portable, once, sizeof once, twice);
  FUZZ_CHECK(hash_digest(kSha2_256Code, data, size, out) == kSha256Size && std::memcmp(out, once, 32) == 0);
  FUZZ_CHECK(hash_digest(kDblSha2_256Code, data, size, out) == kSha256Size &&
             std::memcmp(out, twice, 32) == 0);

  for (uint64_t code : known_codes()) check_code(code, data, size);

  // A code from the input: known ones are checked as above, others are Unsupported.
  uint64_t other = 0;
  for (size_t i = 4; i < 8; ++i) other = other << 8 | pick(data, size, i);
  if (pick(data, size, 8) & 1) other = 0xb200 + (other & 0x7f);  // near the BLAKE2 ranges
  if (expected_output_size(other) != 0 || other == kIdentityCode) {
    check_code(other, data, size);
  } else {
    FUZZ_CHECK(!can_check(other) && hash_output_size(other) == 0 && hash_digest(other, data, size, out) == 0);
    FUZZ_CHECK(check_digest(other, data, size, once, sizeof once) == DigestCheck::Unsupported);
  }
  return 0;
}
