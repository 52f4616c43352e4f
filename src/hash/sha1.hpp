// SHA-1 (FIPS 180-4), for the CIDs that still name it. Broken for collisions; it
// is here to check what others wrote, not to choose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr size_t kSha1Size = 20;

void sha1(const uint8_t* data, size_t size, uint8_t out[kSha1Size]);

}  // namespace quarn
