#include "ipld/r/to_r.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/fault.hpp"
#include "host/values.hpp"

namespace quarn {

// A value's R objects are made in one RTreeBuilder pass, in which nothing may
// throw or allocate on the C++ heap: link texts are rendered beforehand, and a
// text that R cannot hold is noted by the builder. After such a refusal
// fault_refused() faults for the first refused text in node order, which is the
// order that failure reports count on (see find_refused_text).
void IpldToR::prepare(const IpldValue& value) {
  v_ = &value;
  link_text_.clear();
  link_ends_.clear();
  for (const Cid& cid : value.cids) {
    append_cid_text(cid, link_text_);
    link_ends_.push_back(link_text_.size());
  }
  unknown_kind_ = false;
}

void IpldToR::convert(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
  const IpldNode& n = v_->nodes[i];
  switch (n.kind()) {
    case IpldKind::Null: return b.null(parent, at);
    case IpldKind::Bool: return b.logical(parent, at, n.bits() != 0);
    case IpldKind::Integer: return integer(b, parent, at, v_->integer(i));
    case IpldKind::Float: {
      double d;
      const uint64_t bits = n.bits();
      std::memcpy(&d, &bits, sizeof d);
      return b.real(parent, at, d);
    }
    case IpldKind::String: return b.string(parent, at, text(i));
    case IpldKind::Bytes:
      return b.raw(parent, at, reinterpret_cast<const uint8_t*>(v_->content(i)),
                   static_cast<size_t>(n.length()));
    case IpldKind::Link: return b.string(parent, at, link_text(n.cid_index()));
    case IpldKind::List: return list(b, parent, at, i);
    case IpldKind::Map: return map(b, parent, at, i);
  }
  unknown_kind_ = true;  // fault_refused() faults for it
}

void IpldToR::fault_refused() const {
  const uint64_t end = v_->subtree_end(0);
  for (uint64_t i = 0; i < end; ++i) {
    const IpldKind kind = v_->nodes[i].kind();
    if (kind == IpldKind::String) check_char(text(i));
    if (kind > IpldKind::Link) QUARN_FAULT("unknown IPLD node kind");
  }
  QUARN_FAULT("a text was refused but none is found");
}

void IpldToR::integer(RTreeBuilder& b, SEXP parent, R_xlen_t at, Int128 n) {
  // -2^31 is R's NA_integer_ bit pattern, so it goes back as a double like any
  // integer outside R's range.
  if (n > INT32_MIN && n <= INT32_MAX) return b.integer(parent, at, static_cast<int32_t>(n));
  if (n >= INT64_MIN && n <= INT64_MAX)
    return b.real(parent, at, static_cast<double>(static_cast<int64_t>(n)));
  b.real(parent, at, static_cast<double>(n));
}

void IpldToR::list(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
  const size_t count = static_cast<size_t>(v_->count(i));
  SEXP x = b.list(parent, at, count);
  uint64_t child = i + 1;
  for (size_t k = 0; k < count; ++k, child = v_->subtree_end(child)) {
    convert(b, x, static_cast<R_xlen_t>(k), child);
  }
}

// Entries in key order: all names first, then all elements. Once R's collector
// has made the two vectors old, every store of a new object into one of them
// has the next collection rescan all of it; filled one after the other, only
// one of them is rescanned at a time (a map of 500,000 keys took 4% longer
// with names and elements made side by side).
void IpldToR::map(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
  const size_t count = static_cast<size_t>(v_->count(i));
  SEXP names;
  SEXP x = b.named_list(parent, at, count, &names);
  for (size_t k = 0; k < count; ++k) b.name(names, static_cast<R_xlen_t>(k), text(v_->map_key(i, k)));
  for (size_t k = 0; k < count; ++k) convert(b, x, static_cast<R_xlen_t>(k), v_->map_key(i, k) + 1);
}

std::string_view IpldToR::text(uint64_t i) const {
  return std::string_view(v_->content(i), static_cast<size_t>(v_->length(i)));
}

std::string_view IpldToR::link_text(uint64_t k) const {
  const size_t begin = k == 0 ? 0 : link_ends_[k - 1];
  return std::string_view(link_text_.data() + begin, link_ends_[k] - begin);
}

bool IpldToR::into(const IpldValue& value, const RHandle& target, R_xlen_t at) {
  prepare(value);
  auto fill = [&](RTreeBuilder& b, SEXP x) { convert(b, x, at, 0); };
  const bool refused = RTreeBuilder::fill(target, fill);
  if (unknown_kind_) fault_refused();
  return !refused;
}

RHandle ipld_to_r(const IpldValue& value) {
  IpldToR converter;
  converter.prepare(value);
  auto fill = [&](RTreeBuilder& b, SEXP holder) { converter.convert(b, holder, 0, 0); };
  bool refused = false;
  RHandle result = RTreeBuilder::build(fill, &refused);
  if (refused || converter.unknown_kind()) converter.fault_refused();
  return result;
}

}  // namespace quarn
