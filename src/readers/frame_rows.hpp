// What the readers hand the frame builder (ipld/r/to_frame.hpp): blocks or
// values as slices of bytes, read again by their codec each time the builder
// asks, and the arguments `type` and `columns` as the frame routines take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes/byte_source.hpp"
#include "host/frame.hpp"
#include "ipld/dag_pb.hpp"
#include "ipld/r/to_frame.hpp"
#include "ipld/reader.hpp"
#include "ipld/value.hpp"

namespace quarn {

// How a block is read: as DAG-CBOR, as a DAG-PB node {Data, Links}, or as its
// bytes (never a row: only a kind of value that is not a map matters, so its
// bytes are not kept).
enum BlockRead : uint8_t { kReadCbor = 0, kReadPb = 1, kReadBytes = 2 };

inline uint8_t block_read_of(uint64_t codec, bool by_codec) {
  if (!by_codec || codec == 0x71) return kReadCbor;
  return codec == kDagPbCodec ? kReadPb : kReadBytes;
}

// Decodes one block or value; false when it does not decode. Bytes after a
// DAG-CBOR value are ignored, as decode_car() ignores them.
inline bool decode_block(uint8_t read, const uint8_t* data, size_t size, IpldValue& out) {
  if (read == kReadPb) return read_dag_pb(data, size, out).ok();
  static const uint8_t kNoBytes[] = {0x40};  // an empty byte string: what is not a map
  MemorySource source(read == kReadCbor ? data : kNoBytes, read == kReadCbor ? size : 1);
  return read_dag_cbor_value(source, out).ok();
}

// The same block again, after decode_block() has once succeeded on its bytes,
// which have not changed since.
inline bool redecode_block(uint8_t read, const uint8_t* data, size_t size, IpldValue& out) {
  if (read != kReadCbor) return decode_block(read, data, size, out);
  MemorySource source(data, size);
  return reread_dag_cbor_value(source, out).ok();
}

// Rows as slices of bytes (each given by where it starts and its size), each
// with how it is read, and a CID text each (a character vector) or none
// (R_NilValue).
class SliceRows : public FrameRows {
 public:
  SliceRows(std::vector<const uint8_t*> starts, std::vector<uint64_t> sizes, std::vector<uint8_t> reads,
            SEXP cids)
      : starts_(std::move(starts)), sizes_(std::move(sizes)), reads_(std::move(reads)), cids_(cids) {}
  // Slices of one block of bytes from `data`, at `offsets`.
  SliceRows(const uint8_t* data, const std::vector<uint64_t>& offsets, std::vector<uint64_t> sizes,
            std::vector<uint8_t> reads, SEXP cids)
      : sizes_(std::move(sizes)), reads_(std::move(reads)), cids_(cids) {
    starts_.reserve(offsets.size());
    for (uint64_t at : offsets) starts_.push_back(data + at);
  }
  size_t size() const override { return starts_.size(); }
  bool decode(size_t i, IpldValue& out) const override {
    return decode_block(reads_.empty() ? uint8_t{kReadCbor} : reads_[i], starts_[i],
                        static_cast<size_t>(sizes_[i]), out);
  }
  // The slices lie in R vectors that nothing changes during a call.
  bool redecode(size_t i, IpldValue& out) const override {
    return redecode_block(reads_.empty() ? uint8_t{kReadCbor} : reads_[i], starts_[i],
                          static_cast<size_t>(sizes_[i]), out);
  }
  bool has_cids() const override { return cids_ != R_NilValue; }
  SEXP cid(size_t i) const override { return STRING_ELT(cids_, static_cast<R_xlen_t>(i)); }

 private:
  std::vector<const uint8_t*> starts_;
  std::vector<uint64_t> sizes_;
  std::vector<uint8_t> reads_;  // empty: all DAG-CBOR
  SEXP cids_;
};

// Where each slice starts, for slices given by offsets into `data`: a raw
// vector, or a list of raw vectors taken as their bytes back to back (the
// pages a paged reader kept, joined without a copy), each slice inside one of
// them. False with the failure's text in `error`.
bool slice_starts(SEXP data, const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& sizes,
                  std::vector<const uint8_t*>& starts, std::string& error);

// Reads `type` (NULL or a character vector) and `columns` (NULL or a
// character vector of field paths, named where a column takes another name)
// from arguments `type_at` and `columns_at` into `options`; false with the
// failure in `error`.
bool frame_options(RoutineArgs& args, size_t type_at, size_t columns_at, FrameOptions& options,
                   BodyResult& error);

// list(frame, left_out, undecodable) of a built frame.
RHandle frame_result_to_r(FrameResult result);

}  // namespace quarn
