// CID text as users write it: multibase text, the bare "Qm" form of version 0, either
// of them behind an "/ipfs/" path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cid/cid.hpp"

namespace quarn {

constexpr size_t kNoTextPosition = SIZE_MAX;

// Reads the CID written in `text`; bytes decoded beyond the CID's digest are ignored.
// On failure `*failed_at` (when given) is the offset in `text` where the failure was
// found, or kNoTextPosition where no place in the text applies:
//   text too short                  where the text ends
//   unknown prefix                  the prefix
//   text that does not decode       as decode_in_base says: first of all the first
//                                   character outside the alphabet, in every base
//   decoded bytes that end too soon where the text ends, in every base
//   any other bad byte of the CID   the symbol holding the byte's first bit
// So every failure has a position but one: a bad byte of the CID decoded from a
// big-number base (base10, base36, base58, the bare "Qm" form too). Those bases
// write the bytes as one number rather than a few bits per symbol, so no symbol
// holds the byte at fault; a bad character in them, or bytes that end too soon,
// still have their position.
CidError parse_cid_text(const char* text, size_t n, Cid& out, size_t* failed_at = nullptr);

}  // namespace quarn
