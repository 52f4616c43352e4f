// Conversion of decoded IPLD values into R objects.
#pragma once

#include "host/registry.hpp"
#include "ipld/value.hpp"

namespace quarn {

// The R object of the value's root. Children are converted before their parent
// is allocated, so every R vector is allocated once at its final length.
RHandle ipld_to_r(const IpldValue& value);

}  // namespace quarn
