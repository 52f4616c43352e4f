// The libquarn module: its record, its six routines and the library's entry point.
#include "host/frame.hpp"
#include "host/metadata.hpp"
#include "host/values.hpp"
#include "lib/bodies.hpp"

namespace quarn {
// Declared ahead of its body because the two need each other: make_wrappers and the metadata
// routine call it, while the body takes the addresses of the wrap__ functions, which must be
// declared by then.
ModuleMetadata build_module_metadata();

namespace {
// Body of make_libquarn_wrappers. It builds the module record afresh, has the R source generated
// from it as a std::string, and only then turns the finished text into an R string. package_name
// is passed on as pointer and length, so no terminating zero is relied on here.
RHandle make_wrappers(bool use_symbols, TextView package_name) {
  std::string source = generate_r_wrappers(build_module_metadata(), use_symbols,
                                           std::string_view(package_name.data, package_name.size));
  return make_string(source);
}
}  // namespace
}  // namespace quarn

extern "C" {

// Entry point for R: it hands the routine's name, its argument's name and the C++ body to a shared
// caller. Both names are repeated in build_module_metadata() and must be changed together with it.
static SEXP wrap__decode_dag_cbor(SEXP data) {
  return quarn::call_bytes_routine("decode_dag_cbor", "data", data, quarn::decode_dag_cbor);
}

static SEXP wrap__decode_dag_cbor_multi(SEXP data) {
  return quarn::call_bytes_routine("decode_dag_cbor_multi", "data", data, quarn::decode_dag_cbor_multi);
}

static SEXP wrap__decode_cid(SEXP cid_str) {
  return quarn::call_text_routine("decode_cid", "cid_str", cid_str, quarn::decode_cid);
}

static SEXP wrap__decode_car(SEXP data) {
  return quarn::call_bytes_routine("decode_car", "data", data, quarn::decode_car);
}

// Takes no SEXP, matching the empty argument list in its record.
static SEXP wrap__get_libquarn_metadata(void) {
  return quarn::call_metadata_routine("get_libquarn_metadata",
                                      [] { return quarn::metadata_to_r(quarn::build_module_metadata()); });
}

static SEXP wrap__make_libquarn_wrappers(SEXP use_symbols, SEXP package_name) {
  return quarn::call_wrappers_routine("make_libquarn_wrappers", "use_symbols", use_symbols, "package_name",
                                      package_name, quarn::make_wrappers);
}

// R looks this function up by name when it loads the library: R_init_ followed by the library's
// name. Renaming the library means renaming this too, or the routines are not registered.
void attribute_visible R_init_libquarn(DllInfo* info) {
  quarn::register_routines(info, quarn::build_module_metadata());
}

}  // extern "C"

namespace quarn {

namespace {
constexpr const char* kBytes = "_5bu8_5d";  // a borrowed byte slice
constexpr const char* kAnyRValue = "SEXP";
constexpr const char* kBorrowedText = "_26str";

// R stores every routine as a pointer to a function of no arguments.
template <class F>
Routine as_routine(F* f) {
  // The cast goes through void (*)() because GCC's -Wcast-function-type accepts that type as
  // matching any function. The real signature is lost here, so the compiler cannot check it
  // against the record: a call is only valid with as many SEXP arguments as the function declares.
  return reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(f));
}
}  // namespace

// Source for registration, the metadata routine and the generated wrappers alike, built anew on
// each call. An entry's argument list must have one item per SEXP parameter of its wrap__
// function, in the same order: two for make_libquarn_wrappers, use_symbols first.
ModuleMetadata build_module_metadata() {
  ModuleMetadata m;
  m.name = "libquarn";
  // One entry a record, its fields in declaration order.
  // clang-format off
  m.functions = {
      {" Decode a DAG-CBOR encoded byte vector to an R object\n"
       " @param data A raw vector containing DAG-CBOR encoded data\n @export",
       "decode_dag_cbor", "decode_dag_cbor", "decode_dag_cbor", {{"data", kBytes, nullptr}},
       "Result", as_routine(wrap__decode_dag_cbor), false},
      {" Decode multiple DAG-CBOR objects from a byte vector\n"
       " @param data A raw vector containing multiple DAG-CBOR encoded objects\n @export",
       "decode_dag_cbor_multi", "decode_dag_cbor_multi", "decode_dag_cbor_multi",
       {{"data", kBytes, nullptr}}, kAnyRValue,
       as_routine(wrap__decode_dag_cbor_multi), false},
      {" Decode a CID string to its components\n @param cid_str A string containing a CID\n @export",
       "decode_cid", "decode_cid", "decode_cid", {{"cid_str", "str", nullptr}}, "Result",
       as_routine(wrap__decode_cid), false},
      {" Decode a CAR file byte vector\n @param data A raw vector containing a CAR file\n @export",
       "decode_car", "decode_car", "decode_car", {{"data", kBytes, nullptr}}, "Result",
       as_routine(wrap__decode_car), false},
      {"Metadata access function.", "get_libquarn_metadata", "get_libquarn_metadata",
       "get_libquarn_metadata", {}, "Metadata", as_routine(wrap__get_libquarn_metadata),
       true},
      {"Wrapper generator.", "make_libquarn_wrappers", "make_libquarn_wrappers",
       "make_libquarn_wrappers", {{"use_symbols", "bool", nullptr}, {"package_name", kBorrowedText, nullptr}},
       "String", as_routine(wrap__make_libquarn_wrappers), true},
  };
  // clang-format on
  return m;
}

}  // namespace quarn
