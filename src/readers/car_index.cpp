// car_index_header, car_index_piece, code_names: the native side of car_index().
// An archive is framed a piece at a time with the archive reader's own section
// and CID readers (the ones decode_car() reads with), so the index and the
// decoder always agree on where sections are and where reading stops. No block
// is decoded; a block may be checked against the digest in its CID.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "cid/cid.hpp"
#include "cid/cid_text.hpp"
#include "cid/codec_name.hpp"
#include "hash/multihash.hpp"
#include "host/guard.hpp"
#include "host/interrupt.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "readers/bodies.hpp"

namespace quarn {

namespace {

int32_t low_32_bits(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

const char kCarFailure[] = "Failed to decode CAR file: ";

// Whether a failed section read only ran out of bytes: the section's content
// goes past the bytes held (more bytes may finish it). Every other failure is
// found at the section's first byte.
bool ran_out(const CarReadError& error, const CarFileReader& reader) {
  return error.kind == CarReadErrorKind::MalformedFile && error.offset == reader.size;
}

// The walk's stop: "more" when the bytes ran out (at a section's end or inside
// one), "bad" when a section cannot be read; `reason` says why, as decode_car()
// would report it.
struct Stop {
  const char* state = "more";
  std::string reason;
  double need = 0;  // "more": bytes that would finish the cut section, NA while its length is cut
};

// How many bytes past the end of the bytes the section at `start` needs, or
// NA when the bytes end inside its length.
double bytes_needed(const CarFileReader& reader, size_t start) {
  MemorySource src(reader.input + start, reader.size - start);
  uint64_t declared = 0;
  if (read_uvarint(src, declared) != VarintError::None) return NA_REAL;
  return static_cast<double>(declared) - static_cast<double>(src.remaining());
}

struct Rows {
  std::string cid_texts;
  std::vector<size_t> cid_ends;
  std::vector<int32_t> codec, hash, length, block_length, verified;
  std::vector<double> offset, block_offset;

  size_t size() const { return offset.size(); }
};

RHandle int_column(const std::vector<int32_t>& v, SEXPTYPE type) {
  RHandle out = alloc_vector(type, static_cast<R_xlen_t>(v.size()));
  RAccessGuard guard;
  if (!v.empty()) {
    int* p = type == LGLSXP ? LOGICAL(out.get()) : INTEGER(out.get());
    std::memcpy(p, v.data(), v.size() * sizeof(int32_t));
  }
  return out;
}

RHandle double_column(const std::vector<double>& v) {
  RHandle out = alloc_vector(REALSXP, static_cast<R_xlen_t>(v.size()));
  RAccessGuard guard;
  if (!v.empty()) std::memcpy(REAL(out.get()), v.data(), v.size() * sizeof(double));
  return out;
}

RHandle text_column(const Rows& rows) {
  std::vector<std::string_view> views(rows.size());
  size_t start = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    views[i] = std::string_view(rows.cid_texts).substr(start, rows.cid_ends[i] - start);
    start = rows.cid_ends[i];
  }
  return make_strings(views.data(), views.size());
}

RHandle optional_text(const std::string& text, bool present) {
  if (present) return make_string(text);
  RHandle out = alloc_vector(STRSXP, 1);
  RAccessGuard guard;
  SET_STRING_ELT(out.get(), 0, NA_STRING);
  return out;
}

}  // namespace

// The header of the archive at the start of `bytes`: list(state, header, end,
// reason). state "ok": `header` is list(version, roots) as decode_car() gives
// it and `end` the header section's end; "more": the bytes end inside the
// header section; "bad": the header cannot be read (`reason`).
BodyResult car_index_header(RoutineArgs& args) {
  ByteView bytes;
  if (!args.bytes(0, bytes)) return args.fail();
  CarFileReader reader;
  const CarReadError error = open_car(bytes.data, bytes.size, reader);
  const char* state = "ok";
  if (!error.ok()) state = error.offset == bytes.size ? "more" : "bad";
  RHandle header = make_null();
  if (error.ok()) {
    std::vector<std::string> roots;
    for (const Cid& root : reader.header.roots) roots.push_back(cid_to_text(root));
    std::vector<std::string_view> views(roots.begin(), roots.end());
    RHandle values[] = {make_integer(static_cast<int32_t>(reader.header.version)),
                        make_strings(views.data(), views.size())};
    const std::string_view names[] = {"version", "roots"};
    header = make_named_list(values, names, 2);
  }
  RHandle parts[] = {make_string(state), std::move(header),
                     make_double(error.ok() ? static_cast<double>(reader.position) : 0.0),
                     optional_text(kCarFailure + error.message(), !error.ok())};
  const std::string_view part_names[] = {"state", "header", "end", "reason"};
  return make_named_list(parts, part_names, 4);
}

// The whole block sections of `bytes` from offset `from` on, a row each:
// columns cid, codec, hash, offset, length, block_offset, block_length and
// verified (offsets are `base` plus the offset in `bytes`), then `next` (the
// offset in `bytes` where the walk stopped: the first byte not indexed),
// `state`, `reason` and `need` (see Stop). A section of length zero ends the walk as
// one that cannot be read: decode_car() stops there, finding no CID in it.
// `verify` checks each block against its CID's digest (NA where the hash
// cannot be computed); without it every row is NA.
BodyResult car_index_piece(RoutineArgs& args) {
  ByteView bytes;
  double from = 0, base = 0;
  bool verify = false;
  if (!args.bytes(0, bytes) || !args.number(1, from) || !args.number(2, base) || !args.flag(3, verify)) {
    return args.fail();
  }
  if (from < 0 || from > static_cast<double>(bytes.size)) {
    return QUARN_BODY_ERROR("`from` is outside the bytes");
  }
  CarFileReader reader;
  reader.input = bytes.data;
  reader.size = bytes.size;
  reader.position = static_cast<size_t>(from);
  Rows rows;
  Stop stop;
  InterruptTicker ticker(1024);
  while (true) {
    ticker.tick();
    const size_t start = reader.position;
    const uint8_t* content = nullptr;
    size_t length = 0;
    CarReadError error;
    const CarSection got = read_car_section(reader, content, length, error);
    if (got == CarSection::NoSection || got == CarSection::Cut ||
        (got == CarSection::Failed && ran_out(error, reader))) {
      reader.position = start;
      if (start < reader.size) stop.need = bytes_needed(reader, start);
      break;
    }
    if (got == CarSection::Failed) {
      reader.position = start;
      stop.state = "bad";
      stop.reason = kCarFailure + error.message();
      break;
    }
    MemorySource src(content, length);
    Cid cid;
    const CidError cid_error = read_cid(src, cid);
    if (cid_error != CidError::None) {
      reader.position = start;
      stop.state = "bad";
      stop.reason = std::string(kCarFailure) + "Failed to parse CAR file: " + message(cid_error);
      break;
    }
    const size_t data_size = src.remaining();
    const size_t data_at = reader.position - data_size;
    append_cid_text(cid, rows.cid_texts);
    rows.cid_ends.push_back(rows.cid_texts.size());
    rows.codec.push_back(low_32_bits(cid.codec));
    rows.hash.push_back(low_32_bits(cid.hash_code));
    rows.offset.push_back(base + static_cast<double>(start));
    rows.length.push_back(static_cast<int32_t>(reader.position - start));
    rows.block_offset.push_back(base + static_cast<double>(data_at));
    rows.block_length.push_back(static_cast<int32_t>(data_size));
    int32_t verified = NA_LOGICAL;
    if (verify) {
      switch (check_digest(cid.hash_code, bytes.data + data_at, data_size, cid.digest, cid.digest_size)) {
        case DigestCheck::Match: verified = 1; break;
        case DigestCheck::Mismatch: verified = 0; break;
        case DigestCheck::Unsupported: break;
      }
    }
    rows.verified.push_back(verified);
  }
  RHandle parts[] = {text_column(rows),
                     int_column(rows.codec, INTSXP),
                     int_column(rows.hash, INTSXP),
                     double_column(rows.offset),
                     int_column(rows.length, INTSXP),
                     double_column(rows.block_offset),
                     int_column(rows.block_length, INTSXP),
                     int_column(rows.verified, LGLSXP),
                     make_double(static_cast<double>(reader.position)),
                     make_string(stop.state),
                     optional_text(stop.reason, !stop.reason.empty()),
                     make_double(stop.need)};
  const std::string_view names[] = {"cid",          "codec",    "hash", "offset", "length", "block_offset",
                                    "block_length", "verified", "next", "state",  "reason", "need"};
  return make_named_list(parts, names, 12);
}

// The multicodec names of `codes` (integers or doubles): content codecs, or
// hash functions when `hash` is TRUE; NA for a code the table does not name.
BodyResult code_names(RoutineArgs& args) {
  bool hash = false;
  if (!args.flag(1, hash)) return args.fail();
  SEXP codes = args.object(0);
  if (TYPEOF(codes) != INTSXP && TYPEOF(codes) != REALSXP) {
    return QUARN_BODY_ERROR("`codes` must be a vector of numbers");
  }
  const R_xlen_t n = Rf_xlength(codes);
  RHandle out = alloc_vector(STRSXP, n);
  RAccessGuard guard;
  for (R_xlen_t i = 0; i < n; ++i) {
    double v = 0;
    bool known = false;
    if (TYPEOF(codes) == INTSXP) {
      known = INTEGER(codes)[i] != NA_INTEGER;
      v = static_cast<double>(INTEGER(codes)[i]);
      if (v < 0) v += 4294967296.0;  // the low 32 bits, as the index stores codes
    } else {
      v = REAL(codes)[i];
      known = v == v && v >= 0 && v < 18446744073709551616.0;
    }
    const char* name =
        known ? (hash ? hash_name(static_cast<uint64_t>(v)) : codec_name(static_cast<uint64_t>(v))) : nullptr;
    if (name) {
      SEXP cell = out.get();
      unwind_protect([&] { SET_STRING_ELT(cell, i, make_char(name)); });
    } else {
      SET_STRING_ELT(out.get(), i, NA_STRING);
    }
  }
  return out;
}

}  // namespace quarn
