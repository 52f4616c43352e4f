// cid_table: many CID texts to one data frame of their parts, a row a text.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "cid/cid_text.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "readers/bodies.hpp"

namespace quarn {

namespace {

int32_t low_32_bits(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

constexpr uint8_t kNotBase32 = 0xff;

// Each byte's value in lower-case base32 (a-z then 2-7), or kNotBase32.
struct Base32Table {
  uint8_t value[256];
  constexpr Base32Table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotBase32;
    for (int i = 0; i < 26; ++i) value['a' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) value['2' + i] = static_cast<uint8_t>(26 + i);
  }
};
constexpr Base32Table kBase32Table;
constexpr const uint8_t* kBase32Value = kBase32Table.value;

// The common case, a version-1 CID in its own form (lower-case base32 after
// "b"), read without the general multibase decoder: the text's bits straight
// into bytes, then the binary CID. It succeeds only for a text that is the
// CID's own form, so it never differs from what parse_cid_text() reads: every
// byte taken by the CID, those bytes the ones the CID writes (read_cid refuses
// varints that are not minimal but drops the bits of a ten-byte one beyond the
// 64th, so the bytes are compared), version 1, and no character beyond the
// last byte's, whose spare bits are 0. Then writing the CID again gives
// exactly this text.
bool read_base32_cid(const char* text, size_t size, Cid& out) {
  constexpr size_t kMaxBytes = 128;
  if (size < 2 || text[0] != 'b' || (size - 1) * 5 / 8 > kMaxBytes) return false;
  uint8_t bytes[kMaxBytes];
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 1; i < size; ++i) {
    const uint8_t v = kBase32Value[static_cast<uint8_t>(text[i])];
    if (v == kNotBase32) return false;
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0 || n == 0 || bytes[0] != 0x01) return false;
  MemorySource src(bytes, n);
  uint64_t failed_at = 0;
  if (read_cid(src, out, failed_at) != CidError::None || src.remaining() != 0 || out.version != 1)
    return false;
  // read_cid takes a ten-byte varint whose last byte holds bits beyond the
  // 64th, and drops them: then the CID's own bytes differ from these. Only a
  // text whose bytes are the CID's own is its own form.
  uint8_t again[kMaxBytes];
  size_t m = put_uvarint(again, 1);
  m += put_uvarint(again + m, out.codec);
  m += put_uvarint(again + m, out.hash_code);
  m += put_uvarint(again + m, out.digest_size);
  if (m + out.digest_size != n) return false;
  std::memcpy(again + m, out.digest, out.digest_size);
  return std::memcmp(again, bytes, n) == 0;
}

struct Failures {
  std::vector<int> rows;  // 1-based
  std::vector<std::string> reasons;
};

}  // namespace

// Columns cid (the CID's own text), version, codec, hash, size, digest (a list
// of raw vectors); a text that is not a CID gives NA in every column and NULL
// digest. The attribute "failures" is list(row, reason) of the texts that were
// not CIDs, for the R function's warning.
//
// Two passes: the texts are parsed and written again in their own form first,
// in C++ (which may throw), then every R object is made in one unwind region,
// which nothing may throw out of. A text already in its own form (a block's
// name) is reused as it is, without a new R string.
BodyResult cid_table(RoutineArgs& args) {
  SEXP texts = R_NilValue;
  if (!args.strings(0, texts)) return args.fail();
  const R_xlen_t n = Rf_xlength(texts);
  std::vector<Cid> cids(static_cast<size_t>(n));
  std::vector<uint8_t> parsed(static_cast<size_t>(n), 0);  // 1: a CID, 2: and in its own form
  std::vector<size_t> ends(static_cast<size_t>(n), 0);     // of each row's text in `own`
  std::string own;
  Failures failures;
  for (R_xlen_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    SEXP chars = STRING_ELT(texts, i);
    ends[k] = own.size();
    if (chars == R_NaString) continue;
    const char* text = R_CHAR(chars);
    const size_t size = static_cast<size_t>(Rf_xlength(chars));
    const size_t at = own.size();
    if (read_base32_cid(text, size, cids[k])) {
      parsed[k] = 2;
      continue;
    }
    const CidError error = parse_cid_text(text, size, cids[k]);
    if (error != CidError::None) {
      failures.rows.push_back(static_cast<int>(i + 1));
      failures.reasons.push_back(std::string("Failed to decode CID: ") + message(error));
      continue;
    }
    append_cid_text(cids[k], own);
    const bool same = own.size() - at == size && std::memcmp(own.data() + at, text, size) == 0;
    if (same) own.resize(at);
    parsed[k] = same ? 2 : 1;
    ends[k] = own.size();
  }
  RHandle cid = alloc_vector(STRSXP, n), version = alloc_vector(INTSXP, n), codec = alloc_vector(INTSXP, n),
          hash = alloc_vector(INTSXP, n), size = alloc_vector(INTSXP, n), digest = alloc_vector(VECSXP, n);
  {
    RAccessGuard guard;
    int* v = INTEGER(version.get());
    int* c = INTEGER(codec.get());
    int* h = INTEGER(hash.get());
    int* s = INTEGER(size.get());
    SEXP cid_column = cid.get(), digest_column = digest.get();
    unwind_protect([&] {
      size_t begin = 0;
      for (R_xlen_t i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        const Cid& x = cids[k];
        if (parsed[k] == 0) {
          v[i] = c[i] = h[i] = s[i] = NA_INTEGER;
          SET_STRING_ELT(cid_column, i, NA_STRING);
          continue;
        }
        v[i] = static_cast<int>(x.version);
        c[i] = low_32_bits(x.codec);
        h[i] = low_32_bits(x.hash_code);
        s[i] = x.digest_size;
        if (parsed[k] == 2) {
          SET_STRING_ELT(cid_column, i, STRING_ELT(texts, i));
        } else {
          SET_STRING_ELT(cid_column, i,
                         Rf_mkCharLenCE(own.data() + begin, static_cast<int>(ends[k] - begin), CE_UTF8));
        }
        begin = ends[k];
        SEXP raw = Rf_allocVector(RAWSXP, x.digest_size);
        SET_VECTOR_ELT(digest_column, i, raw);
        if (x.digest_size) std::memcpy(RAW(raw), x.digest, x.digest_size);
      }
    });
  }
  RHandle columns[] = {std::move(cid),  std::move(version), std::move(codec),
                       std::move(hash), std::move(size),    std::move(digest)};
  const std::string_view names[] = {"cid", "version", "codec", "hash", "size", "digest"};
  RHandle frame = make_data_frame(columns, names, 6, n);
  std::vector<std::string_view> reasons(failures.reasons.begin(), failures.reasons.end());
  RHandle rows = alloc_vector(INTSXP, static_cast<R_xlen_t>(failures.rows.size()));
  for (size_t i = 0; i < failures.rows.size(); ++i) INTEGER(rows.get())[i] = failures.rows[i];
  RHandle parts[] = {std::move(rows), make_strings(reasons.data(), reasons.size())};
  const std::string_view part_names[] = {"row", "reason"};
  RHandle failed = make_named_list(parts, part_names, 2);
  set_attribute(frame, Rf_install("failures"), failed);
  return frame;
}

}  // namespace quarn
