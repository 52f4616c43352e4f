// BLAKE2b (RFC 7693) without a key, for any digest length from 1 to 64 bytes. The
// length is a parameter of the hash, so a shorter digest is not a cut of a longer one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr size_t kBlake2bMaxSize = 64;

// Writes `out_size` (1..64) bytes to `out`.
void blake2b(const uint8_t* data, size_t size, uint8_t* out, size_t out_size);

}  // namespace quarn
