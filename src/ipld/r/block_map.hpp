// The block map of decode_car and of the archive readers: blocks by CID, each
// block's value made into R as it is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "cid/cid.hpp"
#include "host/fault.hpp"
#include "host/growing_vector.hpp"
#include "host/registry.hpp"
#include "ipld/r/to_r.hpp"
#include "ipld/value.hpp"

namespace quarn {

// Finds a block's entry by its CID's text, among the names made so far (the
// names vector holds the texts; this index their hashes and entry numbers), so
// that a repeated CID costs a hash and a comparison and no R string. CID texts
// stand for their CIDs one to one, so equal texts are the same CID. Open
// addressing over entry numbers, each slot tagged with the high half of its
// name's hash so that a comparison is made only for a likely match.
class NameIndex {
 public:
  static constexpr size_t kAbsent = SIZE_MAX;

  // The entry named `name`, or kAbsent; its hash stays for add(). `names`
  // gives entry i's name as names.text(i).
  template <class Names>
  size_t find(std::string_view name, const Names& names) {
    hash_ = hash(name);
    if (slots_.empty()) return kAbsent;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_ & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return kAbsent;
      if ((slot >> 32) != (hash_ >> 32)) continue;
      const size_t entry = static_cast<size_t>(slot & UINT32_MAX) - 1;
      if (names.text(entry) == name) return entry;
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
// A block is made into the spare element just past the entries (its name,
// when its CID is new, into the names beside it), and only then filed: a new
// CID keeps it there as its entry, a known one takes it over its old value. A
// block that R cannot hold (a text with a NUL) is cleared from the spare
// element and left out, as a block that does not decode is, so it never costs
// an earlier value of its CID.
class BlockMap {
 public:
  // Reads one block's value from `source` as DAG-CBOR and files it under
  // `cid`; a block that does not decode, or that R cannot hold, is left out.
  // Gives whether the block was kept.
  bool read(BufferedSource& source, const Cid& cid);

  // Files a value decoded elsewhere (another codec's) under `cid`, by the same
  // rules; false when R cannot hold it.
  bool file(const IpldValue& value, const Cid& cid);

  // Files a block's bytes as they are, a raw vector.
  bool file_bytes(const uint8_t* data, size_t size, const Cid& cid);

  // The text of the CID last filed or refused.
  const std::string& last_name() const { return name_; }

  // The named list of every block's value, named by CID text.
  RHandle to_r() &&;

 private:
  IpldValue value_;  // the block being read
  IpldToR converter_;
  std::string name_;  // its CID's text
  size_t entries_ = 0;
  GrowingVector names_{STRSXP, 64};   // entry i's name, then the spare one
  GrowingVector values_{VECSXP, 64};  // entry i's R object, then the spare one
  NameIndex index_;
};

}  // namespace quarn
