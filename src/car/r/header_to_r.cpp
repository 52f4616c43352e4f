/*
 * Turns a decoded archive header into a named R list, writing each root as CID text first.
 */
#include "car/r/header_to_r.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "cid/cid.hpp"
#include "host/values.hpp"

namespace quarn {

RHandle car_header_to_r(const CarHeaderRecord& header) {
  std::vector<std::string> roots;
  roots.reserve(header.roots.size());
  for (const Cid& root : header.roots) roots.push_back(cid_to_text(root));
  // The views borrow the characters of the strings in roots, so roots must be complete before this
  // line and outlive make_strings.
  std::vector<std::string_view> views(roots.begin(), roots.end());
  RHandle values[] = {make_integer(static_cast<int32_t>(header.version)),
                      make_strings(views.data(), views.size())};
  const std::string_view names[] = {"version", "roots"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
