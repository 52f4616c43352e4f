// decode_car: a CAR v1 archive to its header and its blocks decoded as DAG-CBOR.
#include <string>
#include <unordered_map>
#include <vector>

#include "car/car_reader.hpp"
#include "cid/byte_source.hpp"
#include "host/values.hpp"
#include "ipld/reader.hpp"
#include "ipld/to_r.hpp"
#include "lib/bodies.hpp"
#include "lib/value_buffers.hpp"

namespace quarn {

namespace {

// Blocks keyed by CID text, kept in the order each CID first appears in the file;
// a later block with the same CID replaces the value. All values share the four
// buffers of one store, sized from the archive, instead of holding four small
// allocations each: tens of thousands of blocks would otherwise cost more in the
// allocator than in decoding. Each block knows where its parts lie in the store.
class BlockMap {
 public:
  explicit BlockMap(size_t input_size) {
    reserve_for_input(store_, input_size);
    index_.reserve(input_size / kTypicalSectionSize);
  }

  void insert(std::string key, const IpldValue& value) {
    const Parts parts = append(value);
    auto found = index_.find(key);
    if (found != index_.end()) {
      parts_[found->second] = parts;  // the replaced value stays unused in the store
      return;
    }
    index_.emplace(key, keys_.size());
    keys_.push_back(std::move(key));
    parts_.push_back(parts);
  }
  size_t size() const { return keys_.size(); }
  const std::string& key(size_t i) const { return keys_[i]; }

  // Block i's value, copied back into `out`, whose buffers are reused.
  void value(size_t i, IpldValue& out) const {
    const Parts& p = parts_[i];
    out.nodes.assign(store_.nodes.begin() + p.nodes[0], store_.nodes.begin() + p.nodes[1]);
    out.text.assign(store_.text, p.text[0], p.text[1] - p.text[0]);
    out.cids.assign(store_.cids.begin() + p.cids[0], store_.cids.begin() + p.cids[1]);
    out.map_keys.assign(store_.map_keys.begin() + p.keys[0], store_.map_keys.begin() + p.keys[1]);
  }

 private:
  // For sizing the index only; a wrong guess costs a rehash.
  static constexpr size_t kTypicalSectionSize = 256;

  // Begin and end of a value's part of each buffer. A value's nodes refer to
  // its text, links and keys by offsets from their beginnings, so a value is
  // stored as it is and used again once copied back out.
  struct Parts {
    size_t nodes[2], text[2], cids[2], keys[2];
  };

  template <class V>
  static void append_to(V& to, const V& from, size_t (&range)[2]) {
    range[0] = to.size();
    to.insert(to.end(), from.begin(), from.end());
    range[1] = to.size();
  }

  Parts append(const IpldValue& value) {
    Parts p;
    append_to(store_.nodes, value.nodes, p.nodes);
    append_to(store_.text, value.text, p.text);
    append_to(store_.cids, value.cids, p.cids);
    append_to(store_.map_keys, value.map_keys, p.keys);
    return p;
  }

  IpldValue store_;
  std::vector<Parts> parts_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> keys_;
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
  IpldValue value;
  BufferedSource source(nullptr, 0);
  while (next_car_block(reader, block) == CarStep::Block) {
    source.reset(block.data.data(), block.data.size());
    if (!read_dag_cbor_value(source, value).ok()) continue;  // undecodable blocks are left out
    blocks.insert(cid_to_text(block.cid), value);
  }
}

RHandle blocks_to_r(const BlockMap& blocks) {
  std::vector<RHandle> values;
  std::vector<std::string_view> names;
  values.reserve(blocks.size());
  names.reserve(blocks.size());
  IpldValue value;
  for (size_t i = 0; i < blocks.size(); ++i) {
    names.push_back(blocks.key(i));
    blocks.value(i, value);
    values.push_back(ipld_to_r(value));
  }
  return make_named_list(values.data(), names.data(), names.size());
}

}  // namespace

BodyResult decode_car(ByteView data) {
  CarFileReader reader;
  CarReadError error = open_car(data.data, data.size, reader);
  if (!error.ok()) return QUARN_BODY_ERROR("Failed to decode CAR file: " + error.display());
  RHandle header = header_to_r(reader.header);
  BlockMap blocks(data.size);
  read_blocks(reader, blocks);
  RHandle values[] = {std::move(header), blocks_to_r(blocks)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
