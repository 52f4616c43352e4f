/*
 * Turns blocks into R objects one at a time and gathers them in a list named by CID text. Both
 * read() and file_bytes() fill the reused value_ and hand it to file(), which alone changes the
 * entries; to_r() comes last, as it moves the vectors out.
 */
#include "ipld/r/block_map.hpp"

#include <cstring>

#include "host/tree_builder.hpp"
#include "host/values.hpp"
#include "ipld/reader.hpp"

namespace quarn {

bool BlockMap::read(BufferedSource& source, const Cid& cid) {
  if (!read_dag_cbor_value(source, value_).ok()) return false;
  return file(value_, cid);
}

bool BlockMap::file_bytes(const uint8_t* data, size_t size, const Cid& cid) {
  value_.clear();
  value_.text.resize(size);
  if (size != 0) std::memcpy(value_.text.data(), data, size);
  value_.nodes.push_back(IpldNode(IpldKind::Bytes, 0, size));
  return file(value_, cid);
}

bool BlockMap::file(const IpldValue& value, const Cid& cid) {
  name_.clear();
  append_cid_text(cid, name_);
  const size_t spare = entries_;
  const size_t known = index_.find(name_, names_);
  names_.ensure_capacity(spare + 1);
  values_.ensure_capacity(spare + 1);
  converter_.prepare(value);
  auto fill = [&](RTreeBuilder& b, SEXP values) {
    if (known == NameIndex::kAbsent) b.unique_name(names_.get(), static_cast<R_xlen_t>(spare), name_);
    converter_.convert(b, values, static_cast<R_xlen_t>(spare), 0);
  };
  const bool refused = RTreeBuilder::fill(values_.handle(), fill);
  if (converter_.unknown_kind()) converter_.fault_refused();
  if (refused) {
    values_.clear(spare);
    RTreeBuilder::forget_recent_texts();  // the half-made value's strings
    return false;
  }
  if (known == NameIndex::kAbsent) {
    // add() files the hash left by the find() above, so no other lookup may come between. The
    // index and entries_ grow together, only after a successful pass, so a refused block leaves
    // both unchanged.
    index_.add();
    ++entries_;
    return true;
  }
  // With three entries and a CID known as entry 1, the value moves from element 3 to 1 and
  // entries_ stays 3.
  values_.move(spare, known);
  RTreeBuilder::keep_recent_texts_of_last_pass();  // the replaced value's strings go
  return true;
}

RHandle BlockMap::to_r() && {
  RHandle list = std::move(values_).finish(entries_);
  set_attribute(list, R_NamesSymbol, std::move(names_).finish(entries_));
  return list;
}

}  // namespace quarn
