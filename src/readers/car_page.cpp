// car_header and car_page: the framing of a CAR version 1 archive held (in
// part) in memory, for read_car() and stream_car(). Sections are read with the
// archive reader decode_car() uses, so what they stop at, and the texts of why,
// are decode_car()'s; the blocks go to a sink (readers/block_sink.hpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "car/car_reader.hpp"
#include "car/r/header_to_r.hpp"
#include "hash/multihash.hpp"
#include "host/interrupt.hpp"
#include "host/values.hpp"
#include "ipld/dag_pb.hpp"
#include "ipld/r/to_r.hpp"
#include "readers/block_sink.hpp"
#include "readers/bodies.hpp"
#include "readers/frame_rows.hpp"

namespace quarn {

constexpr uint64_t kDagCborCodec = 0x71;

bool ValueSink::take(const Cid& cid, const uint8_t* data, size_t size) {
  const uint64_t codec = by_codec_ ? cid.codec : kDagCborCodec;
  if (codec == kDagCborCodec) {
    source_.reset(data, size);
    return map_.read(source_, cid);
  }
  if (codec == kDagPbCodec) return read_dag_pb(data, size, node_).ok() && map_.file(node_, cid);
  return map_.file_bytes(data, size, cid);
}

bool FrameSink::decodes(uint8_t read, const uint8_t* data, size_t size) {
  return read == kReadBytes || (decode_block(read, data, size, value_) && r_can_hold(value_));
}

bool FrameSink::take(const Cid& cid, const uint8_t* data, size_t size) {
  const uint8_t read = block_read_of(cid.codec, by_codec_);
  // Blocks for a later frame must each be known to decode: a later page may
  // bring their CID again.
  if (rows_only_ && !decodes(read, data, size)) return false;
  name_.clear();
  append_cid_text(cid, name_);
  const size_t known = index_.find(name_, names_);
  if (known != NameIndex::kAbsent) return take_again(known, read, data, size);
  index_.add();
  names_.all += name_;
  names_.ends.push_back(names_.all.size());
  offsets_.push_back(static_cast<uint64_t>(data - base_));
  sizes_.push_back(read == kReadBytes ? 0 : size);
  reads_.push_back(read);
  states_.push_back(rows_only_ ? kDecodes : kUnchecked);
  places_.push_back(taken_++);
  return true;
}

// A block of a CID that came before: it takes over the entry when it decodes.
// The entry's block counted only if it decodes too; if not, it was left out,
// and the CID's place is this block's.
bool FrameSink::take_again(size_t entry, uint8_t read, const uint8_t* data, size_t size) {
  const uint64_t place = taken_++;
  if (states_[entry] == kUnchecked) {
    const uint64_t at = offsets_[entry];
    const bool ok = decodes(reads_[entry], base_ + at, static_cast<size_t>(sizes_[entry]));
    states_[entry] = ok ? kDecodes : kFails;
    if (!ok) ++dropped_;
  }
  if (!rows_only_ && !decodes(read, data, size)) return false;
  if (states_[entry] == kFails) {
    places_[entry] = place;
    moved_ = true;
  }
  states_[entry] = kDecodes;
  offsets_[entry] = static_cast<uint64_t>(data - base_);
  sizes_[entry] = read == kReadBytes ? 0 : size;
  reads_[entry] = read;
  return true;
}

namespace {

RHandle numbers_to_r(const std::vector<uint64_t>& v) {
  RHandle out = alloc_vector(REALSXP, static_cast<R_xlen_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) REAL(out.get())[i] = static_cast<double>(v[i]);
  return out;
}

}  // namespace

RHandle FrameSink::finish() {
  if (!rows_only_) return finish_frame();
  RHandle cids = make_strings_at_ends(names_.all, names_.ends.data(), names_.ends.size());
  // The kept bytes alone, in entry order: blocks replaced leave none behind.
  uint64_t total = 0;
  for (uint64_t size : sizes_) total += size;
  RHandle data = alloc_vector(RAWSXP, static_cast<R_xlen_t>(total));
  std::vector<uint64_t> offsets(offsets_.size());
  uint64_t at = 0;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (sizes_[i] != 0) std::memcpy(RAW(data.get()) + at, base_ + offsets_[i], sizes_[i]);
    offsets[i] = at;
    at += sizes_[i];
  }
  std::vector<uint64_t> reads(reads_.begin(), reads_.end());
  RHandle values[] = {std::move(data), numbers_to_r(offsets), numbers_to_r(sizes_), numbers_to_r(reads),
                      std::move(cids)};
  const std::string_view names[] = {"data", "offsets", "sizes", "reads", "cids"};
  return make_named_list(values, names, 5);
}

// The frame of the entries that count, in the order of their places: those
// found not to decode are gone, and an entry whose place moved goes there.
RHandle FrameSink::finish_frame() {
  std::vector<size_t> order;
  order.reserve(states_.size());
  for (size_t i = 0; i < states_.size(); ++i) {
    if (states_[i] != kFails) order.push_back(i);
  }
  if (moved_) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return places_[a] < places_[b]; });
  }
  const bool all = order.size() == states_.size() && !moved_;
  std::string texts;
  std::vector<size_t> ends;
  std::vector<uint64_t> offsets, sizes;
  std::vector<uint8_t> reads;
  if (!all) {
    for (size_t i : order) {
      texts += names_.text(i);
      ends.push_back(texts.size());
      offsets.push_back(offsets_[i]);
      sizes.push_back(sizes_[i]);
      reads.push_back(reads_[i]);
    }
  }
  const std::vector<size_t>& cid_ends = all ? names_.ends : ends;
  RHandle cids = make_strings_at_ends(all ? names_.all : texts, cid_ends.data(), cid_ends.size());
  SliceRows rows(base_, all ? offsets_ : offsets, all ? std::move(sizes_) : std::move(sizes),
                 all ? std::move(reads_) : std::move(reads), cids.get());
  FrameResult built = build_frame(rows, options_);
  dropped_ += built.undecodable;
  return frame_result_to_r(std::move(built));
}

namespace {

const std::string kCarFailure = "Failed to decode CAR file: ";

// The bytes of a length's shortest varint, the only form the reader takes.
uint64_t uvarint_size(uint64_t n) {
  uint64_t size = 1;
  while (n >= 128) {
    n >>= 7;
    ++size;
  }
  return size;
}

// Offsets go back to R as doubles: exact to 2^53, past any file R can hold.
RHandle make_offset(uint64_t n) { return make_double(static_cast<double>(n)); }

RHandle make_texts(const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return make_strings(views.data(), views.size());
}

// How a walk over sections stopped: `state` "full", "end", "cut" or "bad"
// (see car_page), `at` the start of the section it stopped at, `need` the bytes
// a cut section still needs (unknown while its length is cut).
struct Stop {
  const char* state = "end";
  uint64_t at = 0;
  bool need_known = false;
  uint64_t need = 0;
  std::string reason;
};

// The next section from the reader's position: true with its content when it
// is whole, false with the stop otherwise.
bool next_section(CarFileReader& reader, const uint8_t*& content, size_t& length, Stop& stop) {
  const size_t start = reader.position;
  CarReadError error;
  const CarSection got = read_car_section(reader, content, length, error);
  if (got == CarSection::Read) return true;
  reader.position = start;
  switch (got) {
    case CarSection::Read: return true;
    case CarSection::NoSection:
      stop.at = start;
      if (start == reader.size) return false;  // "end"
      stop.state = "cut";
      stop.reason = kCarFailure + "Failed to parse CAR file: early eof";
      return false;
    case CarSection::Cut:
      stop.state = "cut";
      stop.at = start;
      stop.need_known = true;
      stop.need = start + uvarint_size(length) + length - reader.size;
      stop.reason = kCarFailure + error.message();
      return false;
    case CarSection::Failed:
      stop.state = "bad";
      stop.at = start;
      stop.reason = kCarFailure + error.message();
      return false;
  }
  return false;
}

void add_stop(const Stop& stop, std::vector<RHandle>& values, std::vector<std::string_view>& names) {
  values.push_back(make_string(stop.state));
  names.emplace_back("state");
  values.push_back(make_offset(stop.at));
  names.emplace_back("at");
  values.push_back(make_double(stop.need_known ? static_cast<double>(stop.need) : NA_REAL));
  names.emplace_back("need");
  values.push_back(stop.reason.empty() ? make_strings(nullptr, 0) : make_string(stop.reason));
  names.emplace_back("reason");
}

RHandle named(std::vector<RHandle>& values, std::vector<std::string_view>& names) {
  return make_named_list(values.data(), names.data(), values.size());
}

uint64_t count_arg(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::floor(x));
}

// What a walk over block sections found, for car_page's result.
struct Walk {
  uint64_t sections = 0, content_bytes = 0, left_out = 0;
  Stop stop;
  std::vector<std::string> mismatched, unchecked;
  std::vector<double> unchecked_codes;
};

// Reads block sections from the reader's position, as car_page says, and hands
// each block that passes the checks to `sink`; the reader is left behind the
// last whole section read.
void walk_blocks(CarFileReader& walk, uint64_t max_blocks, uint64_t max_bytes, bool verify, BlockSink& sink,
                 Walk& out) {
  Stop& stop = out.stop;
  InterruptTicker ticker(1024);
  Cid cid;
  for (;;) {
    if (out.sections >= max_blocks || out.content_bytes >= max_bytes) {
      stop.state = "full";
      stop.at = walk.position;
      return;
    }
    const uint8_t* content = nullptr;
    size_t length = 0;
    const size_t start = walk.position;
    if (!next_section(walk, content, length, stop)) return;
    MemorySource src(content, length);
    uint64_t failed_at = 0;
    const CidError cid_error = read_cid(src, cid, failed_at);
    if (cid_error != CidError::None) {
      walk.position = start;
      stop.state = "bad";
      stop.at = start;
      stop.reason = kCarFailure + "Failed to parse CAR file: " + message(cid_error);
      return;
    }
    ++out.sections;
    out.content_bytes += length;
    ticker.tick();
    // The block's bytes where they lie in the input (the reader hands over a
    // copy of the section), so that a sink may keep where they lie.
    const size_t size = src.remaining();
    const uint8_t* data = walk.input + (walk.position - size);
    if (verify) {
      const DigestCheck check = check_digest(cid.hash_code, data, size, cid.digest, cid.digest_size);
      if (check == DigestCheck::Mismatch) {
        out.mismatched.push_back(cid_to_text(cid));
        ++out.left_out;
        continue;
      }
      if (check == DigestCheck::Unsupported) {
        out.unchecked.push_back(cid_to_text(cid));
        out.unchecked_codes.push_back(static_cast<double>(cid.hash_code));
      }
    }
    if (!sink.take(cid, data, size)) ++out.left_out;
  }
}

}  // namespace

// car_header(bytes): the header section at the start of `bytes`.
// list(state, at, need, reason, end, header): state "full" with `end` (where the
// header section ends) and `header` list(version, roots) when it reads; "cut"
// when the bytes end inside it (`need` the bytes it still needs, NA while its
// length is cut); "bad" when it cannot be read, `reason` and `at` as
// decode_car() gives them.
BodyResult car_header(RoutineArgs& args) {
  ByteView bytes;
  if (!args.bytes(0, bytes)) return args.fail();
  CarFileReader walk;
  walk.input = bytes.data;
  walk.size = bytes.size;
  const uint8_t* content = nullptr;
  size_t length = 0;
  Stop stop;
  RHandle header = make_null();
  uint64_t end = 0;
  if (!next_section(walk, content, length, stop)) {
    if (std::string_view(stop.state) == "end") stop.state = "cut";  // no bytes at all
  } else {
    end = walk.position;
    CarFileReader reader;
    const CarReadError error = open_car(bytes.data, static_cast<size_t>(end), reader);
    if (error.ok()) {
      stop.state = "full";
      header = car_header_to_r(reader.header);
    } else {
      stop.state = "bad";
      stop.at = error.offset;
      stop.reason = kCarFailure + error.message();
    }
  }
  std::vector<RHandle> values;
  std::vector<std::string_view> names;
  add_stop(stop, values, names);
  values.push_back(make_offset(end));
  names.emplace_back("end");
  values.push_back(std::move(header));
  names.emplace_back("header");
  return named(values, names);
}

// car_page(bytes, from, max_blocks, max_bytes, verify, by_codec, sink, type,
// columns): block sections
// of `bytes` from offset `from`, read whole until `max_blocks` of them or
// `max_bytes` of section content (the section that crosses it included) or the
// bytes' end. Gives list(blocks, end, sections, bytes, state, at, need, reason,
// left_out, mismatched, unchecked, unchecked_codes):
//   blocks     the sink's result: with `sink` "values", the named list of the
//              blocks kept; with "frame", FrameSink's frame of records, built
//              with `type` and `columns` as frame_of_values takes them; with
//              "rows", FrameSink's kept blocks, for frame_of_blocks
//   end        the offset after the last whole section read
//   sections   the sections read (blocks kept and left out)
//   bytes      their content bytes
//   state      "full" (a limit reached), "end" (the bytes end at a section's
//              end), "cut" (they end inside a section or its length; `need`
//              bytes would finish it, NA while its length is cut) or "bad" (a
//              section the reader refuses); `at` is where that section starts
//              and `reason` decode_car()'s text for why it stops there
//   left_out   blocks that did not decode or that R cannot hold
// With `verify`, each block's bytes are hashed with the function its CID names:
// a block that does not match is left out and its CID text listed in
// `mismatched`; one whose function cannot be computed is kept and listed in
// `unchecked`, its hash code in `unchecked_codes`.
BodyResult car_page(RoutineArgs& args) {
  ByteView bytes;
  double from_arg = 0, max_blocks_arg = 0, max_bytes_arg = 0;
  bool verify = false, by_codec = false;
  SEXP sink_arg = R_NilValue;
  if (!args.bytes(0, bytes) || !args.number(1, from_arg) || !args.number(2, max_blocks_arg) ||
      !args.number(3, max_bytes_arg) || !args.flag(4, verify) || !args.flag(5, by_codec) ||
      !args.strings(6, sink_arg)) {
    return args.fail();
  }
  std::string_view sink_name;
  if (Rf_xlength(sink_arg) == 1 && STRING_ELT(sink_arg, 0) != NA_STRING)
    sink_name = R_CHAR(STRING_ELT(sink_arg, 0));
  if (sink_name != "values" && sink_name != "frame" && sink_name != "rows") {
    return QUARN_BODY_ERROR("`sink` must be \"values\", \"frame\" or \"rows\"");
  }
  FrameOptions options;
  if (sink_name == "frame") {
    BodyResult failed{RHandle()};
    if (!frame_options(args, 7, 8, options, failed)) return failed;
  }
  const uint64_t from = std::min<uint64_t>(count_arg(from_arg), bytes.size);
  const uint64_t max_blocks = count_arg(max_blocks_arg), max_bytes = count_arg(max_bytes_arg);

  CarFileReader reader;
  reader.input = bytes.data;
  reader.size = bytes.size;
  reader.position = static_cast<size_t>(from);
  // What becomes of the kept blocks: the named list of R values, or a frame
  // of records (or the bytes of its rows).
  std::unique_ptr<BlockSink> chosen;
  if (sink_name == "values") {
    chosen = std::make_unique<ValueSink>(by_codec);
  } else {
    chosen = std::make_unique<FrameSink>(by_codec, sink_name == "rows", std::move(options), bytes.data);
  }
  BlockSink& sink = *chosen;
  Walk walk;
  walk_blocks(reader, max_blocks, max_bytes, verify, sink, walk);
  const Stop& stop = walk.stop;
  RHandle blocks = sink.finish();
  const uint64_t sections = walk.sections, content_bytes = walk.content_bytes,
                 left_out = walk.left_out + sink.dropped();
  const std::vector<std::string>&mismatched = walk.mismatched, &unchecked = walk.unchecked;
  const std::vector<double>& unchecked_codes = walk.unchecked_codes;
  std::vector<RHandle> values;
  std::vector<std::string_view> names;
  values.push_back(std::move(blocks));
  names.emplace_back("blocks");
  values.push_back(make_offset(reader.position));
  names.emplace_back("end");
  values.push_back(make_offset(sections));
  names.emplace_back("sections");
  values.push_back(make_offset(content_bytes));
  names.emplace_back("bytes");
  add_stop(stop, values, names);
  values.push_back(make_offset(left_out));
  names.emplace_back("left_out");
  values.push_back(make_texts(mismatched));
  names.emplace_back("mismatched");
  values.push_back(make_texts(unchecked));
  names.emplace_back("unchecked");
  RHandle codes = alloc_vector(REALSXP, static_cast<R_xlen_t>(unchecked_codes.size()));
  for (size_t i = 0; i < unchecked_codes.size(); ++i) REAL(codes.get())[i] = unchecked_codes[i];
  values.push_back(std::move(codes));
  names.emplace_back("unchecked_codes");
  return named(values, names);
}

}  // namespace quarn
