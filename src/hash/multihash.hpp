// Checking a multihash digest against the data it names, and the names of the
// multihash codes as the multicodec table gives them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr uint64_t kIdentityCode = 0x00;
constexpr uint64_t kSha1Code = 0x11;
constexpr uint64_t kSha2_256Code = 0x12;
constexpr uint64_t kSha2_512Code = 0x13;
constexpr uint64_t kSha2_384Code = 0x20;
constexpr uint64_t kDblSha2_256Code = 0x56;
constexpr uint64_t kSha2_512_224Code = 0x1014;
constexpr uint64_t kSha2_512_256Code = 0x1015;
constexpr uint64_t kBlake2b8Code = 0xb201;  // blake2b-8; blake2b-(8k) is 0xb200 + k, to 0xb240
constexpr uint64_t kBlake2b256Code = 0xb220;
constexpr uint64_t kBlake2s8Code = 0xb241;  // blake2s-8; blake2s-(8k) is 0xb240 + k, to 0xb260
constexpr uint64_t kBlake2s256Code = 0xb260;

enum class DigestCheck : uint8_t { Match, Mismatch, Unsupported };

// Whether check_digest can compute the hash the code names.
bool can_check(uint64_t hash_code);

// The hash's full output in bytes (64 at most), or 0 for identity and for the
// codes that cannot be checked.
size_t hash_output_size(uint64_t hash_code);

// Hashes the data with the code's hash into `out` and gives hash_output_size(code),
// or 0 (writing nothing) when that is 0.
size_t hash_digest(uint64_t hash_code, const uint8_t* data, size_t size, uint8_t out[64]);

// Whether `digest` is the digest of the data under the code's hash. A digest shorter
// than the hash's output is compared on its length (a truncated multihash; an empty
// one matches any data); a longer one never matches. identity (0x00): the digest
// must equal the data exactly, length and all.
DigestCheck check_digest(uint64_t hash_code, const uint8_t* data, size_t size, const uint8_t* digest,
                         size_t digest_size);

// The multicodec table's name of a multihash code ("identity", "sha2-256",
// "blake2b-256", ...), or nullptr when the code is not one of the known ones.
const char* hash_name(uint64_t hash_code);

}  // namespace quarn
