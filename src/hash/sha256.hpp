// SHA-256 (FIPS 180-4), with two ways of running its compression function: the
// portable one, and on x86-64 the processor's SHA instructions, picked at run
// time when the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr size_t kSha256Size = 32;

// The round constants, shared by both paths.
extern const uint32_t kSha256Round[64];

enum class Sha256Path : uint8_t { Portable, ShaInstructions };

// Whether this build and this processor can take the path; Portable always can.
bool sha256_path_available(Sha256Path path);

// The digest of `size` bytes, on the fastest path available.
void sha256(const uint8_t* data, size_t size, uint8_t out[kSha256Size]);

// The digest on the given path, which must be available (for tests and benchmarks).
void sha256_on(Sha256Path path, const uint8_t* data, size_t size, uint8_t out[kSha256Size]);

// The compression function over `count` 64-byte blocks, on each path. The SHA
// instruction one exists where sha256_path_available says it does and must not be
// called elsewhere; on other builds it is the portable one.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha256_blocks_sha_ni(uint32_t state[8], const uint8_t* blocks, size_t count);
bool sha256_sha_ni_available();

}  // namespace quarn
