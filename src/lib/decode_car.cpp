// decode_car: a CAR v1 archive to its header and its blocks decoded as DAG-CBOR.
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "car/r/header_to_r.hpp"
#include "host/values.hpp"
#include "ipld/r/block_map.hpp"
#include "ipld/r/to_r.hpp"
#include "lib/bodies.hpp"
#include "lib/positions.hpp"

namespace quarn {

namespace {

// Turns an archive into a two-element named list: the reader that open_car sets up supplies the
// header, then yields blocks one at a time to a BlockMap, until the first step that is not Block.
void read_blocks(CarFileReader& reader, BlockMap& blocks) {
  CarBlock block;
  BufferedSource source(nullptr, 0);
  while (next_car_block(reader, block) == CarStep::Block) {
    // One source serves every block, so it must be pointed at the new block's bytes before each
    // read.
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
  RHandle header = car_header_to_r(reader.header);
  BlockMap blocks;
  read_blocks(reader, blocks);
  RHandle block_list = std::move(blocks).to_r();
  // Paired with names by position, so both arrays must keep the same order and length.
  RHandle values[] = {std::move(header), std::move(block_list)};
  const std::string_view names[] = {"header", "blocks"};
  return make_named_list(values, names, 2);
}

}  // namespace quarn
