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

namespace quarn {

namespace {

// Blocks keyed by CID text, kept in the order each CID first appears in the file;
// a later block with the same CID replaces the value in place.
class BlockMap {
 public:
  void insert(std::string key, IpldValue& value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      std::swap(values_[found->second], value);
      return;
    }
    index_.emplace(key, keys_.size());
    keys_.push_back(std::move(key));
    values_.emplace_back();
    std::swap(values_.back(), value);
  }
  size_t size() const { return keys_.size(); }
  const std::string& key(size_t i) const { return keys_[i]; }
  IpldValue& value(size_t i) { return values_[i]; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> keys_;
  std::vector<IpldValue> values_;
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
  while (next_car_block(reader, block) == CarStep::Block) {
    BufferedSource source(block.data.data(), block.data.size());
    if (!read_dag_cbor_value(source, value).ok()) continue;  // undecodable blocks are left out
    blocks.insert(cid_to_text(block.cid), value);
  }
}

RHandle blocks_to_r(BlockMap& blocks) {
  std::vector<RHandle> values;
  std::vector<std::string_view> names;
  values.reserve(blocks.size());
  names.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    names.push_back(blocks.key(i));
    values.push_back(ipld_to_r(blocks.value(i)));
    blocks.value(i) = IpldValue();  // freed as soon as it is converted
  }
  return make_named_list(values.data(), names.data(), names.size());
}

}  // namespace

BodyResult decode_car(ByteView data) {
  CarFileReader reader;
  CarReadError error = open_car(data.data, data.size, reader);
  if (!error.ok()) return QUARN_BODY_ERROR("Failed to decode CAR file: " + error.display());
  RHandle header = header_to_r(reader.header);
  BlockMap blocks;
  read_blocks(reader, blocks);
  RHandle values[] = {std::move(header), blocks_to_r(blocks)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
