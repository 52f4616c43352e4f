// cid_table: many CID texts to one data frame of their parts, a row a text.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cid/cid_text.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "readers/bodies.hpp"

namespace quarn {

namespace {

int32_t low_32_bits(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

struct Failures {
  std::vector<int> rows;  // 1-based
  std::vector<std::string> reasons;
};

}  // namespace

// Columns cid (the CID's own text), version, codec, hash, size, digest (a list
// of raw vectors); a text that is not a CID gives NA in every column and NULL
// digest. The attribute "failures" is list(row, reason) of the texts that were
// not CIDs, for the R function's warning.
BodyResult cid_table(RoutineArgs& args) {
  SEXP texts = R_NilValue;
  if (!args.strings(0, texts)) return args.fail();
  const R_xlen_t n = Rf_xlength(texts);
  RHandle cid = alloc_vector(STRSXP, n), version = alloc_vector(INTSXP, n), codec = alloc_vector(INTSXP, n),
          hash = alloc_vector(INTSXP, n), size = alloc_vector(INTSXP, n), digest = alloc_vector(VECSXP, n);
  Failures failures;
  std::string text;
  {
    RAccessGuard guard;
    int* v = INTEGER(version.get());
    int* c = INTEGER(codec.get());
    int* h = INTEGER(hash.get());
    int* s = INTEGER(size.get());
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP chars = STRING_ELT(texts, i);
      Cid parsed;
      CidError error = CidError::None;
      if (chars == R_NaString) {
        v[i] = c[i] = h[i] = s[i] = NA_INTEGER;
        SET_STRING_ELT(cid.get(), i, NA_STRING);
        continue;
      }
      error = parse_cid_text(R_CHAR(chars), static_cast<size_t>(Rf_xlength(chars)), parsed);
      if (error != CidError::None) {
        v[i] = c[i] = h[i] = s[i] = NA_INTEGER;
        SET_STRING_ELT(cid.get(), i, NA_STRING);
        failures.rows.push_back(static_cast<int>(i + 1));
        failures.reasons.push_back(std::string("Failed to decode CID: ") + message(error));
        continue;
      }
      v[i] = static_cast<int>(parsed.version);
      c[i] = low_32_bits(parsed.codec);
      h[i] = low_32_bits(parsed.hash_code);
      s[i] = parsed.digest_size;
      text.clear();
      append_cid_text(parsed, text);
      SEXP cell_cid = cid.get(), cell_digest = digest.get();
      unwind_protect([&] {
        SET_STRING_ELT(cell_cid, i, make_char(text));
        SEXP raw = Rf_allocVector(RAWSXP, parsed.digest_size);
        SET_VECTOR_ELT(cell_digest, i, raw);
        if (parsed.digest_size) std::memcpy(RAW(raw), parsed.digest, parsed.digest_size);
      });
    }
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
