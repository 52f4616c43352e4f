// decode_car: a CAR v1 archive to its header and its blocks decoded as DAG-CBOR.
#include <algorithm>
#include <cstring>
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

// Finds a block's entry by its CID's text, among the names made so far (the
// names vector holds the texts; this index their hashes and entry numbers), so
// that a repeated CID costs a hash and a comparison and no R string. Open
// addressing over entry numbers, each slot tagged with the high half of its
// name's hash so that a comparison is made only for a likely match.
class NameIndex {
 public:
  static constexpr size_t kAbsent = SIZE_MAX;

  // The entry named `name`, or kAbsent; its hash stays for add().
  size_t find(std::string_view name, SEXP names) {
    hash_ = hash(name);
    if (slots_.empty()) return kAbsent;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_ & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return kAbsent;
      if ((slot >> 32) != (hash_ >> 32)) continue;
      const size_t entry = static_cast<size_t>(slot & UINT32_MAX) - 1;
      if (same_text(STRING_ELT(names, static_cast<R_xlen_t>(entry)), name)) return entry;
    }
  }

  // Files the next entry under the name that find() last looked for and did
  // not know.
  void add() {
    const size_t entry = hashes_.size();
    if (entry >= UINT32_MAX / 2) QUARN_FAULT("too many blocks");
    hashes_.push_back(hash_);
    if (hashes_.size() * 2 > slots_.size()) {
      slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
      for (size_t e = 0; e < hashes_.size(); ++e) place(e);
    } else {
      place(entry);
    }
  }

 private:
  // Eight bytes at a time; the last eight overlap the ones before when the
  // length is not a multiple (CID texts are longer than eight bytes).
  static uint64_t hash(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t h = n * 0x9e3779b97f4a7c15ull;
    auto mix = [&h](uint64_t w) {
      h = (h ^ w) * 0x9e3779b97f4a7c15ull;
      h ^= h >> 29;
    };
    if (n < 8) {
      for (size_t i = 0; i < n; ++i) mix(static_cast<uint8_t>(p[i]));
    } else {
      uint64_t w;
      for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&w, p + i, 8);
        mix(w);
      }
      std::memcpy(&w, p + n - 8, 8);
      mix(w);
    }
    // The slot comes from the low bits, the tag from the high ones: both must
    // depend on every input bit.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }

  static bool same_text(SEXP c, std::string_view text) {
    return static_cast<size_t>(LENGTH(c)) == text.size() &&
           std::memcmp(R_CHAR(c), text.data(), text.size()) == 0;
  }

  void place(size_t entry) {
    const uint64_t h = hashes_[entry];
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (h & ~uint64_t{UINT32_MAX}) | static_cast<uint64_t>(entry + 1);
  }

  std::vector<uint64_t> slots_;   // hash tag << 32 | entry number + 1; 0 for an empty slot
  std::vector<uint64_t> hashes_;  // entry i's hash, to place it again when the slots grow
  uint64_t hash_ = 0;             // of the name find() last looked for
};

// Blocks by CID, kept in the order each CID first appears in the file; a later
// block with the same CID replaces the value. Each block's value is converted
// as soon as it is read, in buffers reused from block to block, as
// decode_dag_cbor_multi does: holding every value in native form until the last
// block would cost the whole archive again in fresh memory.
//
// A block is made into the spare element just past the entries, its name into
// the names beside it, and only then filed: a new CID keeps it there as its
// entry, a known one takes it over its old value. A block that R cannot hold
// (a text with a NUL) is cleared from the spare element and is left out, as a
// block that does not decode is, so it never costs an earlier value of its CID.
class BlockMap {
 public:
  // Reads one block's value from `source` and files it under `cid`; a block
  // that does not decode, or that R cannot hold, is left out.
  template <class Source>
  void read(Source& source, const Cid& cid) {
    if (!read_dag_cbor_value(source, value_).ok()) return;
    name_.clear();
    append_cid_text(cid, name_);
    const size_t spare = entries_;
    const size_t known = index_.find(name_, names_.get());
    names_.ensure_capacity(spare + 1);
    values_.ensure_capacity(spare + 1);
    converter_.prepare(value_);
    auto fill = [&](RTreeBuilder& b, SEXP values) {
      if (known == NameIndex::kAbsent) {
        SET_STRING_ELT(names_.get(), static_cast<R_xlen_t>(spare), make_char(name_));
      }
      converter_.convert(b, values, static_cast<R_xlen_t>(spare), 0);
    };
    const bool refused = RTreeBuilder::fill(values_.handle(), fill);
    if (converter_.unknown_kind()) converter_.fault_refused();
    if (refused) {
      values_.clear(spare);
      RTreeBuilder::forget_recent_texts();  // the half-made value's strings
      return;
    }
    if (known == NameIndex::kAbsent) {
      index_.add();
      ++entries_;
      return;
    }
    values_.move(spare, known);
    RTreeBuilder::keep_recent_texts_of_last_pass();  // the replaced value's strings go
  }

  // The named list of every block's value, named by CID text.
  RHandle to_r() && {
    RHandle list = std::move(values_).finish(entries_);
    set_attribute(list, R_NamesSymbol, std::move(names_).finish(entries_));
    return list;
  }

 private:
  IpldValue value_;  // the block being read
  IpldToR converter_;
  std::string name_;  // its CID's text
  size_t entries_ = 0;
  GrowingVector names_{STRSXP, 64};   // entry i's name, then the spare one
  GrowingVector values_{VECSXP, 64};  // entry i's R object, then the spare one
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

void read_blocks(CarFileReader& reader, BlockMap& blocks) {
  CarBlock block;
  BufferedSource source(nullptr, 0);
  while (next_car_block(reader, block) == CarStep::Block) {
    source.reset(block.data.data(), block.data.size());
    blocks.read(source, block.cid);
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
  read_blocks(reader, blocks);
  RHandle block_list = std::move(blocks).to_r();
  RHandle values[] = {std::move(header), std::move(block_list)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
