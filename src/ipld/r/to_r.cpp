#include "ipld/r/to_r.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/fault.hpp"
#include "host/values.hpp"

namespace quarn {

namespace {

constexpr char kBase32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";

// Every pair of base32 characters, indexed by the ten bits they stand for:
// a group of five bytes is then four lookups rather than eight.
struct Base32Pairs {
  char pair[1024][2];
  constexpr Base32Pairs() : pair() {
    for (int i = 0; i < 1024; ++i) {
      pair[i][0] = kBase32Lower[i >> 5];
      pair[i][1] = kBase32Lower[i & 31];
    }
  }
};
constexpr Base32Pairs kBase32Pairs;

size_t put_uvarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// The binary form of a version-1 CID, as cid_to_text encodes it; returns its size.
size_t v1_bytes(const Cid& cid, uint8_t* bin) {
  size_t n = 0;
  bin[n++] = 1;
  n += put_uvarint(bin + n, cid.codec);
  n += put_uvarint(bin + n, cid.hash_code);
  bin[n++] = cid.digest_size;
  std::memcpy(bin + n, cid.digest, cid.digest_size);
  return n + cid.digest_size;
}

constexpr size_t kMaxV1Bytes = 1 + 10 + 10 + 1 + sizeof(Cid::digest);

size_t uvarint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// What v1_bytes returns, without writing the bytes.
size_t v1_byte_count(const Cid& cid) {
  return 2 + uvarint_size(cid.codec) + uvarint_size(cid.hash_code) + cid.digest_size;
}

size_t v1_text_size(size_t bytes) { return 1 + (bytes * 8 + 4) / 5; }

// Writes the text of a version-1 CID exactly as cid_to_text does: "b", then the
// lower-case base32 (no padding) of the binary form, five bytes to eight
// characters at a time. Links are most of the texts of some values, and this
// costs a fraction of building each text as a string of its own.
void write_v1_text(const uint8_t* bin, size_t n, char* o) {
  const char* const a = kBase32Lower;
  *o++ = 'b';
  size_t i = 0;
  for (; i + 5 <= n; i += 5, o += 8) {
    const uint64_t g = (static_cast<uint64_t>(bin[i]) << 32) | (static_cast<uint64_t>(bin[i + 1]) << 24) |
                       (static_cast<uint64_t>(bin[i + 2]) << 16) | (static_cast<uint64_t>(bin[i + 3]) << 8) |
                       bin[i + 4];
    std::memcpy(o, kBase32Pairs.pair[g >> 30], 2);
    std::memcpy(o + 2, kBase32Pairs.pair[(g >> 20) & 1023], 2);
    std::memcpy(o + 4, kBase32Pairs.pair[(g >> 10) & 1023], 2);
    std::memcpy(o + 6, kBase32Pairs.pair[g & 1023], 2);
  }
  if (i == n) return;
  uint64_t group = 0;
  for (size_t j = 0; j < 5; ++j) group = (group << 8) | (i + j < n ? bin[i + j] : 0);
  const size_t chars = ((n - i) * 8 + 4) / 5;
  for (size_t k = 0; k < chars; ++k) o[k] = a[(group >> (35 - 5 * k)) & 31];
}

}  // namespace

void render_cid_texts(const Cid* cids, size_t n, std::string& texts, std::vector<size_t>& ends) {
  uint8_t bin[kMaxV1Bytes];
  size_t total = texts.size();
  for (size_t i = 0; i < n; ++i) {
    total += cids[i].version == 1 ? v1_text_size(v1_byte_count(cids[i])) : cid_to_text(cids[i]).size();
  }
  size_t at = texts.size();
  texts.resize(total);
  ends.reserve(ends.size() + n);
  for (size_t i = 0; i < n; ++i) {
    if (cids[i].version == 1) {
      const size_t size = v1_bytes(cids[i], bin);
      write_v1_text(bin, size, &texts[at]);
      at += v1_text_size(size);
    } else {
      const std::string text = cid_to_text(cids[i]);
      std::memcpy(&texts[at], text.data(), text.size());
      at += text.size();
    }
    ends.push_back(at);
  }
}

// A value's R objects are made in one RTreeBuilder pass, in which nothing may
// throw or allocate on the C++ heap: link texts are rendered beforehand, and a
// text that R cannot hold is noted by the builder. After such a refusal
// fault_refused() faults for the first refused text in node order, which is the
// order that failure reports count on (see find_refused_text).
void IpldToR::prepare(const IpldValue& value) {
  v_ = &value;
  link_text_.clear();
  link_ends_.clear();
  render_cid_texts(value.cids.data(), value.cids.size(), link_text_, link_ends_);
  unknown_kind_ = false;
}

void IpldToR::convert(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
  const IpldNode& n = v_->nodes[i];
  switch (n.kind()) {
    case IpldKind::Null: return b.null(parent, at);
    case IpldKind::Bool: return b.logical(parent, at, n.bits() != 0);
    case IpldKind::Integer: return integer(b, parent, at, v_->integer(i));
    case IpldKind::Float: {
      double d;
      const uint64_t bits = n.bits();
      std::memcpy(&d, &bits, sizeof d);
      return b.real(parent, at, d);
    }
    case IpldKind::String: return b.string(parent, at, text(i));
    case IpldKind::Bytes:
      return b.raw(parent, at, reinterpret_cast<const uint8_t*>(v_->content(i)),
                   static_cast<size_t>(n.length()));
    case IpldKind::Link: return b.string(parent, at, link_text(n.cid_index()));
    case IpldKind::List: return list(b, parent, at, i);
    case IpldKind::Map: return map(b, parent, at, i);
  }
  unknown_kind_ = true;  // fault_refused() faults for it
}

void IpldToR::fault_refused() const {
  const uint64_t end = v_->subtree_end(0);
  for (uint64_t i = 0; i < end; ++i) {
    const IpldKind kind = v_->nodes[i].kind();
    if (kind == IpldKind::String) check_char(text(i));
    if (kind > IpldKind::Link) QUARN_FAULT("unknown IPLD node kind");
  }
  QUARN_FAULT("a text was refused but none is found");
}

void IpldToR::integer(RTreeBuilder& b, SEXP parent, R_xlen_t at, Int128 n) {
  // -2^31 is R's NA_integer_ bit pattern, so it goes back as a double like any
  // integer outside R's range.
  if (n > INT32_MIN && n <= INT32_MAX) return b.integer(parent, at, static_cast<int32_t>(n));
  if (n >= INT64_MIN && n <= INT64_MAX)
    return b.real(parent, at, static_cast<double>(static_cast<int64_t>(n)));
  b.real(parent, at, static_cast<double>(n));
}

void IpldToR::list(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
  const size_t count = static_cast<size_t>(v_->count(i));
  SEXP x = b.list(parent, at, count);
  uint64_t child = i + 1;
  for (size_t k = 0; k < count; ++k, child = v_->subtree_end(child)) {
    convert(b, x, static_cast<R_xlen_t>(k), child);
  }
}

// Entries in key order: all names first, then all elements. Once R's collector
// has made the two vectors old, every store of a new object into one of them
// has the next collection rescan all of it; filled one after the other, only
// one of them is rescanned at a time (a map of 500,000 keys took 4% longer
// with names and elements made side by side).
void IpldToR::map(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const {
  const size_t count = static_cast<size_t>(v_->count(i));
  SEXP names;
  SEXP x = b.named_list(parent, at, count, &names);
  for (size_t k = 0; k < count; ++k) b.name(names, static_cast<R_xlen_t>(k), text(v_->map_key(i, k)));
  for (size_t k = 0; k < count; ++k) convert(b, x, static_cast<R_xlen_t>(k), v_->map_key(i, k) + 1);
}

std::string_view IpldToR::text(uint64_t i) const {
  return std::string_view(v_->content(i), static_cast<size_t>(v_->length(i)));
}

std::string_view IpldToR::link_text(uint64_t k) const {
  const size_t begin = k == 0 ? 0 : link_ends_[k - 1];
  return std::string_view(link_text_.data() + begin, link_ends_[k] - begin);
}

void IpldToR::into(const IpldValue& value, const RHandle& target, R_xlen_t at) {
  prepare(value);
  auto fill = [&](RTreeBuilder& b, SEXP x) { convert(b, x, at, 0); };
  if (RTreeBuilder::fill(target, fill) || unknown_kind_) fault_refused();
}

RHandle ipld_to_r(const IpldValue& value) {
  IpldToR converter;
  converter.prepare(value);
  auto fill = [&](RTreeBuilder& b, SEXP holder) { converter.convert(b, holder, 0, 0); };
  bool refused = false;
  RHandle result = RTreeBuilder::build(fill, &refused);
  if (refused || converter.unknown_kind()) converter.fault_refused();
  return result;
}

}  // namespace quarn
