// What the archive readers do with each block they keep: the seam between the
// walk over an archive's sections (framing, CIDs, digests) and what the blocks
// become. The walk hands a sink every block that passed its checks, in file
// order, as its CID and its bytes; the sink decodes and files it (or leaves it
// out) and at the end makes the page's R object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes/byte_source.hpp"
#include "cid/cid.hpp"
#include "host/registry.hpp"
#include "ipld/r/block_map.hpp"
#include "ipld/value.hpp"

namespace quarn {

class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // One block; false when it is left out (it does not decode, or R cannot
  // hold it). The bytes live only until the next call.
  virtual bool take(const Cid& cid, const uint8_t* data, size_t size) = 0;
  // What the blocks taken make, handed back as the page's blocks.
  virtual RHandle finish() = 0;
};

// decode_car()'s named list of R values: a later block of a CID replaces the
// value at the CID's first place. With `by_codec`, a block is read by the codec
// its CID names: DAG-CBOR (0x71), DAG-PB (0x70) as its {Data, Links} node, and
// any other as its bytes (a raw vector); without, every block as DAG-CBOR.
class ValueSink final : public BlockSink {
 public:
  explicit ValueSink(bool by_codec) : by_codec_(by_codec) {}
  bool take(const Cid& cid, const uint8_t* data, size_t size) override;
  RHandle finish() override { return std::move(map_).to_r(); }

 private:
  bool by_codec_;
  BlockMap map_;
  BufferedSource source_{nullptr, 0};
  IpldValue node_;  // a DAG-PB block's node
};

}  // namespace quarn
