#include "ipld/to_r.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/fault.hpp"
#include "host/values.hpp"

namespace quarn {

namespace {

// The R objects of a value are made in one RTreeBuilder pass, in which nothing
// may throw or allocate on the C++ heap. Everything that can fail or allocate is
// done beforehand: texts are checked, link texts rendered and the number of
// builder slots counted.
class Converter {
 public:
  explicit Converter(const IpldValue& value) : v_(value) {}

  RHandle run() {
    prepare();
    const size_t slots = slots_needed(0);
    auto fill = [this](RTreeBuilder& b) { convert(b, 0, 0); };
    return RTreeBuilder::build(slots, fill);
  }

 private:
  // Faults for texts R cannot hold and for unknown kinds, before any R object
  // exists; renders every link's text.
  void prepare() {
    for (size_t i = 0; i < v_.nodes.size(); ++i) {
      const IpldKind kind = v_.nodes[i].kind;
      if (kind == IpldKind::String) check_char(text(i));
      if (kind > IpldKind::Link) QUARN_FAULT("unknown IPLD node kind");
    }
    link_ends_.reserve(v_.cids.size());
    for (const Cid& cid : v_.cids) {
      link_text_ += cid_to_text(cid);
      link_ends_.push_back(link_text_.size());
    }
  }

  // The most builder slots that converting node i holds at once, its own
  // result included: child j of a container is made while the j before it
  // wait, and a map's names wait next to the finished list.
  size_t slots_needed(uint64_t i) const {
    const IpldNode& n = v_.nodes[i];
    if (n.kind == IpldKind::List) {
      size_t most = 1;
      uint64_t child = i + 1;
      for (uint64_t k = 0; k < n.a; ++k, child = v_.subtree_end(child)) {
        most = std::max<size_t>(most, k + slots_needed(child));
      }
      return most;
    }
    if (n.kind == IpldKind::Map) {
      size_t most = 2;
      for (uint64_t k = 0; k < n.a; ++k) most = std::max<size_t>(most, k + slots_needed(key(n, k) + 1));
      return most;
    }
    return 1;
  }

  // Makes the R object of node i in slot `at`. Runs inside the builder's unwind
  // region (see RTreeBuilder).
  void convert(RTreeBuilder& b, uint64_t i, size_t at) const {
    const IpldNode& n = v_.nodes[i];
    switch (n.kind) {
      case IpldKind::Null: return b.null(at);
      case IpldKind::Bool: return b.logical(at, n.a != 0);
      case IpldKind::Integer: return integer(b, at, v_.integer(i));
      case IpldKind::Float: {
        double d;
        std::memcpy(&d, &n.a, sizeof d);
        return b.real(at, d);
      }
      case IpldKind::String: return b.string(at, text(i));
      case IpldKind::Bytes:
        return b.raw(at, reinterpret_cast<const uint8_t*>(v_.content(i)), static_cast<size_t>(n.b));
      case IpldKind::Link: return b.string(at, link_text(n.a));
      case IpldKind::List: return list(b, i, at);
      case IpldKind::Map: return map(b, i, at);
    }
  }

  static void integer(RTreeBuilder& b, size_t at, __int128 n) {
    // -2^31 is R's NA_integer_ bit pattern, so it goes back as a double like any
    // integer outside R's range.
    if (n > INT32_MIN && n <= INT32_MAX) return b.integer(at, static_cast<int32_t>(n));
    if (n >= INT64_MIN && n <= INT64_MAX) return b.real(at, static_cast<double>(static_cast<int64_t>(n)));
    b.real(at, static_cast<double>(n));
  }

  void list(RTreeBuilder& b, uint64_t i, size_t at) const {
    const IpldNode& n = v_.nodes[i];
    uint64_t child = i + 1;
    for (uint64_t k = 0; k < n.a; ++k, child = v_.subtree_end(child)) convert(b, child, at + k);
    b.list(at, static_cast<size_t>(n.a));
  }

  // Entries in key order; the names are set once the list is complete.
  void map(RTreeBuilder& b, uint64_t i, size_t at) const {
    const IpldNode& n = v_.nodes[i];
    const size_t count = static_cast<size_t>(n.a);
    for (size_t k = 0; k < count; ++k) convert(b, key(n, k) + 1, at + k);
    b.list(at, count);
    b.start_names(at, count);
    for (size_t k = 0; k < count; ++k) b.name(k, text(key(n, k)));
    b.attach_names(at);
  }

  // The key node of entry k of a map, in key order.
  uint64_t key(const IpldNode& map, uint64_t k) const { return v_.map_keys[map.c + k]; }

  std::string_view text(uint64_t i) const {
    return std::string_view(v_.content(i), static_cast<size_t>(v_.nodes[i].b));
  }

  std::string_view link_text(uint64_t k) const {
    const size_t begin = k == 0 ? 0 : link_ends_[k - 1];
    return std::string_view(link_text_.data() + begin, link_ends_[k] - begin);
  }

  const IpldValue& v_;
  std::string link_text_;           // the texts of v_.cids, back to back
  std::vector<size_t> link_ends_;   // where each of them ends
};

}  // namespace

RHandle ipld_to_r(const IpldValue& value) {
  Converter converter(value);
  return converter.run();
}

}  // namespace quarn
