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
// block with the same CID replaces the value. Each block's value is converted
// as soon as it is read, in buffers reused from block to block, as
// decode_dag_cbor_multi does: holding every value in native form until the last
// block would cost the whole archive again in fresh memory. A value with a text
// that R cannot hold is kept as a failure with where that text lies, and
// reported only if no later block replaces it, as when every value was
// converted after the last block.
class BlockMap {
 public:
  // Reads one block's value, whose data begins at `data_at` in `archive`, and
  // files it under `cid`; a block that does not decode is left out.
  template <class Source>
  void read(Source& source, const Cid& cid, uint64_t data_at, ByteView archive) {
    if (!read_dag_cbor_value(source, value_).ok()) return;
    const size_t entry = index_.find_or_add(cid, cids_);
    if (entry == values_.size()) values_.emplace_back();
    try {
      values_[entry] = ipld_to_r(value_);
      if (!refusals_.empty()) refusals_.erase(entry);
    } catch (const InternalFault& fault) {
      // The block's value decoded from its data without reading past its end, so
      // reading it again from the archive stays inside the block.
      MemorySource again(archive.data + data_at, archive.size - data_at);
      uint64_t at;
      if (!refused_text_position(again, value_, 0, 1, true, at)) throw;
      values_[entry].reset();
      refusals_.erase(entry);
      refusals_.emplace(
          entry, BodyResult::failure(fault.message, fault.file, fault.line, byte_position(data_at + at)));
    }
  }

  // The first block, in entry order, whose text R refuses, if any.
  const BodyResult* refusal() const { return refusals_.empty() ? nullptr : &refusals_.begin()->second; }

  // The named list of every block's value, named by CID text.
  RHandle to_r() {
    std::string texts;
    std::vector<size_t> ends;
    render_cid_texts(cids_.data(), cids_.size(), texts, ends);
    std::vector<std::string_view> names;
    names.reserve(cids_.size());
    for (size_t i = 0; i < ends.size(); ++i) {
      const size_t begin = i == 0 ? 0 : ends[i - 1];
      names.emplace_back(texts.data() + begin, ends[i] - begin);
    }
    return make_named_list(values_.data(), names.data(), names.size());
  }

 private:
  IpldValue value_;                        // the block being read
  std::vector<Cid> cids_;                  // entry i's CID
  std::vector<RHandle> values_;            // entry i's R object
  std::map<size_t, BodyResult> refusals_;  // by entry: a value with a text R refuses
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
  RHandle block_list = blocks.to_r();
  RHandle values[] = {std::move(header), std::move(block_list)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
