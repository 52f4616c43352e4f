// The quarnreaders module: the native side of the package's readers (framing
// and checking archives, tables of records and CIDs). Its R functions are
// internal; the readers in R/ call them. Its record, routines and entry point.
#include "host/frame.hpp"
#include "host/metadata.hpp"
#include "host/values.hpp"
#include "readers/bodies.hpp"

namespace quarn {
// Declared ahead because the table and its users need each other: the table at the end of the file
// takes the addresses of the wrap__ functions, and two of those, like make_wrappers, read the
// table. It sits outside the unnamed namespaces so that this declaration and the later definition
// name the same function.
ModuleMetadata build_readers_metadata();

namespace {
RHandle make_wrappers(bool use_symbols, TextView package_name) {
  // The wrapper source comes from the same table that R_init_quarnreaders registers, so the
  // generated R code and the registered routines cannot drift apart. The package name is taken by
  // pointer and length, so it needs no terminating NUL.
  std::string source = generate_r_wrappers(build_readers_metadata(), use_symbols,
                                           std::string_view(package_name.data, package_name.size));
  return make_string(source);
}

// A routine of this module: its failures reach the R readers as plain errors,
// which they reword for their own callers.
template <size_t N>
SEXP call(const char* r_name, const char* const (&names)[N], const SEXP (&values)[N], ArgsBody body) {
  // N is deduced from both arrays, so a routine whose names and values differ in number does not
  // compile. Their order is not checked: names[i] must describe values[i], and the body fetches
  // its arguments by that same index, as car_index_piece does with `bytes` at 0, `from` at 1,
  // `base` at 2 and `verify` at 3.
  return call_args_routine(r_name, FailureStyle::Plain, names, values, N, body);
}
}  // namespace
}  // namespace quarn

extern "C" {

// The wrappers from here on follow one pattern: one SEXP parameter per R argument, a fixed list of
// names for call(), and a body that does the work. They are static, so R reaches them through the
// pointers in the table rather than by symbol lookup.
static SEXP wrap__cid_table(SEXP x) {
  static const char* const names[] = {"x"};
  // The braced list becomes a temporary array that lasts until call() returns, so the argument
  // values must not be referred to through it afterwards.
  return quarn::call("cid_table", names, {x}, quarn::cid_table);
}

static SEXP wrap__car_index_header(SEXP bytes) {
  static const char* const names[] = {"bytes"};
  return quarn::call("car_index_header", names, {bytes}, quarn::car_index_header);
}

// `from` counts within `bytes`, while `base` is added only to the offsets reported in the rows.
// With `base` 1000, a section found at byte 40 gets offset 1040, but a walk stopping there returns
// 40 as `next`. A caller must therefore add `base` itself to place `next` in the whole archive.
static SEXP wrap__car_index_piece(SEXP bytes, SEXP from, SEXP base, SEXP verify) {
  static const char* const names[] = {"bytes", "from", "base", "verify"};
  return quarn::call("car_index_piece", names, {bytes, from, base, verify}, quarn::car_index_piece);
}

// `codes` may be integer or double. A negative integer stands for the low 32 bits of a code, so -1
// is looked up as 4294967295; a double below zero or from 2^64 up gives NA.
static SEXP wrap__code_names(SEXP codes, SEXP hash) {
  static const char* const names[] = {"codes", "hash"};
  return quarn::call("code_names", names, {codes, hash}, quarn::code_names);
}

static SEXP wrap__repo_table(SEXP data, SEXP verify, SEXP collection) {
  static const char* const names[] = {"data", "verify", "collection"};
  return quarn::call("repo_table", names, {data, verify, collection}, quarn::repo_table);
}

static SEXP wrap__firehose_table(SEXP data, SEXP collection) {
  static const char* const names[] = {"data", "collection"};
  return quarn::call("firehose_table", names, {data, collection}, quarn::firehose_table);
}

static SEXP wrap__firehose_ends(SEXP data) {
  static const char* const names[] = {"data"};
  return quarn::call("firehose_ends", names, {data}, quarn::firehose_ends);
}

static SEXP wrap__frame_of_values(SEXP data, SEXP offsets, SEXP sizes, SEXP cids, SEXP type, SEXP columns) {
  static const char* const names[] = {"data", "offsets", "sizes", "cids", "type", "columns"};
  return quarn::call("frame_of_values", names, {data, offsets, sizes, cids, type, columns},
                     quarn::frame_of_values);
}

static SEXP wrap__car_header(SEXP bytes) {
  static const char* const names[] = {"bytes"};
  return quarn::call("car_header", names, {bytes}, quarn::car_header);
}

// With nine parameters of one type, swapping two still compiles. The order here, in `names`, in
// the braced values and in the table's row has to be changed together.
static SEXP wrap__car_page(SEXP bytes, SEXP from, SEXP max_blocks, SEXP max_bytes, SEXP verify, SEXP by_codec,
                           SEXP sink, SEXP type, SEXP columns) {
  static const char* const names[] = {"bytes",    "from", "max_blocks", "max_bytes", "verify",
                                      "by_codec", "sink", "type",       "columns"};
  return quarn::call("car_page", names,
                     {bytes, from, max_blocks, max_bytes, verify, by_codec, sink, type, columns},
                     quarn::car_page);
}

static SEXP wrap__cbor_page(SEXP bytes, SEXP from, SEXP max_values, SEXP max_bytes, SEXP left, SEXP slices) {
  static const char* const names[] = {"bytes", "from", "max_values", "max_bytes", "left", "slices"};
  return quarn::call("cbor_page", names, {bytes, from, max_values, max_bytes, left, slices},
                     quarn::cbor_page);
}

// The first five arguments have the names and order of the list that FrameSink is described as
// giving with `rows_only`, so a change to that list has to be matched here.
static SEXP wrap__frame_of_blocks(SEXP data, SEXP offsets, SEXP sizes, SEXP reads, SEXP cids, SEXP type,
                                  SEXP columns) {
  static const char* const names[] = {"data", "offsets", "sizes", "reads", "cids", "type", "columns"};
  return quarn::call("frame_of_blocks", names, {data, offsets, sizes, reads, cids, type, columns},
                     quarn::frame_of_blocks);
}

static SEXP wrap__decompressor_new(SEXP format) {
  static const char* const names[] = {"format"};
  return quarn::call("decompressor_new", names, {format}, quarn::decompressor_new);
}

static SEXP wrap__decompressor_take(SEXP state, SEXP input, SEXP max) {
  static const char* const names[] = {"state", "input", "max"};
  return quarn::call("decompressor_take", names, {state, input, max}, quarn::decompressor_take);
}

static SEXP wrap__decompressor_release(SEXP state) {
  static const char* const names[] = {"state"};
  return quarn::call("decompressor_release", names, {state}, quarn::decompressor_release);
}

static SEXP wrap__get_quarnreaders_metadata(void) {
  // The table is built inside the lambda, not before the call, so an exception from its
  // allocations passes through call_metadata_routine first instead of leaving this C function
  // directly.
  return quarn::call_metadata_routine("get_quarnreaders_metadata",
                                      [] { return quarn::metadata_to_r(quarn::build_readers_metadata()); });
}

static SEXP wrap__make_quarnreaders_wrappers(SEXP use_symbols, SEXP package_name) {
  // This routine does not go through call(): make_wrappers takes a bool and a TextView rather than
  // RoutineArgs, so the raw R values and their names are handed over for conversion.
  return quarn::call_wrappers_routine("make_quarnreaders_wrappers", "use_symbols", use_symbols,
                                      "package_name", package_name, quarn::make_wrappers);
}

// R looks for R_init_ followed by the library's name when it loads the library, so the function
// needs C linkage, must not be static and has to stay visible even where symbols are hidden by
// default.
void attribute_visible R_init_quarnreaders(DllInfo* info) {
  quarn::register_routines(info, quarn::build_readers_metadata());
}

}  // extern "C"

namespace quarn {

namespace {
constexpr const char* kAnyRValue = "SEXP";

template <class F>
Routine as_routine(F* f) {
  // Converting one function pointer type to another keeps the address but loses the parameter
  // list, so the compiler can no longer tell whether a table row matches its wrapper. The pointer
  // must be called with the wrapper's real signature.
  return reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(f));
}

// Internal functions: documented where the readers use them, not exported.
constexpr const char* kInternal = " @noRd";
}  // namespace

// One row per routine, built afresh on each call. A new routine needs a body declared in
// readers/bodies.hpp, a wrap__ function and a row here whose arguments match that function's
// parameters in number and order. The last flag is false in the kInternal rows and true for the
// two access functions at the end.
ModuleMetadata build_readers_metadata() {
  ModuleMetadata m;
  m.name = "quarnreaders";
  // clang-format off
  m.functions = {
      {kInternal, "cid_table", "cid_table", "cid_table", {{"x", kAnyRValue, nullptr}}, kAnyRValue,
       as_routine(wrap__cid_table), false},
      {kInternal, "car_index_header", "car_index_header", "car_index_header", {{"bytes", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__car_index_header), false},
      {kInternal, "car_index_piece", "car_index_piece", "car_index_piece",
       {{"bytes", kAnyRValue, nullptr}, {"from", kAnyRValue, nullptr}, {"base", kAnyRValue, nullptr},
        {"verify", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__car_index_piece), false},
      {kInternal, "code_names", "code_names", "code_names", {{"codes", kAnyRValue, nullptr}, {"hash", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__code_names), false},
      {kInternal, "repo_table", "repo_table", "repo_table",
       {{"data", kAnyRValue, nullptr}, {"verify", kAnyRValue, nullptr}, {"collection", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__repo_table), false},
      {kInternal, "firehose_table", "firehose_table", "firehose_table",
       {{"data", kAnyRValue, nullptr}, {"collection", kAnyRValue, nullptr}}, kAnyRValue,
       as_routine(wrap__firehose_table), false},
      {kInternal, "firehose_ends", "firehose_ends", "firehose_ends", {{"data", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__firehose_ends), false},
      {kInternal, "frame_of_values", "frame_of_values", "frame_of_values",
       {{"data", kAnyRValue, nullptr}, {"offsets", kAnyRValue, nullptr}, {"sizes", kAnyRValue, nullptr},
        {"cids", kAnyRValue, nullptr}, {"type", kAnyRValue, nullptr}, {"columns", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__frame_of_values), false},
      {kInternal, "car_header", "car_header", "car_header", {{"bytes", kAnyRValue, nullptr}}, kAnyRValue,
       as_routine(wrap__car_header), false},
      {kInternal, "car_page", "car_page", "car_page",
       {{"bytes", kAnyRValue, nullptr}, {"from", kAnyRValue, nullptr}, {"max_blocks", kAnyRValue, nullptr},
        {"max_bytes", kAnyRValue, nullptr}, {"verify", kAnyRValue, nullptr}, {"by_codec", kAnyRValue, nullptr},
        {"sink", kAnyRValue, nullptr}, {"type", kAnyRValue, nullptr}, {"columns", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__car_page), false},
      {kInternal, "cbor_page", "cbor_page", "cbor_page",
       {{"bytes", kAnyRValue, nullptr}, {"from", kAnyRValue, nullptr}, {"max_values", kAnyRValue, nullptr},
        {"max_bytes", kAnyRValue, nullptr}, {"left", kAnyRValue, nullptr}, {"slices", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__cbor_page), false},
      {kInternal, "frame_of_blocks", "frame_of_blocks", "frame_of_blocks",
       {{"data", kAnyRValue, nullptr}, {"offsets", kAnyRValue, nullptr}, {"sizes", kAnyRValue, nullptr},
        {"reads", kAnyRValue, nullptr}, {"cids", kAnyRValue, nullptr}, {"type", kAnyRValue, nullptr},
        {"columns", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__frame_of_blocks), false},
      {kInternal, "decompressor_new", "decompressor_new", "decompressor_new", {{"format", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__decompressor_new), false},
      {kInternal, "decompressor_take", "decompressor_take", "decompressor_take",
       {{"state", kAnyRValue, nullptr}, {"input", kAnyRValue, nullptr}, {"max", kAnyRValue, nullptr}},
       kAnyRValue, as_routine(wrap__decompressor_take), false},
      {kInternal, "decompressor_release", "decompressor_release", "decompressor_release",
       {{"state", kAnyRValue, nullptr}}, kAnyRValue, as_routine(wrap__decompressor_release), false},
      {"Metadata access function.", "get_quarnreaders_metadata", "get_quarnreaders_metadata",
       "get_quarnreaders_metadata", {}, "Metadata", as_routine(wrap__get_quarnreaders_metadata), true},
      {"Wrapper generator.", "make_quarnreaders_wrappers", "make_quarnreaders_wrappers",
       "make_quarnreaders_wrappers", {{"use_symbols", "bool", nullptr}, {"package_name", "&str", nullptr}},
       "String", as_routine(wrap__make_quarnreaders_wrappers), true},
  };
  // clang-format on
  return m;
}

}  // namespace quarn
