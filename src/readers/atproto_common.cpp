/*
 * Turns blocks and records of an archive into R columns. BlockIndex notes where each block lies
 * and hashes it only when find() asks for it; the field helpers pick values out of a decoded
 * record. Texts are gathered in C++ and become an R vector in one step, while values_column and
 * fields_frame decode ValueSpans, keep a row for each span and list failures by row, counted from
 * 0. Blocks and spans are borrowed, so their bytes must outlive the work done on them.
 */
#include "readers/atproto_common.hpp"

#include "bytes/byte_source.hpp"
#include "hash/multihash.hpp"
#include "host/guard.hpp"
#include "host/interrupt.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "ipld/r/to_frame.hpp"
#include "ipld/r/to_r.hpp"
#include "ipld/reader.hpp"

namespace quarn {

bool block_matches(const Cid& cid, const uint8_t* data, size_t size) {
  return check_digest(cid.hash_code, data, size, cid.digest, cid.digest_size) != DigestCheck::Mismatch;
}

void BlockIndex::add(const Cid& cid, const uint8_t* data, size_t size) {
  // Replacing a block also resets its state, so a verdict reached on the earlier bytes is not
  // carried over to the new ones.
  blocks_.insert_or_assign(cid, Held{data, size, static_cast<uint8_t>(verify_ ? 0 : 1)});
}

bool BlockIndex::find(const Cid& cid, const uint8_t*& data, size_t& size) const {
  const auto it = blocks_.find(cid);
  if (it == blocks_.end()) return false;
  const Held& h = it->second;
  // The verdict is stored through the mutable state, so later lookups of the same block, good or
  // bad, do not hash it again.
  if (h.state == 0) h.state = block_matches(cid, h.data, h.size) ? 1 : 2;
  if (h.state == 2) return false;
  data = h.data;
  size = h.size;
  return true;
}

// Does no hashing itself: a block still in state 0 gives false, so call find() for the CID first.
bool BlockIndex::mismatched(const Cid& cid) const {
  const auto it = blocks_.find(cid);
  return it != blocks_.end() && it->second.state == 2;
}

uint64_t map_field(const IpldValue& v, uint64_t map, std::string_view name) {
  // kNoField is larger than any node number, so it fails this test too, and lookups can be nested
  // without checking the outer result.
  if (map >= v.nodes.size() || v.nodes[map].kind() != IpldKind::Map) return kNoField;
  const uint64_t n = v.count(map);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t key = v.map_key(map, k);
    if (v.length(key) == name.size() && std::memcmp(v.content(key), name.data(), name.size()) == 0)
      return key + 1;
  }
  return kNoField;
}

bool field_text(const IpldValue& v, uint64_t map, std::string_view name, std::string_view& out) {
  const uint64_t i = map_field(v, map, name);
  if (i == kNoField || v.nodes[i].kind() != IpldKind::String) return false;
  out = std::string_view(v.content(i), static_cast<size_t>(v.length(i)));
  return true;
}

bool field_link(const IpldValue& v, uint64_t map, std::string_view name, Cid& out) {
  const uint64_t i = map_field(v, map, name);
  if (i == kNoField || v.nodes[i].kind() != IpldKind::Link) return false;
  out = v.cids[v.nodes[i].cid_index()];
  return true;
}

// The check comes before anything is stored, so a refused text leaves the column as it was. Adding
// "ab", NA and "c" gives text_ "abc", ends_ 2, 2, 3 and na_ 0, 1, 0.
void TextColumn::add(std::string_view text) {
  check_char(text);
  text_.append(text.data(), text.size());
  ends_.push_back(text_.size());
  na_.push_back(0);
}

void TextColumn::add_na() {
  ends_.push_back(text_.size());
  na_.push_back(1);
}

RHandle TextColumn::make() const {
  return make_strings_at_ends(text_, ends_.data(), ends_.size(), na_.data());
}

RHandle values_column(const std::vector<ValueSpan>& spans, std::vector<size_t>* failed_rows,
                      std::vector<std::string>* failed_reasons) {
  const R_xlen_t n = static_cast<R_xlen_t>(spans.size());
  RHandle out = alloc_vector(VECSXP, n);
  IpldToR converter;
  IpldValue value;
  InterruptTicker ticker;
  auto fail = [&](size_t row, std::string reason) {
    if (failed_rows) failed_rows->push_back(row);
    if (failed_reasons) failed_reasons->push_back(std::move(reason));
  };
  for (size_t k = 0; k < spans.size(); ++k) {
    ticker.tick();
    const ValueSpan& s = spans[k];
    if (s.size == kNoBytes) continue;
    MemorySource src(s.data, s.size);
    const DagCborError error = read_dag_cbor_value(src, value);
    // A span must hold exactly one value: the two bytes a0 a0 decode as an empty map with one byte
    // left, and the row fails.
    if (!error.ok() || src.remaining() != 0) {
      fail(k, error.ok() ? std::string("bytes follow the value") : error.message());
      continue;
    }
    if (!converter.into(value, out, static_cast<R_xlen_t>(k))) {
      RAccessGuard guard;
      SEXP x = out.get();
      // The row is set back to NULL so that nothing of the failed conversion shows, and the
      // converter is then replaced so that no state from it reaches the next row.
      unwind_protect([&] { SET_VECTOR_ELT(x, static_cast<R_xlen_t>(k), R_NilValue); });
      converter = IpldToR();
      fail(k, "a text that an R string cannot hold");
    }
  }
  return out;
}

RHandle make_doubles(const std::vector<double>& values) {
  RHandle out = alloc_vector(REALSXP, static_cast<R_xlen_t>(values.size()));
  if (!values.empty()) std::memcpy(REAL(out.get()), values.data(), values.size() * sizeof(double));
  return out;
}

RHandle bytes_column(const std::vector<ValueSpan>& spans, std::string_view none) {
  const R_xlen_t n = static_cast<R_xlen_t>(spans.size());
  RHandle out = alloc_vector(VECSXP, n);
  RAccessGuard guard;
  SEXP x = out.get();
  unwind_protect([&] {
    for (R_xlen_t i = 0; i < n; ++i) {
      const ValueSpan& s = spans[static_cast<size_t>(i)];
      const bool has = s.size != kNoBytes;
      const size_t size = has ? s.size : none.size();
      SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
      // Stored in the list at once, before the next allocation, because only the list keeps the
      // new vector from being collected.
      SET_VECTOR_ELT(x, i, raw);
      if (size) std::memcpy(RAW(raw), has ? s.data : reinterpret_cast<const uint8_t*>(none.data()), size);
    }
  });
  return out;
}

namespace {

class SpanRows : public FrameRows {
 public:
  SpanRows(const std::vector<ValueSpan>& spans, SEXP cids, FieldsFrame& out)
      : spans_(spans), cids_(cids), out_(out), seen_(spans.size(), 0) {}
  size_t size() const override { return spans_.size(); }
  bool decode(size_t i, IpldValue& out) const override {
    const ValueSpan& s = spans_[i];
    if (s.size != kNoBytes) {
      MemorySource src(s.data, s.size);
      const DagCborError error = read_dag_cbor_value(src, out);
      const bool whole = error.ok() && src.remaining() == 0;
      if (whole && out.nodes[0].kind() == IpldKind::Map) return true;
      // seen_ keeps a row from being listed twice when the builder decodes it more than once.
      if (!seen_[i]) {
        seen_[i] = 1;
        out_.failed_rows.push_back(i);
        out_.failed_reasons.push_back(!error.ok() ? error.message()
                                      : whole     ? std::string("not a map")
                                                  : std::string("bytes follow the value"));
      }
    }
    static const uint8_t kEmptyMap[] = {0xa0};
    MemorySource empty(kEmptyMap, 1);
    return read_dag_cbor_value(empty, out).ok();
  }
  bool has_cids() const override { return true; }
  SEXP cid(size_t i) const override { return STRING_ELT(cids_, static_cast<R_xlen_t>(i)); }

 private:
  const std::vector<ValueSpan>& spans_;
  SEXP cids_;
  FieldsFrame& out_;
  mutable std::vector<uint8_t> seen_;
};

}  // namespace

FieldsFrame fields_frame(const std::vector<ValueSpan>& spans, SEXP cids) {
  FieldsFrame out;
  // `rows` holds a reference to `out` and adds failures to it during build_frame. Since those rows
  // are read as empty maps, they do not by themselves make `ok` false.
  SpanRows rows(spans, cids, out);
  FrameResult built = build_frame(rows, FrameOptions{});
  out.ok = built.left_out == 0 && built.undecodable == 0;
  out.frame = std::move(built.frame);
  return out;
}

}  // namespace quarn
