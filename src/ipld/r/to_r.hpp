// Conversion of decoded IPLD values into R objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/registry.hpp"
#include "ipld/value.hpp"

namespace quarn {

// The R object of the value's root (node 0). Every R vector is allocated once,
// at its final length.
RHandle ipld_to_r(const IpldValue& value);

// Appends the texts of n CIDs to `texts`, exactly as cid_to_text writes them,
// back to back, and to `ends` where each of them ends.
void render_cid_texts(const Cid* cids, size_t n, std::string& texts, std::vector<size_t>& ends);

}  // namespace quarn
