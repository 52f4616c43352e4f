// What the AT Protocol readers (repo_table, firehose_table) share: an index of
// an archive's blocks by CID that checks each block against its CID the first
// time it is asked for, columns of texts gathered in C++ and made into R
// vectors at the end, and the conversion of many DAG-CBOR records into a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atproto/mst.hpp"
#include "cid/cid.hpp"
#include "host/registry.hpp"
#include "ipld/value.hpp"

namespace quarn {

struct CidHash {
  size_t operator()(const Cid& c) const {
    uint64_t h = 0;
    std::memcpy(&h, c.digest, sizeof h);
    return static_cast<size_t>(h ^ (c.codec * 0x9e3779b97f4a7c15ULL) ^ (c.hash_code << 17) ^ c.digest_size);
  }
};
struct CidEqual {
  bool operator()(const Cid& a, const Cid& b) const {
    return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
           a.digest_size == b.digest_size && std::memcmp(a.digest, b.digest, a.digest_size) == 0;
  }
};

// The blocks of an archive, by CID, read in place (the bytes must outlive the
// index). A later block of a CID replaces an earlier one. With `verify`, a block
// is hashed the first time it is found and, when its digest does not match its
// CID, it is treated as absent; a hash that cannot be computed here is trusted.
class BlockIndex : public BlockLookup {
 public:
  explicit BlockIndex(bool verify) : verify_(verify) {}
  void add(const Cid& cid, const uint8_t* data, size_t size);
  bool find(const Cid& cid, const uint8_t*& data, size_t& size) const override;
  // Whether the archive holds a block of this CID whose bytes do not match it.
  bool mismatched(const Cid& cid) const;
  size_t size() const { return blocks_.size(); }
  // Forgets every block and gives their memory back.
  void release() { std::unordered_map<Cid, Held, CidHash, CidEqual>().swap(blocks_); }

 private:
  struct Held {
    const uint8_t* data;
    size_t size;
    mutable uint8_t state;  // 0 not yet checked, 1 matches (or trusted), 2 does not match
  };
  bool verify_;
  std::unordered_map<Cid, Held, CidHash, CidEqual> blocks_;
};

// Whether the block's bytes match the CID's digest (true too for a hash that
// cannot be computed here).
bool block_matches(const Cid& cid, const uint8_t* data, size_t size);

// The value node of field `name` of the map at node `map`, or kNoField.
constexpr uint64_t kNoField = ~uint64_t{0};
uint64_t map_field(const IpldValue& v, uint64_t map, std::string_view name);
// Field helpers: false when the field is absent or of another kind.
bool field_text(const IpldValue& v, uint64_t map, std::string_view name, std::string_view& out);
bool field_link(const IpldValue& v, uint64_t map, std::string_view name, Cid& out);

// A column of texts (or NA) gathered before any R object is made.
class TextColumn {
 public:
  void add(std::string_view text);
  void add_na();
  size_t size() const { return ends_.size(); }
  // Row i's text (empty for NA).
  std::string_view at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_.data() + begin, ends_[i] - begin);
  }
  // The character vector; a text R cannot hold faults before R is called.
  RHandle make() const;

 private:
  std::string text_;
  std::vector<size_t> ends_;
  std::vector<uint8_t> na_;
};

// Byte ranges of DAG-CBOR values to convert, one per row; a row without one
// (size kNoBytes) is NULL.
constexpr size_t kNoBytes = ~size_t{0};
struct ValueSpan {
  const uint8_t* data = nullptr;
  size_t size = kNoBytes;
};

// A list of the values as decode_dag_cbor() gives them, NULL where a row has no
// bytes, or where they do not decode as one value, or hold a text R cannot hold:
// those rows are added to `failed` with the reason.
RHandle values_column(const std::vector<ValueSpan>& spans, std::vector<size_t>* failed_rows,
                      std::vector<std::string>* failed_reasons);

RHandle make_doubles(const std::vector<double>& values);

// A list of raw vectors of the rows' bytes, `none` where a row has none.
inline constexpr std::string_view kEmptyMapBytes{"\xa0", 1};
RHandle bytes_column(const std::vector<ValueSpan>& spans, std::string_view none);

// The records of one collection as the frame builder makes them (see
// ipld/r/to_frame.hpp): a column `cid` (from `cids`, a character vector of a
// text or NA per row), then a column per field. Every row stays a row: one
// without bytes, or whose bytes do not decode as one map, is an empty map
// there (NA in every field), and those that do not decode are added to
// `failed` with the reason. `ok` is false when the builder still left a row
// out (a text R cannot hold): the caller then falls back to values_column().
struct FieldsFrame {
  RHandle frame;
  bool ok = false;
  std::vector<size_t> failed_rows;
  std::vector<std::string> failed_reasons;
};
FieldsFrame fields_frame(const std::vector<ValueSpan>& spans, SEXP cids);

}  // namespace quarn
