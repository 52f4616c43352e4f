// decode_car: a CAR v1 archive to its header and its blocks decoded as DAG-CBOR.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "host/fault.hpp"
#include "host/values.hpp"
#include "ipld/r/to_r.hpp"
#include "ipld/reader.hpp"
#include "lib/bodies.hpp"
#include "lib/positions.hpp"

namespace quarn {

namespace {

// Finds a block's entry by its name. Names are made through R's string cache,
// which keeps one CHARSXP per text, and a CID's text is its own (one text per
// CID, one CID per text), so two blocks have the same CID exactly when their
// name CHARSXPs are one and the same: the index compares pointers. Open
// addressing over entry numbers, so that a block costs no allocation of its own.
class NameIndex {
 public:
  // Room for one more entry than the `entries` named in `names`; called before
  // the builder pass that adds it, in which nothing may allocate.
  void make_room(SEXP names, size_t entries) {
    if ((entries + 1) * 2 > slots_.size()) grow(names, entries);
  }

  // The entry named `name`, or `entries` (the next entry number) when it is
  // new, which is then added.
  size_t find_or_add(SEXP name, SEXP names, size_t entries) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = static_cast<uint32_t>(entries + 1);
        return entries;
      }
      if (STRING_ELT(names, slot - 1) == name) return slot - 1;
    }
  }

 private:
  static size_t hash(SEXP name) {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h >> 20);
  }

  // Twice the slots, each entry placed again.
  void grow(SEXP names, size_t entries) {
    if (entries >= UINT32_MAX / 2) QUARN_FAULT("too many blocks");
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t e = 0; e < entries; ++e) {
      size_t i = hash(STRING_ELT(names, static_cast<R_xlen_t>(e))) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(e + 1);
    }
  }

  std::vector<uint32_t> slots_;  // entry number + 1; 0 for an empty slot
};

// Blocks by CID, kept in the order each CID first appears in the file; a later
// block with the same CID replaces the value. Each block's value is converted
// as soon as it is read, in buffers reused from block to block, as
// decode_dag_cbor_multi does, and made straight into the list of values, its
// name into the vector of names: holding every value in native form until the
// last block would cost the whole archive again in fresh memory. A value with
// a text that R cannot hold is kept as a failure with where that text lies, and
// reported only if no later block replaces it, as when every value was
// converted after the last block.
class BlockMap {
 public:
  // Reads one block's value, whose data begins at `data_at` in `archive`, and
  // files it under `cid`; a block that does not decode is left out.
  template <class Source>
  void read(Source& source, const Cid& cid, uint64_t data_at, ByteView archive) {
    if (!read_dag_cbor_value(source, value_).ok()) return;
    name_.clear();
    append_cid_text(cid, name_);
    names_.ensure_capacity(entries_ + 1);
    index_.make_room(names_.get(), entries_);
    values_.ensure_capacity(entries_ + 1);
    converter_.prepare(value_);
    size_t entry = entries_;
    bool replacing = false;
    // A replaced value's strings are no longer held: see forget_recent_texts.
    auto fill = [&](RTreeBuilder& b, SEXP values) {
      SEXP names = names_.get();
      SEXP name = make_char(name_);  // kept by `names` from here on
      SET_STRING_ELT(names, static_cast<R_xlen_t>(entries_), name);
      entry = index_.find_or_add(name, names, entries_);
      if (entry != entries_) {
        replacing = true;
        RTreeBuilder::forget_recent_texts();
      }
      converter_.convert(b, values, static_cast<R_xlen_t>(entry), 0);
    };
    const bool refused = RTreeBuilder::fill(values_.handle(), fill);
    if (!replacing) ++entries_;
    if (!refusals_.empty()) refusals_.erase(entry);
    if (refused || converter_.unknown_kind()) refuse(entry, data_at, archive);
  }

  // The first block, in entry order, whose text R refuses, if any.
  const BodyResult* refusal() const { return refusals_.empty() ? nullptr : &refusals_.begin()->second; }

  // The named list of every block's value, named by CID text.
  RHandle to_r() && {
    RHandle list = std::move(values_).finish(entries_);
    set_attribute(list, R_NamesSymbol, std::move(names_).finish(entries_));
    return list;
  }

 private:
  // The value of `entry`, just made, holds a text that R refuses.
  void refuse(size_t entry, uint64_t data_at, ByteView archive) {
    try {
      converter_.fault_refused();
    } catch (const InternalFault& fault) {
      // The block's value decoded from its data without reading past its end, so
      // reading it again from the archive stays inside the block.
      MemorySource again(archive.data + data_at, archive.size - data_at);
      uint64_t at;
      if (!refused_text_position(again, value_, 0, 1, true, at)) throw;
      refusals_.emplace(
          entry, BodyResult::failure(fault.message, fault.file, fault.line, byte_position(data_at + at)));
    }
  }

  IpldValue value_;  // the block being read
  IpldToR converter_;
  std::string name_;  // its CID's text
  size_t entries_ = 0;
  GrowingVector names_{STRSXP, 64};        // entry i's name
  GrowingVector values_{VECSXP, 64};       // entry i's R object
  std::map<size_t, BodyResult> refusals_;  // by entry: a value with a text R refuses
  NameIndex index_;
};

RHandle header_to_r(const CarHeaderRecord& header) {
  std::vector<std::string> roots;
  roots.reserve(header.roots.size());
  for (const Cid& root : header.roots) roots.push_back(cid_to_text(root));
  std::vector<std::string_view> views(roots.begin(), roots.end());
  RHandle values[] = {make_integer(static_cast<int32_t>(header.version)),
                      make_strings(views.data(), views.size())};
  const std::string_view names[] = {"version", "roots"};
  return make_named_list(values, names, 2);
}

void read_blocks(CarFileReader& reader, BlockMap& blocks, ByteView archive) {
  CarBlock block;
  BufferedSource source(nullptr, 0);
  while (next_car_block(reader, block) == CarStep::Block) {
    source.reset(block.data.data(), block.data.size());
    blocks.read(source, block.cid, reader.position - block.data.size(),
                archive);  // the data ends its section
  }
}

}  // namespace

BodyResult decode_car(ByteView data) {
  CarFileReader reader;
  CarReadError error = open_car(data.data, data.size, reader);
  if (!error.ok()) {
    return QUARN_BODY_ERROR_AT("Failed to decode CAR file: " + error.message(), byte_position(error.offset));
  }
  RHandle header = header_to_r(reader.header);
  BlockMap blocks;
  read_blocks(reader, blocks, data);
  if (const BodyResult* refusal = blocks.refusal()) return *refusal;
  RHandle block_list = std::move(blocks).to_r();
  RHandle values[] = {std::move(header), std::move(block_list)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
