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
//   text that does not decode       as multibase.hpp says (a bad character, ...)
//   decoded bytes that end too soon where the text ends
//   any other bad byte of the CID   the symbol holding the byte's first bit; none
//                                   for a big-number base (base10, base36, base58)
CidError parse_cid_text(const char* text, size_t n, Cid& out, size_t* failed_at = nullptr);

}  // namespace quarn
