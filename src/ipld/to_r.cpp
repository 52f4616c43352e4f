#include "ipld/to_r.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#include "host/fault.hpp"
#include "host/guard.hpp"
#include "host/values.hpp"

namespace quarn {

namespace {

RHandle integer_to_r(__int128 n) {
  // -2^31 is R's NA_integer_ bit pattern, so it goes back as a double like any
  // integer outside R's range.
  if (n > INT32_MIN && n <= INT32_MAX) return make_integer(static_cast<int32_t>(n));
  if (n >= INT64_MIN && n <= INT64_MAX) return make_double(static_cast<double>(static_cast<int64_t>(n)));
  return make_double(static_cast<double>(n));
}

class Converter {
 public:
  explicit Converter(const IpldValue& value) : v_(value) {}

  RHandle convert(uint64_t i) {
    const IpldNode& n = v_.nodes[i];
    switch (n.kind) {
      case IpldKind::Null: return make_null();
      case IpldKind::Bool: return make_logical(n.a != 0);
      case IpldKind::Integer: return integer_to_r(v_.integer(i));
      case IpldKind::Float: {
        double d;
        std::memcpy(&d, &n.a, sizeof d);
        return make_double(d);
      }
      case IpldKind::String: return make_string(text(i));
      case IpldKind::Bytes:
        return make_raw(reinterpret_cast<const uint8_t*>(v_.content(i)), static_cast<size_t>(n.b));
      case IpldKind::List: return list(i);
      case IpldKind::Map: return map(i);
      case IpldKind::Link: return make_string(cid_to_text(v_.cids[n.a]));
    }
    QUARN_FAULT("unknown IPLD node kind");
  }

 private:
  std::string_view text(uint64_t i) const {
    return std::string_view(v_.content(i), static_cast<size_t>(v_.nodes[i].b));
  }

  RHandle list(uint64_t i) {
    const IpldNode& n = v_.nodes[i];
    size_t mark = pending_.size();
    for (uint64_t child = i + 1, k = 0; k < n.a; ++k, child = v_.subtree_end(child)) {
      pending_.push_back(convert(child));
    }
    RHandle out = make_list(pending_.data() + mark, static_cast<size_t>(n.a));
    pending_.resize(mark);
    return out;
  }

  RHandle map(uint64_t i) {
    const IpldNode& n = v_.nodes[i];
    size_t mark = pending_.size(), name_mark = names_.size();
    for (uint64_t k = 0; k < n.a; ++k) {
      uint64_t key = v_.map_keys[n.c + k];
      names_.push_back(text(key));
      pending_.push_back(convert(key + 1));
    }
    RHandle out = make_list(pending_.data() + mark, static_cast<size_t>(n.a));
    pending_.resize(mark);
    std::string error;
    if (!set_names(out, names_.data() + name_mark, static_cast<size_t>(n.a), &error)) QUARN_FAULT(error);
    names_.resize(name_mark);
    return out;
  }

  const IpldValue& v_;
  std::vector<RHandle> pending_;         // converted children not yet in their parent
  std::vector<std::string_view> names_;  // keys of the maps being converted
};

}  // namespace

RHandle ipld_to_r(const IpldValue& value) {
  RAccessGuard guard;  // one group for the whole value; inner groups re-enter
  Converter converter(value);
  return converter.convert(0);
}

}  // namespace quarn
