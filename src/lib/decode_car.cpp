// decode_car: a CAR v1 archive to its header and its blocks decoded as DAG-CBOR.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "car/car_reader.hpp"
#include "bytes/byte_source.hpp"
#include "host/fault.hpp"
#include "host/values.hpp"
#include "ipld/reader.hpp"
#include "ipld/to_r.hpp"
#include "lib/bodies.hpp"
#include "lib/positions.hpp"
#include "ipld/value_buffers.hpp"

namespace quarn {

namespace {

// Finds a CID among the entries of a BlockMap: open addressing over entry
// numbers, so that a block costs no allocation of its own.
class CidIndex {
 public:
  // The entry holding `cid`, appended to `entries` when it is new.
  size_t find_or_add(const Cid& cid, std::vector<Cid>& entries) {
    if ((entries.size() + 1) * 2 > slots_.size()) grow(entries);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(cid) & mask;; i = (i + 1) & mask) {
      const size_t slot = slots_[i];
      if (slot == 0) {
        entries.push_back(cid);
        slots_[i] = entries.size();
        return entries.size() - 1;
      }
      if (entries[slot - 1] == cid) return slot - 1;
    }
  }

 private:
  static size_t hash(const Cid& cid) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a, then a final mix
    auto mix = [&h](uint64_t x) { h = (h ^ x) * 1099511628211ull; };
    mix(cid.version);
    mix(cid.codec);
    mix(cid.hash_code);
    mix(cid.digest_size);
    for (unsigned i = 0; i < cid.digest_size; ++i) mix(cid.digest[i]);
    h ^= h >> 29;
    return static_cast<size_t>(h * 0xbf58476d1ce4e5b9ull);
  }

  // Twice the slots, each entry placed again.
  void grow(const std::vector<Cid>& entries) {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t e = 0; e < entries.size(); ++e) {
      size_t i = hash(entries[e]) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = e + 1;
    }
  }

  std::vector<size_t> slots_;  // entry number + 1; 0 for an empty slot
};

// Blocks by CID, kept in the order each CID first appears in the file; a later
// block with the same CID replaces the value. Every value is read straight into
// one store, sized from the archive, and converted from there: tens of
// thousands of blocks would otherwise cost more in allocation and copying than
// in decoding. A block is known by its root node in the store, and by where its
// data begins in the archive, which failure reports need.
class BlockMap {
 public:
  explicit BlockMap(size_t input_size) { reserve_for_input(store_, input_size); }

  // Reads one block's value, whose data begins at `data_at` in the archive, into
  // the store and files it under `cid`; a block that does not decode is left out
  // and leaves the store as it was.
  template <class Source>
  void read(Source& source, const Cid& cid, uint64_t data_at) {
    const IpldValue::Sizes before = store_.sizes();
    if (!append_dag_cbor_value(source, store_).ok()) {
      store_.truncate(before);
      return;
    }
    const size_t entry = index_.find_or_add(cid, cids_);
    if (entry == roots_.size()) {
      roots_.push_back(before.nodes);
      data_at_.push_back(data_at);
    } else {
      roots_[entry] = before.nodes;  // the replaced value stays unused in the store
      data_at_[entry] = data_at;
    }
  }

  // After to_r faulted: where in `archive` the text lies that R cannot hold, the
  // first in the order to_r checks them (block by block), if that was the fault.
  bool refused_text_position(ByteView archive, uint64_t& at) const {
    for (size_t e = 0; e < roots_.size(); ++e) {
      // The block's value decoded from its data without reading past its end, so
      // reading it again from the archive stays inside the block.
      MemorySource source(archive.data + data_at_[e], archive.size - data_at_[e]);
      if (quarn::refused_text_position(source, store_, roots_[e], 1, true, at)) {
        at += data_at_[e];
        return true;
      }
    }
    return false;
  }

  // The named list of every block's value, named by CID text.
  RHandle to_r() const {
    std::string texts;
    std::vector<size_t> ends;
    ends.reserve(cids_.size());
    for (const Cid& cid : cids_) {
      texts += cid_to_text(cid);
      ends.push_back(texts.size());
    }
    std::vector<std::string_view> names;
    names.reserve(cids_.size());
    for (size_t i = 0; i < ends.size(); ++i) {
      const size_t begin = i == 0 ? 0 : ends[i - 1];
      names.emplace_back(texts.data() + begin, ends[i] - begin);
    }
    return ipld_named_list_to_r(store_, roots_.data(), names.data(), names.size());
  }

 private:
  IpldValue store_;
  std::vector<Cid> cids_;        // entry i's CID
  std::vector<uint64_t> roots_;  // entry i's root node in the store
  std::vector<uint64_t> data_at_;  // where entry i's block data begins in the archive
  CidIndex index_;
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

void read_blocks(CarFileReader& reader, BlockMap& blocks) {
  CarBlock block;
  BufferedSource source(nullptr, 0);
  while (next_car_block(reader, block) == CarStep::Block) {
    source.reset(block.data.data(), block.data.size());
    blocks.read(source, block.cid, reader.position - block.data.size());  // the data ends its section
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
  BlockMap blocks(data.size);
  read_blocks(reader, blocks);
  RHandle block_list;
  try {
    block_list = blocks.to_r();
  } catch (const InternalFault& fault) {
    uint64_t at;
    if (!blocks.refused_text_position(data, at)) throw;
    return BodyResult::failure(fault.message, fault.file, fault.line, byte_position(at));
  }
  RHandle values[] = {std::move(header), std::move(block_list)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
