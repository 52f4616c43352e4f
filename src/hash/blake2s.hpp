// BLAKE2s (RFC 7693) without a key, for any digest length from 1 to 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr size_t kBlake2sMaxSize = 32;

// Writes `out_size` (1..32) bytes to `out`.
void blake2s(const uint8_t* data, size_t size, uint8_t* out, size_t out_size);

}  // namespace quarn
