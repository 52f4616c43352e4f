#include "ipld/to_r.hpp"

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
// done beforehand by prepare(): texts are checked and link texts rendered.
class Converter {
 public:
  explicit Converter(const IpldValue& value) : v_(value) {}

  // Faults for texts R cannot hold and for unknown kinds, before any R object
  // exists, in the subtree rooted at node `root`.
  void prepare(uint64_t root) {
    const uint64_t end = v_.subtree_end(root);
    for (uint64_t i = root; i < end; ++i) {
      const IpldKind kind = v_.nodes[i].kind();
      if (kind == IpldKind::String) check_char(text(i));
      if (kind > IpldKind::Link) QUARN_FAULT("unknown IPLD node kind");
    }
  }

  // Renders the text of every link in the value.
  void render_links() {
    link_ends_.reserve(v_.cids.size());
    for (const Cid& cid : v_.cids) {
      link_text_ += cid_to_text(cid);
      link_ends_.push_back(link_text_.size());
    }
  }

  // Makes the R object of node i at element `at` of `parent`. Runs inside the
  // builder's unwind region (see RTreeBuilder).
  void convert(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
    const IpldNode& n = v_.nodes[i];
    switch (n.kind()) {
      case IpldKind::Null: return b.null(parent, at);
      case IpldKind::Bool: return b.logical(parent, at, n.bits() != 0);
      case IpldKind::Integer: return integer(b, parent, at, v_.integer(i));
      case IpldKind::Float: {
        double d;
        const uint64_t bits = n.bits();
        std::memcpy(&d, &bits, sizeof d);
        return b.real(parent, at, d);
      }
      case IpldKind::String: return b.string(parent, at, text(i));
      case IpldKind::Bytes:
        return b.raw(parent, at, reinterpret_cast<const uint8_t*>(v_.content(i)), static_cast<size_t>(n.length()));
      case IpldKind::Link: return b.string(parent, at, link_text(n.cid_index()));
      case IpldKind::List: return list(b, parent, at, i);
      case IpldKind::Map: return map(b, parent, at, i);
    }
  }

 private:
  static void integer(RTreeBuilder& b, SEXP parent, R_xlen_t at, Int128 n) {
    // -2^31 is R's NA_integer_ bit pattern, so it goes back as a double like any
    // integer outside R's range.
    if (n > INT32_MIN && n <= INT32_MAX) return b.integer(parent, at, static_cast<int32_t>(n));
    if (n >= INT64_MIN && n <= INT64_MAX) return b.real(parent, at, static_cast<double>(static_cast<int64_t>(n)));
    b.real(parent, at, static_cast<double>(n));
  }

  void list(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
    const size_t count = static_cast<size_t>(v_.count(i));
    SEXP x = b.list(parent, at, count);
    uint64_t child = i + 1;
    for (size_t k = 0; k < count; ++k, child = v_.subtree_end(child)) {
      convert(b, x, static_cast<R_xlen_t>(k), child);
    }
  }

  // Entries in key order.
  void map(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
    const size_t count = static_cast<size_t>(v_.count(i));
    SEXP x = b.named_list(parent, at, count, [&](size_t k) { return text(v_.map_key(i, k)); });
    for (size_t k = 0; k < count; ++k) convert(b, x, static_cast<R_xlen_t>(k), v_.map_key(i, k) + 1);
  }

  std::string_view text(uint64_t i) const {
    return std::string_view(v_.content(i), static_cast<size_t>(v_.length(i)));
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
  converter.prepare(0);
  converter.render_links();
  auto fill = [&](RTreeBuilder& b, SEXP holder) { converter.convert(b, holder, 0, 0); };
  return RTreeBuilder::build(fill);
}

RHandle ipld_named_list_to_r(const IpldValue& store, const uint64_t* roots, const std::string_view* names,
                             size_t n) {
  Converter converter(store);
  for (size_t i = 0; i < n; ++i) {
    converter.prepare(roots[i]);
    check_char(names[i]);
  }
  converter.render_links();
  auto fill = [&](RTreeBuilder& b, SEXP holder) {
    SEXP list = b.named_list(holder, 0, n, [&](size_t i) { return names[i]; });
    for (size_t i = 0; i < n; ++i) converter.convert(b, list, static_cast<R_xlen_t>(i), roots[i]);
  };
  return RTreeBuilder::build(fill);
}

}  // namespace quarn
