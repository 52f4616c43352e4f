// An archive's header as R sees it, for decode_car() and the readers alike.
#pragma once

#include "car/car_reader.hpp"
#include "host/registry.hpp"

namespace quarn {

// list(version, roots), the roots as their CID texts, in file order.
RHandle car_header_to_r(const CarHeaderRecord& header);

}  // namespace quarn
