// Decoded records straight into one R data frame: the frame builder. It makes
// each column at its final length and fills it from the decoded values, never
// making the R value of a row first. It is the other converter beside
// ipld_to_r (to_r.hpp), whose values the cells of list columns are.
//
// What the frame holds:
//   - Rows: the values that are maps, in the order given; with a `type` list,
//     only the maps whose "$type" field is one of those texts. The other
//     values are not rows and are counted as left out; a value that does not
//     decode, or that holds a text R cannot hold, is not a row either and is
//     counted as undecodable.
//   - Columns: `cid` first when the rows have CID texts, then one column per
//     field path. A field whose non-null values are all maps gives way, in
//     its place, to its own fields (`parent.child`, recursively); the fields of
//     a map, and the top-level fields, come in order of first appearance (rows
//     in order, each map's keys in byte order). Names are made unique as R's
//     make.unique() makes them (sep "."), `cid` first.
//   - Types, from a field's non-null values over all rows: all booleans,
//     logical; all integers within R's integer range, integer; all numbers,
//     double; all texts or links, character; all byte strings, a list of raw
//     vectors; all arrays, a list whose cells are atomic vectors when the array
//     is not empty and its elements are all scalars of one of the four kinds
//     above, the array as a list otherwise; any other mix, a list of the values
//     as ipld_to_r makes them. A field that is null or missing in every row is
//     a logical column of NA. A null or missing field is NA (NULL in a list).
//   - With `columns`, only the columns whose field paths are named there, in
//     that order, named by `column_names` where given (`cid` stays first); a
//     path that is not a column gives a logical column of NA.
// The frame has names, class "data.frame" and compact row names, and no other
// attribute.
//
// Memory: rows are decoded twice and never held together. The first pass
// learns the field paths and kinds (in parts on up to four threads for many
// values, merged in order), the second, on R's thread, fills columns that are
// allocated once, at their final size, between the passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry.hpp"
#include "ipld/value.hpp"

namespace quarn {

// The values a frame is made of, decoded on demand (twice each: the second
// time with redecode()).
class FrameRows {
 public:
  virtual ~FrameRows() = default;
  virtual size_t size() const = 0;
  // Decodes value i into `out` (whose buffers are reused); false when it does
  // not decode. A value must decode the same every time. Called from threads
  // other than R's, several at once: it must not touch R.
  virtual bool decode(size_t i, IpldValue& out) const = 0;
  // Decodes value i again, after decode() has once succeeded on it: the same
  // value. Rows whose bytes cannot change may skip checks decode() made.
  virtual bool redecode(size_t i, IpldValue& out) const { return decode(i, out); }
  // The CHARSXP of value i's CID text, for the `cid` column; only called when
  // has_cids(). It must stay alive through the call.
  virtual bool has_cids() const = 0;
  virtual SEXP cid(size_t i) const = 0;
};

struct FrameOptions {
  bool filter_type = false;
  std::vector<std::string> types;  // UTF-8
  bool select_columns = false;
  std::vector<std::string> columns;       // field paths, UTF-8
  std::vector<std::string> column_names;  // "" where the path names its column
};

struct FrameResult {
  RHandle frame;
  uint64_t left_out = 0;     // values that decoded but are not rows
  uint64_t undecodable = 0;  // values that do not decode, or that R cannot hold
};

FrameResult build_frame(const FrameRows& rows, const FrameOptions& options);

// Whether R can hold every text of the value (its map keys too): what a row
// must be besides decoding.
bool r_can_hold(const IpldValue& value);

// R's make.unique(names, sep = "."), on UTF-8 texts.
std::vector<std::string> make_unique_names(std::vector<std::string> names);

}  // namespace quarn
