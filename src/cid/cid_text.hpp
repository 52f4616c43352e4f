// CID text as users write it: multibase text, the bare "Qm" form of version 0, either
// of them behind an "/ipfs/" path.
#pragma once

#include <cstddef>

#include "cid/cid.hpp"

namespace quarn {

// Reads the CID written in `text`; bytes decoded beyond the CID's digest are ignored.
CidError parse_cid_text(const char* text, size_t n, Cid& out);

}  // namespace quarn
