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
// a later block with the same CID replaces the value. Every value is read
// straight into one store, sized from the archive, and converted from there:
// tens of thousands of blocks would otherwise cost more in allocation and
// copying than in decoding. A block is known by its root node in the store.
class BlockMap {
 public:
  explicit BlockMap(size_t input_size) {
    reserve_for_input(store_, input_size);
    index_.reserve(input_size / kTypicalSectionSize);
  }

  // Reads one block's value into the store and files it under `key`; a block
  // that does not decode leaves the store as it was.
  template <class Source>
  bool read(Source& source, std::string key) {
    const IpldValue::Sizes before = store_.sizes();
    if (!append_dag_cbor_value(source, store_).ok()) {
      store_.truncate(before);
      return false;
    }
    const uint64_t root = before.nodes;
    auto found = index_.find(key);
    if (found != index_.end()) {
      roots_[found->second] = root;  // the replaced value stays unused in the store
      return true;
    }
    index_.emplace(key, keys_.size());
    keys_.push_back(std::move(key));
    roots_.push_back(root);
    return true;
  }

  RHandle to_r() const {
    std::vector<std::string_view> names(keys_.begin(), keys_.end());
    return ipld_named_list_to_r(store_, roots_.data(), names.data(), names.size());
  }

 private:
  // For sizing the index only; a wrong guess costs a rehash.
  static constexpr size_t kTypicalSectionSize = 256;

  IpldValue store_;
  std::vector<uint64_t> roots_;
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
  BufferedSource source(nullptr, 0);
  while (next_car_block(reader, block) == CarStep::Block) {
    source.reset(block.data.data(), block.data.size());
    blocks.read(source, cid_to_text(block.cid));  // undecodable blocks are left out
  }
}

}  // namespace

BodyResult decode_car(ByteView data) {
  CarFileReader reader;
  CarReadError error = open_car(data.data, data.size, reader);
  if (!error.ok()) return QUARN_BODY_ERROR("Failed to decode CAR file: " + error.display());
  RHandle header = header_to_r(reader.header);
  BlockMap blocks(data.size);
  read_blocks(reader, blocks);
  RHandle values[] = {std::move(header), blocks.to_r()};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
