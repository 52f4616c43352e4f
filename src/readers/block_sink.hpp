// What the archive readers do with each block they keep: the seam between the
// walk over an archive's sections (framing, CIDs, digests) and what the blocks
// become. The walk hands a sink every block that passed its checks, in file
// order, as its CID and its bytes; the sink decodes and files it (or leaves it
// out) and at the end makes the page's R object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "cid/cid.hpp"
#include "host/registry.hpp"
#include "ipld/r/block_map.hpp"
#include "ipld/r/to_frame.hpp"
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
  // Blocks that take() kept but finish() found to be left out after all.
  virtual uint64_t dropped() const { return 0; }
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

// The records of an archive as a data frame (ipld/r/to_frame.hpp): blocks are
// read by codec as ValueSink reads them, and only their bytes are kept, one
// block per CID text at the place the CID first appears (where its bytes
// lie, not a copy), a later block taking over the place only when it decodes and R can hold its texts (as a
// later block replaces a value in decode_car()'s list). finish() gives either the frame builder's list(frame,
// left_out, undecodable) or, with `rows_only`, the kept blocks for a frame built later over more pages:
// list(data, offsets, sizes, reads, cids), `data` the blocks' bytes back to
// back (none for a block read as bytes, which is never a row), `reads` how
// each is read (readers/frame_rows.hpp).
class FrameSink final : public BlockSink {
 public:
  // The blocks handed over lie in the bytes from `base`, which stay alive
  // until finish(): only where each block lies is kept.
  FrameSink(bool by_codec, bool rows_only, FrameOptions options, const uint8_t* base)
      : by_codec_(by_codec), rows_only_(rows_only), options_(std::move(options)), base_(base) {}
  bool take(const Cid& cid, const uint8_t* data, size_t size) override;
  RHandle finish() override;
  uint64_t dropped() const override { return dropped_; }

 private:
  // Whether a block kept for a frame built now is known to decode. One whose
  // CID comes once is decoded by the frame builder alone (which tells the
  // blocks that do not); only a CID that comes again needs to know at once
  // whether the block it holds counts.
  enum : uint8_t { kUnchecked, kDecodes, kFails };
  bool decodes(uint8_t read, const uint8_t* data, size_t size);
  bool take_again(size_t entry, uint8_t read, const uint8_t* data, size_t size);
  RHandle finish_frame();

  // The CID texts, back to back, as NameIndex reads them.
  struct Names {
    std::string all;
    std::vector<size_t> ends;
    std::string_view text(size_t i) const {
      const size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(all.data() + begin, ends[i] - begin);
    }
  };
  bool by_codec_, rows_only_;
  FrameOptions options_;
  IpldValue value_;
  std::string name_;
  Names names_;
  NameIndex index_;
  const uint8_t* base_;
  std::vector<uint64_t> offsets_, sizes_;
  std::vector<uint8_t> reads_;
  // For a frame built now: each entry's state, and its place (the count of
  // blocks taken before it), which moves when a CID's first block does not
  // decode and a later one does.
  std::vector<uint8_t> states_;
  std::vector<uint64_t> places_;
  uint64_t taken_ = 0, dropped_ = 0;
  bool moved_ = false;
};

}  // namespace quarn
