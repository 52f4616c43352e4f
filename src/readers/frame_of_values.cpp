// frame_of_values: DAG-CBOR values, slices of one raw vector, straight into a
// data frame (see ipld/r/to_frame.hpp for what the frame holds).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bytes/byte_source.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "ipld/r/to_frame.hpp"
#include "ipld/reader.hpp"
#include "readers/bodies.hpp"
#include "readers/frame_rows.hpp"

namespace quarn {

namespace {

// Whole non-negative numbers, integers or doubles, below 2^53.
bool whole_numbers(SEXP x, std::vector<uint64_t>& out) {
  const R_xlen_t n = Rf_xlength(x);
  out.resize(static_cast<size_t>(n));
  if (TYPEOF(x) == INTSXP) {
    const int* v = INTEGER(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (v[i] == NA_INTEGER || v[i] < 0) return false;
      out[static_cast<size_t>(i)] = static_cast<uint64_t>(v[i]);
    }
    return true;
  }
  if (TYPEOF(x) != REALSXP) return false;
  const double* v = REAL(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!(v[i] >= 0 && v[i] < 9007199254740992.0) || std::floor(v[i]) != v[i]) return false;
    out[static_cast<size_t>(i)] = static_cast<uint64_t>(v[i]);
  }
  return true;
}

// The texts of a character vector, as their bytes (the caller gives UTF-8).
std::vector<std::string> texts(SEXP x) {
  std::vector<std::string> out;
  const R_xlen_t n = Rf_xlength(x);
  out.reserve(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP c = STRING_ELT(x, i);
    out.emplace_back(c == NA_STRING ? std::string() : std::string(R_CHAR(c), static_cast<size_t>(LENGTH(c))));
  }
  return out;
}

RHandle make_count(uint64_t n) { return make_double(static_cast<double>(n)); }

}  // namespace

// Arguments: data (a raw vector), offsets and sizes (the values' slices of it,
// numbers counted from 0), cids (NULL or a character vector of one CID text
// per value), type (NULL or a character vector) and columns (NULL or a
// character vector of field paths, named where a column takes another name).
// Texts are UTF-8. Gives list(frame, left_out, undecodable).
BodyResult frame_of_values(RoutineArgs& args) {
  SEXP data = args.object(0);
  ByteView bytes;
  if (TYPEOF(data) != VECSXP && !args.bytes(0, bytes)) return args.fail();
  std::vector<uint64_t> offsets, sizes;
  if (!whole_numbers(args.object(1), offsets)) {
    return QUARN_BODY_ERROR("`offsets` must be whole numbers from 0, without NA");
  }
  if (!whole_numbers(args.object(2), sizes)) {
    return QUARN_BODY_ERROR("`sizes` must be whole numbers from 0, without NA");
  }
  if (offsets.size() != sizes.size()) return QUARN_BODY_ERROR("`offsets` and `sizes` differ in length");
  std::vector<const uint8_t*> starts;
  std::string error;
  if (!slice_starts(data, offsets, sizes, starts, error)) return QUARN_BODY_ERROR(error);
  SEXP cids = args.object(3);
  if (cids != R_NilValue) {
    if (!args.strings(3, cids)) return args.fail();
    if (static_cast<size_t>(Rf_xlength(cids)) != offsets.size()) {
      return QUARN_BODY_ERROR("`cids` must have one text per value");
    }
  }
  FrameOptions options;
  BodyResult failed{RHandle()};
  if (!frame_options(args, 4, 5, options, failed)) return failed;
  SliceRows rows(std::move(starts), std::move(sizes), {}, cids);
  return frame_result_to_r(build_frame(rows, options));
}

// frame_of_blocks(data, offsets, sizes, reads, cids, type, columns): as
// frame_of_values, for an archive's blocks: `reads` gives how each is read (0
// DAG-CBOR, 1 DAG-PB, 2 its bytes), `cids` their CID texts (a character vector).
BodyResult frame_of_blocks(RoutineArgs& args) {
  SEXP data = args.object(0);
  ByteView bytes;
  if (TYPEOF(data) != VECSXP && !args.bytes(0, bytes)) return args.fail();
  std::vector<uint64_t> offsets, sizes, reads;
  if (!whole_numbers(args.object(1), offsets) || !whole_numbers(args.object(2), sizes) ||
      !whole_numbers(args.object(3), reads)) {
    return QUARN_BODY_ERROR("`offsets`, `sizes` and `reads` must be whole numbers from 0, without NA");
  }
  if (offsets.size() != sizes.size() || offsets.size() != reads.size()) {
    return QUARN_BODY_ERROR("`offsets`, `sizes` and `reads` differ in length");
  }
  std::vector<const uint8_t*> starts;
  std::string error;
  if (!slice_starts(data, offsets, sizes, starts, error)) return QUARN_BODY_ERROR(error);
  std::vector<uint8_t> how(reads.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (reads[i] > kReadBytes) return QUARN_BODY_ERROR("`reads` must be 0, 1 or 2");
    how[i] = static_cast<uint8_t>(reads[i]);
  }
  SEXP cids = args.object(4);
  if (!args.strings(4, cids)) return args.fail();
  if (static_cast<size_t>(Rf_xlength(cids)) != offsets.size()) {
    return QUARN_BODY_ERROR("`cids` must have one text per block");
  }
  FrameOptions options;
  BodyResult failed{RHandle()};
  if (!frame_options(args, 5, 6, options, failed)) return failed;
  SliceRows rows(std::move(starts), std::move(sizes), std::move(how), cids);
  return frame_result_to_r(build_frame(rows, options));
}

bool slice_starts(SEXP data, const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& sizes,
                  std::vector<const uint8_t*>& starts, std::string& error) {
  // The pieces and where each begins in their bytes back to back.
  std::vector<const uint8_t*> pieces;
  std::vector<uint64_t> begins{0};
  if (TYPEOF(data) == RAWSXP) {
    pieces.push_back(RAW(data));
    begins.push_back(static_cast<uint64_t>(XLENGTH(data)));
  } else if (TYPEOF(data) == VECSXP) {
    for (R_xlen_t k = 0; k < XLENGTH(data); ++k) {
      SEXP piece = VECTOR_ELT(data, k);
      if (TYPEOF(piece) != RAWSXP) {
        error = "`data` must be a raw vector or a list of raw vectors";
        return false;
      }
      pieces.push_back(RAW(piece));
      begins.push_back(begins.back() + static_cast<uint64_t>(XLENGTH(piece)));
    }
  } else {
    error = "`data` must be a raw vector or a list of raw vectors";
    return false;
  }
  starts.resize(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    // The last piece that begins at or before the slice.
    const size_t k =
        static_cast<size_t>(std::upper_bound(begins.begin(), begins.end() - 1, offsets[i]) - begins.begin()) -
        1;
    if (k >= pieces.size() || sizes[i] > begins[k + 1] - offsets[i]) {
      if (!(sizes[i] == 0 && offsets[i] == begins.back())) {
        error = "slice " + std::to_string(i + 1) + " lies outside `data` or across two of its pieces";
        return false;
      }
      starts[i] = nullptr;  // empty, at the very end: reads nothing
      continue;
    }
    starts[i] = pieces[k] + (offsets[i] - begins[k]);
  }
  return true;
}

bool frame_options(RoutineArgs& args, size_t type_at, size_t columns_at, FrameOptions& options,
                   BodyResult& error) {
  SEXP type = args.object(type_at);
  if (type != R_NilValue) {
    if (!args.strings(type_at, type)) {
      error = args.fail();
      return false;
    }
    options.filter_type = true;
    for (R_xlen_t k = 0; k < Rf_xlength(type); ++k) {
      SEXP t = STRING_ELT(type, k);
      if (t != NA_STRING)
        options.types.emplace_back(R_CHAR(t), static_cast<size_t>(LENGTH(t)));  // NA matches none
    }
  }
  SEXP columns = args.object(columns_at);
  if (columns != R_NilValue) {
    if (!args.strings(columns_at, columns)) {
      error = args.fail();
      return false;
    }
    options.select_columns = true;
    for (R_xlen_t k = 0; k < Rf_xlength(columns); ++k) {
      if (STRING_ELT(columns, k) == NA_STRING) {
        error = QUARN_BODY_ERROR("`columns` must not hold NA");
        return false;
      }
    }
    options.columns = texts(columns);
    SEXP names = R_NilValue;
    {
      RAccessGuard guard;
      names = Rf_getAttrib(columns, R_NamesSymbol);
    }
    if (names != R_NilValue) options.column_names = texts(names);
  }
  return true;
}

RHandle frame_result_to_r(FrameResult result) {
  RHandle parts[] = {std::move(result.frame), make_count(result.left_out), make_count(result.undecodable)};
  const std::string_view names[] = {"frame", "left_out", "undecodable"};
  return make_named_list(parts, names, 3);
}

}  // namespace quarn
