// SHA-512 and the members of its family that differ only in the initial value and
// the length kept: SHA-384, SHA-512/224, SHA-512/256 (FIPS 180-4).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

enum class Sha512Variant : uint8_t { Sha512, Sha384, Sha512_224, Sha512_256 };

// The digest's length in bytes: 64, 48, 28 or 32.
size_t sha512_size(Sha512Variant variant);

// Writes sha512_size(variant) bytes to `out`.
void sha512(Sha512Variant variant, const uint8_t* data, size_t size, uint8_t* out);

}  // namespace quarn
