// Conversion of decoded IPLD values into R objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/registry.hpp"
#include "ipld/value.hpp"

namespace quarn {

// The R object of the value's root (node 0). Every R vector is allocated once,
// at its final length.
RHandle ipld_to_r(const IpldValue& value);

// A named list of `n` values held in one store: element i is the subtree rooted
// at node roots[i], named names[i]. Made in one pass, as one tree.
RHandle ipld_named_list_to_r(const IpldValue& store, const uint64_t* roots, const std::string_view* names,
                             size_t n);

}  // namespace quarn
