// The conversion to R objects under the fuzzer. R runs embedded in this process
// and every input goes through a registered routine exactly as an R call of the
// package makes it: an R closure calls .Call on the routine that the module
// record registers (decode_dag_cbor, decode_dag_cbor_multi or decode_car, by the
// input's first byte), inside tryCatch for the package's error condition and a
// handler that muffles messages (a failure report may come as one). Each result
// is then checked against a reference written here, plainly and apart from
// src/ipld/r and src/lib, that walks the R object beside what the core readers
// give for the same bytes; each failure against the reason and the place the
// readers give. After every call nothing may stay registered, and after a
// failing one R must still evaluate.
//
// The routines of the second module, quarnreaders, go through its record
// (build_readers_metadata) the same way, each with its own input maker and
// reference check: one row of kReaders each (see "Routines of quarnreaders").
//
// First byte below 192, modulo 6: 0-2 the rest of the input as it is, to
// decode_dag_cbor, decode_dag_cbor_multi and decode_car; 3-5 a value, a stream
// of values and an archive made from the rest (r_input.hpp). From 192: the
// quarnreaders routine of row (byte - 192) modulo the rows, on arguments its
// maker makes from the rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "cid/cid.hpp"
#include "cid/cid_text.hpp"
#include "fuzz_support.hpp"
#include "host/metadata.hpp"
#include "host/r.hpp"
#include "host/registry.hpp"
#include "ipld/reader.hpp"
#include "multibase_text.hpp"
#include "r_input.hpp"

// R's headers for embedding, after host/r.hpp (R.h first); the defines ask for
// the console hooks and the stack limit.
#include <R_ext/Parse.h>
#define R_INTERFACE_PTRS 1
#define CSTACK_DEFNS 1
#define HAVE_UINTPTR_T 1
#include <Rembedded.h>
#include <Rinterface.h>

namespace quarn {
ModuleMetadata build_module_metadata();   // lib.cpp
ModuleMetadata build_readers_metadata();  // readers.cpp
}  // namespace quarn

using namespace quarn;

namespace {

// ---- Embedded R ----

// R's console output (the failure reports written with REprintf, say) is kept
// here rather than printed, and shown only with a finding.
std::string& console() {
  static std::string text;
  return text;
}

void quiet_console(const char* text, int length, int) {
  if (console().size() < 65536) console().append(text, static_cast<size_t>(length));
}

// Calls routine(data) from an R closure, as the package's functions do, and
// gives list(TRUE, value) or list(FALSE, condition) for the package's error.
// Any other R error reaches R_tryEval, and is a finding.
const char* const kCaller = R"(function(routine, data) {
  call_routine <- function(data) .Call(routine, data)
  withCallingHandlers(
    tryCatch(list(TRUE, call_routine(data)), libquarn_error = function(e) list(FALSE, e)),
    message = function(m) tryInvokeRestart("muffleMessage"))
})";

// The quarnreaders routines' caller: routine(args...) from an R closure, and
// list(0L, value), list(1L, condition) for the routine's failure (the plain
// style: an error of class libquarn_error whose message is the reason) or
// list(2L, condition) for an argument that did not convert. These routines
// report nothing: a message is a finding, and so is any other R error.
const char* const kReadersCaller = R"(function(routine, args) {
  call_routine <- function(args) do.call(.Call, c(list(routine), args))
  tryCatch(list(0L, call_routine(args)), libquarn_error = function(e) list(1L, e),
           libquarn_argument_error = function(e) list(2L, e),
           message = function(m) list(3L, m))
})";

struct Embedded {
  SEXP caller = nullptr;
  SEXP readers_caller = nullptr;
  std::vector<SEXP> readers;  // in the order of kReaders
  SEXP routines[3] = {};      // decode_dag_cbor, decode_dag_cbor_multi, decode_car
  SEXP probe = nullptr;       // a call that allocates, to see that R still works
};

SEXP eval_source(const char* source) {
  ParseStatus status;
  SEXP text = Rf_protect(Rf_mkString(source));
  SEXP parsed = Rf_protect(R_ParseVector(text, -1, &status, R_NilValue));
  FUZZ_CHECK(status == PARSE_OK && Rf_length(parsed) == 1);
  int failed = 0;
  SEXP value = R_tryEval(VECTOR_ELT(parsed, 0), R_GlobalEnv, &failed);
  FUZZ_CHECK(!failed);
  Rf_unprotect(2);
  return value;
}

// The routine the module record registers under `name`, as .Call takes a
// routine's address.
SEXP routine_pointer(const ModuleMetadata& module, const char* name) {
  for (const FunctionMetadata& f : module.functions) {
    if (std::strcmp(f.r_name, name) == 0) {
      SEXP p = R_MakeExternalPtrFn(f.routine, Rf_install("native symbol"), R_NilValue);
      R_PreserveObject(p);
      return p;
    }
  }
  std::fprintf(stderr, "no routine %s in the module record\n", name);
  std::abort();
}

Embedded& embedded() {
  static Embedded r;
  return r;
}

void start_readers(const ModuleMetadata& module);

void start_r() {
  if (std::getenv("R_HOME") == nullptr) {
    std::fprintf(stderr, "fuzz_r: set R_HOME (R RHOME prints it)\n");
    std::abort();
  }
  // Without this R installs its own SIGSEGV handler, which stops at a
  // "Selection:" prompt instead of letting the sanitizers and libFuzzer see
  // the crash.
  R_SignalHandlers = 0;
  char arg0[] = "R", quiet[] = "--quiet", vanilla[] = "--vanilla", silent[] = "--no-echo";
  char* argv[] = {arg0, quiet, vanilla, silent};
  Rf_initialize_R(4, argv);
  // R's check of C stack use would misjudge the deeper frames of sanitized
  // code; off, as R's manual advises when R does not own the process.
  R_CStackLimit = static_cast<uintptr_t>(-1);
  R_Interactive = FALSE;
  R_Outputfile = nullptr;
  R_Consolefile = nullptr;
  ptr_R_WriteConsole = nullptr;
  ptr_R_WriteConsoleEx = quiet_console;
  setup_Rmainloop();

  Embedded& r = embedded();
  r.caller = eval_source(kCaller);
  R_PreserveObject(r.caller);
  r.probe = eval_source("quote(sum(as.integer(strtoi(as.character(1:10)))))");
  R_PreserveObject(r.probe);
  const ModuleMetadata module = build_module_metadata();
  const char* const names[] = {"decode_dag_cbor", "decode_dag_cbor_multi", "decode_car"};
  for (int k = 0; k < 3; ++k) r.routines[k] = routine_pointer(module, names[k]);
  r.readers_caller = eval_source(kReadersCaller);
  R_PreserveObject(r.readers_caller);
  start_readers(build_readers_metadata());
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_r: %s\nR console:\n%s\n", what, console().c_str());
  std::abort();
}

#define R_CHECK(cond)                                                               \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      finding("the R object is not what the reference makes of the input");         \
    }                                                                               \
  } while (0)

// ---- The reference ----

std::string base32_text(const std::string& bytes) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // Bit by bit: byte i's bit b is bit 8i+b of the stream, five at a time.
  const size_t bits = bytes.size() * 8;
  for (size_t at = 0; at < bits; at += 5) {
    int digit = 0;
    for (size_t b = at; b < at + 5; ++b) {
      const int bit = b < bits ? (static_cast<uint8_t>(bytes[b / 8]) >> (7 - b % 8)) & 1 : 0;
      digit = digit * 2 + bit;
    }
    out.push_back(kAlphabet[digit]);
  }
  return out;
}

std::string base58_text(const std::string& bytes) {
  static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<int> digits;  // base 58, least significant first
  for (unsigned char c : bytes) {
    int carry = c;
    for (int& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(carry % 58);
  }
  std::string out;
  for (size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) out.push_back('1');
  for (size_t i = digits.size(); i-- > 0;) out.push_back(kAlphabet[digits[i]]);
  return out;
}

// A link's text in R: base58btc of the multihash for version 0, "b" and
// lowercase base32 without padding of the binary CID for version 1.
std::string link_text(const Cid& cid) {
  const std::string binary = cid_to_bytes(cid);
  return cid.version == 0 ? base58_text(binary) : "b" + base32_text(binary);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// A CHARSXP holding exactly `text`, marked UTF-8 unless it is ASCII (which R
// never marks).
void expect_chars(SEXP c, std::string_view text) {
  R_CHECK(TYPEOF(c) == CHARSXP && c != NA_STRING);
  R_CHECK(static_cast<size_t>(LENGTH(c)) == text.size());
  R_CHECK(text.empty() || std::memcmp(R_CHAR(c), text.data(), text.size()) == 0);
  R_CHECK(Rf_getCharCE(c) == (is_ascii(text) ? CE_NATIVE : CE_UTF8));
}

void expect_no_attributes(SEXP x) { R_CHECK(ATTRIB(x) == R_NilValue); }

// Exactly one attribute, `name`, and it is returned.
SEXP only_attribute(SEXP x, SEXP name) {
  SEXP a = ATTRIB(x);
  R_CHECK(a != R_NilValue && CDR(a) == R_NilValue && TAG(a) == name);
  return CAR(a);
}

void expect_string(SEXP x, std::string_view text) {
  R_CHECK(TYPEOF(x) == STRSXP && XLENGTH(x) == 1);
  expect_no_attributes(x);
  expect_chars(STRING_ELT(x, 0), text);
}

std::string_view text_of(const IpldValue& v, uint64_t i) {
  return std::string_view(v.content(i), static_cast<size_t>(v.nodes[i].length()));
}

// The index behind the subtree at node i, counted by walking it.
uint64_t skip(const IpldValue& v, uint64_t i) {
  const IpldNode& n = v.nodes[i];
  if (n.kind() == IpldKind::List) {
    uint64_t child = i + 1;
    for (uint64_t k = 0; k < n.items(); ++k) child = skip(v, child);
    return child;
  }
  if (n.kind() == IpldKind::Map) {
    uint64_t child = i + 1;
    while (child < n.end()) child = skip(v, child + 1);  // a key, then its value
    R_CHECK(child == n.end());
    return child;
  }
  return i + 1;
}

// The R object of node i is `x`.
void expect_value(const IpldValue& v, uint64_t i, SEXP x) {
  const IpldNode& n = v.nodes[i];
  if (n.kind() == IpldKind::Null) {
    R_CHECK(x == R_NilValue);
    return;
  }
  if (n.kind() == IpldKind::String) return expect_string(x, text_of(v, i));
  if (n.kind() == IpldKind::Link) return expect_string(x, link_text(v.cids[n.cid_index()]));
  if (n.kind() != IpldKind::Map) expect_no_attributes(x);
  switch (n.kind()) {
    case IpldKind::Bool:
      R_CHECK(TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && LOGICAL(x)[0] == (n.bits() != 0 ? 1 : 0));
      return;
    case IpldKind::Integer: {
      const Int128 value = n.negative() ? -1 - static_cast<Int128>(n.bits()) : static_cast<Int128>(n.bits());
      if (value >= -2147483647 && value <= 2147483647) {
        R_CHECK(TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] == static_cast<int>(value));
      } else {
        // Every integer read (|value| <= 2^64) fits the 64-bit significand of
        // x86's long double exactly, so this rounds to double once: the nearest.
        const double nearest = static_cast<double>(static_cast<long double>(value));
        R_CHECK(TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && REAL(x)[0] == nearest);
      }
      return;
    }
    case IpldKind::Float: {
      R_CHECK(TYPEOF(x) == REALSXP && XLENGTH(x) == 1);
      uint64_t bits;
      std::memcpy(&bits, REAL(x), sizeof bits);
      R_CHECK(bits == n.bits());
      return;
    }
    case IpldKind::Bytes:
      R_CHECK(TYPEOF(x) == RAWSXP && static_cast<uint64_t>(XLENGTH(x)) == n.length());
      R_CHECK(n.length() == 0 || std::memcmp(RAW(x), v.content(i), n.length()) == 0);
      return;
    case IpldKind::List: {
      R_CHECK(TYPEOF(x) == VECSXP && static_cast<uint64_t>(XLENGTH(x)) == n.items());
      uint64_t child = i + 1;
      for (uint64_t k = 0; k < n.items(); ++k, child = skip(v, child)) {
        expect_value(v, child, VECTOR_ELT(x, static_cast<R_xlen_t>(k)));
      }
      return;
    }
    default: break;
  }
  FUZZ_CHECK(n.kind() == IpldKind::Map);
  // Entries in input order, then sorted by key bytes (unsigned, a prefix first).
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (uint64_t child = i + 1; child < n.end(); child = skip(v, child + 1)) {
    R_CHECK(v.nodes[child].kind() == IpldKind::String);
    entries.emplace_back(std::string(text_of(v, child)), child + 1);
  }
  std::sort(entries.begin(), entries.end());
  R_CHECK(TYPEOF(x) == VECSXP && static_cast<size_t>(XLENGTH(x)) == entries.size());
  SEXP names = only_attribute(x, R_NamesSymbol);
  R_CHECK(TYPEOF(names) == STRSXP && static_cast<size_t>(XLENGTH(names)) == entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) R_CHECK(entries[k - 1].first != entries[k].first);  // the reader refuses duplicate keys
    expect_chars(STRING_ELT(names, static_cast<R_xlen_t>(k)), entries[k].first);
    expect_value(v, entries[k].second, VECTOR_ELT(x, static_cast<R_xlen_t>(k)));
  }
}

// R cannot hold a text with a NUL, nor one of 2^31 bytes or more; a value with
// one fails (decode_dag_cbor), ends the stream (decode_dag_cbor_multi) or is
// left out (decode_car). Links make no such texts. The first such text in
// input order (keys included) is returned, or null.
const std::string_view* refused_text(const IpldValue& v, std::string_view* out) {
  for (uint64_t i = 0; i < v.nodes.size(); ++i) {
    if (v.nodes[i].kind() != IpldKind::String) continue;
    const std::string_view t = text_of(v, i);
    if (t.size() > 2147483647u || t.find('\0') != std::string_view::npos) {
      *out = t;
      return out;
    }
  }
  return nullptr;
}

bool r_refuses(const IpldValue& v) {
  std::string_view text;
  return refused_text(v, &text) != nullptr;
}

const char kRefusedText[] = "text holds a NUL character, which an R string cannot";

// What a call should give: a value, or a failure with this reason at this byte
// offset; for a refused text, the offset of its first NUL, which the input must
// show behind the text's bytes before it.
struct Expected {
  bool ok = true;
  std::string reason;
  uint64_t offset = 0;
  bool refused = false;
  std::string_view refused_text;

  static Expected failure(std::string reason, uint64_t offset) {
    Expected e;
    e.ok = false;
    e.reason = std::move(reason);
    e.offset = offset;
    return e;
  }
};

SEXP field(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  }
  std::fprintf(stderr, "no field %s in the condition\n", name);
  finding("the condition misses a field");
}

std::string text_field(SEXP condition, const char* name) {
  SEXP x = field(condition, name);
  R_CHECK(TYPEOF(x) == STRSXP && XLENGTH(x) == 1);
  return R_CHAR(STRING_ELT(x, 0));
}

void expect_failure(SEXP condition, const char* routine, const Expected& expected, const uint8_t* data,
                    size_t size) {
  R_CHECK(Rf_inherits(condition, "libquarn_error") && Rf_inherits(condition, "error"));
  R_CHECK(text_field(condition, "message") == std::string("User function panicked: ") + routine);
  R_CHECK(text_field(condition, "function_name") == routine);
  const std::string reason = text_field(condition, "reason");
  SEXP offset = field(condition, "offset");
  R_CHECK(TYPEOF(offset) == REALSXP && XLENGTH(offset) == 1 && !ISNAN(REAL(offset)[0]));
  R_CHECK(text_field(condition, "offset_unit") == "byte");
  const double at = REAL(offset)[0];
  if (expected.refused) {
    R_CHECK(reason == kRefusedText);
    const size_t nul = expected.refused_text.find('\0');
    R_CHECK(at >= static_cast<double>(nul) && at < static_cast<double>(size));
    const size_t from = static_cast<size_t>(at) - nul;
    R_CHECK(data[from + nul] == 0 && std::memcmp(data + from, expected.refused_text.data(), nul) == 0);
  } else {
    if (reason != expected.reason) {
      std::fprintf(stderr, "reason: %s\nexpected: %s\n", reason.c_str(), expected.reason.c_str());
    }
    R_CHECK(reason == expected.reason);
    R_CHECK(at == static_cast<double>(expected.offset));
  }
}

// ---- Calls ----

enum Routine { kSingle = 0, kMulti = 1, kCar = 2 };
const char* const kRoutineNames[] = {"decode_dag_cbor", "decode_dag_cbor_multi", "decode_car"};

// Runs the routine on `data` from R; *ok says whether it gave a value, and the
// value or the condition comes back protected once (the caller unprotects).
SEXP call_routine(Routine routine, const uint8_t* data, size_t size, bool* ok) {
  Embedded& r = embedded();
  SEXP raw = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
  if (size != 0) std::memcpy(RAW(raw), data, size);
  SEXP call = Rf_protect(Rf_lang3(r.caller, r.routines[routine], raw));
  int failed = 0;
  SEXP out = R_tryEval(call, R_GlobalEnv, &failed);
  if (failed) finding("an R error other than the package's condition");
  Rf_protect(out);
  R_CHECK(TYPEOF(out) == VECSXP && XLENGTH(out) == 2 && TYPEOF(VECTOR_ELT(out, 0)) == LGLSXP);
  *ok = LOGICAL(VECTOR_ELT(out, 0))[0] == TRUE;
  SEXP result = VECTOR_ELT(out, 1);
  Rf_unprotect(3);
  return Rf_protect(result);
}

// After any call nothing stays registered; after a failing one R goes on as before.
void check_after_call(bool failed) {
  if (PreservationRegistry::instance().live() != 0) finding("R objects stay registered after the call");
  if (!failed) return;
  int error = 0;
  SEXP value = R_tryEval(embedded().probe, R_GlobalEnv, &error);
  if (error || TYPEOF(value) != INTSXP || XLENGTH(value) != 1 || INTEGER(value)[0] != 55) {
    finding("R is not usable after a failure");
  }
}

void check_single(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  IpldValue value;
  const DagCborError error = read_dag_cbor_value(source, value);
  Expected expected;
  if (!error.ok()) {
    expected = Expected::failure(error.message(), error.offset);
  } else if (refused_text(value, &expected.refused_text) != nullptr) {
    expected.ok = false;
    expected.refused = true;
  }
  bool ok;
  SEXP result = call_routine(kSingle, data, size, &ok);
  R_CHECK(ok == expected.ok);
  if (ok) {
    expect_value(value, 0, result);
  } else {
    expect_failure(result, kRoutineNames[kSingle], expected, data, size);
  }
  Rf_unprotect(1);
  check_after_call(!ok);
}

// Values one after another until one does not decode or R cannot hold it;
// bytes_consumed is where that one starts (the end of the last value taken).
void check_multi(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  std::vector<IpldValue> values;
  uint64_t consumed = 0;
  for (;;) {
    IpldValue value;
    if (!read_dag_cbor_value(source, value).ok() || r_refuses(value)) break;
    values.push_back(std::move(value));
    consumed = source.position();
  }
  bool ok;
  SEXP result = call_routine(kMulti, data, size, &ok);
  R_CHECK(ok);
  R_CHECK(TYPEOF(result) == VECSXP && static_cast<size_t>(XLENGTH(result)) == values.size());
  SEXP count = only_attribute(result, Rf_install("bytes_consumed"));
  if (consumed <= 2147483647u) {
    R_CHECK(TYPEOF(count) == INTSXP && XLENGTH(count) == 1 &&
            INTEGER(count)[0] == static_cast<int>(consumed));
  } else {
    R_CHECK(TYPEOF(count) == REALSXP && XLENGTH(count) == 1 &&
            REAL(count)[0] == static_cast<double>(consumed));
  }
  for (size_t k = 0; k < values.size(); ++k)
    expect_value(values[k], 0, VECTOR_ELT(result, static_cast<R_xlen_t>(k)));
  Rf_unprotect(1);
  check_after_call(false);
}

// The archive as the CAR reader frames it: the header, then blocks until the
// input ends or a section fails (which ends the blocks, not the call). A block
// whose data does not decode, or that R cannot hold, is left out; any other
// replaces the value of its CID, which keeps the place where its CID was first
// filed, or is filed behind the others.
void check_car(const uint8_t* data, size_t size) {
  CarFileReader reader;
  const CarReadError opened = open_car(data, size, reader);
  std::vector<std::pair<std::string, IpldValue>> blocks;
  if (opened.ok()) {
    CarBlock block;
    while (next_car_block(reader, block) == CarStep::Block) {
      MemorySource source(block.data.data(), block.data.size());
      IpldValue value;
      if (!read_dag_cbor_value(source, value).ok() || r_refuses(value)) continue;
      const std::string name = link_text(block.cid);
      auto known = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == name; });
      if (known != blocks.end()) {
        known->second = std::move(value);
      } else {
        blocks.emplace_back(name, std::move(value));
      }
    }
  }
  bool ok;
  SEXP result = call_routine(kCar, data, size, &ok);
  R_CHECK(ok == opened.ok());
  if (!ok) {
    const Expected expected =
        Expected::failure("Failed to decode CAR file: " + opened.message(), opened.offset);
    expect_failure(result, kRoutineNames[kCar], expected, data, size);
    Rf_unprotect(1);
    check_after_call(true);
    return;
  }
  R_CHECK(TYPEOF(result) == VECSXP && XLENGTH(result) == 2);
  SEXP names = only_attribute(result, R_NamesSymbol);
  expect_chars(STRING_ELT(names, 0), "header");
  expect_chars(STRING_ELT(names, 1), "blocks");

  SEXP header = VECTOR_ELT(result, 0);
  R_CHECK(TYPEOF(header) == VECSXP && XLENGTH(header) == 2);
  SEXP header_names = only_attribute(header, R_NamesSymbol);
  expect_chars(STRING_ELT(header_names, 0), "version");
  expect_chars(STRING_ELT(header_names, 1), "roots");
  SEXP version = VECTOR_ELT(header, 0);
  R_CHECK(TYPEOF(version) == INTSXP && XLENGTH(version) == 1 && INTEGER(version)[0] == 1);
  expect_no_attributes(version);
  SEXP roots = VECTOR_ELT(header, 1);
  R_CHECK(TYPEOF(roots) == STRSXP && static_cast<size_t>(XLENGTH(roots)) == reader.header.roots.size());
  expect_no_attributes(roots);
  for (size_t k = 0; k < reader.header.roots.size(); ++k) {
    expect_chars(STRING_ELT(roots, static_cast<R_xlen_t>(k)), link_text(reader.header.roots[k]));
  }

  SEXP list = VECTOR_ELT(result, 1);
  R_CHECK(TYPEOF(list) == VECSXP && static_cast<size_t>(XLENGTH(list)) == blocks.size());
  SEXP block_names = only_attribute(list, R_NamesSymbol);
  R_CHECK(TYPEOF(block_names) == STRSXP && XLENGTH(block_names) == XLENGTH(list));
  for (size_t k = 0; k < blocks.size(); ++k) {
    expect_chars(STRING_ELT(block_names, static_cast<R_xlen_t>(k)), blocks[k].first);
    expect_value(blocks[k].second, 0, VECTOR_ELT(list, static_cast<R_xlen_t>(k)));
  }
  Rf_unprotect(1);
  check_after_call(false);
}

// ---- Routines of quarnreaders ----
//
// A row of kReaders is one routine of the quarnreaders record: its name there,
// a maker that turns the fuzzer's bytes into the routine's arguments (a list,
// as do.call takes them), and a check of the outcome against a reference of
// the core's. To add a routine: write those two functions and add the row; the
// call, the registry check and the R check after a failure are the harness's.

enum class Outcome { Value = 0, Failure = 1, ArgumentError = 2 };

struct ReaderRoutine {
  const char* name;
  // The arguments, as a list; returned protected once (the caller unprotects).
  SEXP (*make)(fuzz::Picks& picks);
  // The value (Outcome::Value) or the condition, for these arguments.
  void (*check)(SEXP args, Outcome outcome, SEXP result);
};

// The attribute `name` of x as it is held (row names stay compact), or null.
SEXP raw_attribute(SEXP x, SEXP name) {
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) == name) return CAR(a);
  }
  return nullptr;
}

size_t attribute_count(SEXP x) {
  size_t n = 0;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) ++n;
  return n;
}

// An argument error of `routine` for argument `argument` of type `type`.
void expect_argument_error(SEXP condition, const char* routine, const char* argument,
                           const std::string& message) {
  R_CHECK(Rf_inherits(condition, "libquarn_argument_error") && Rf_inherits(condition, "error"));
  R_CHECK(text_field(condition, "message") == message);
  R_CHECK(text_field(condition, "function_name") == routine);
  R_CHECK(text_field(condition, "argument") == argument);
}

// A data frame of `rows` rows with exactly these columns, and `extra` more
// attributes beside names, row.names and class.
void expect_data_frame(SEXP x, const std::vector<const char*>& columns, R_xlen_t rows, size_t extra) {
  R_CHECK(TYPEOF(x) == VECSXP && static_cast<size_t>(XLENGTH(x)) == columns.size());
  R_CHECK(attribute_count(x) == 3 + extra);
  SEXP names = raw_attribute(x, R_NamesSymbol);
  R_CHECK(names != nullptr && TYPEOF(names) == STRSXP && XLENGTH(names) == XLENGTH(x));
  for (size_t k = 0; k < columns.size(); ++k)
    expect_chars(STRING_ELT(names, static_cast<R_xlen_t>(k)), columns[k]);
  SEXP cls = raw_attribute(x, R_ClassSymbol);
  R_CHECK(cls != nullptr);
  expect_string(cls, "data.frame");
  SEXP row_names = raw_attribute(x, R_RowNamesSymbol);
  R_CHECK(row_names != nullptr && TYPEOF(row_names) == INTSXP && XLENGTH(row_names) == 2);
  R_CHECK(INTEGER(row_names)[0] == NA_INTEGER && INTEGER(row_names)[1] == -static_cast<int>(rows));
  for (R_xlen_t k = 0; k < XLENGTH(x); ++k) {
    SEXP column = VECTOR_ELT(x, k);
    R_CHECK(XLENGTH(column) == rows);
    expect_no_attributes(column);
  }
}

// -- cid_table(x): a data frame of the parts of each CID text --

// Texts that are CIDs in every base, near misses of them, NA, empty strings,
// non-ASCII ones and bytes of the input; now and then, instead of a character
// vector, another kind of value (an argument error).
std::string some_cid_text(fuzz::Picks& picks) {
  const auto& pool = fuzz::cid_pool();
  const Cid& cid = pool[picks.below(pool.size())];
  const std::string binary = cid_to_bytes(cid);
  const uint8_t how = picks.byte();
  std::string text;
  if (cid.version == 0 && how % 4 == 0) {
    text = fuzz::multibase(fuzz::kBases[17], binary).substr(1);  // the bare "Qm" form
  } else {
    const fuzz::Base& base = fuzz::kBases[picks.below(sizeof fuzz::kBases / sizeof fuzz::kBases[0])];
    // A version-0 CID has no multibase form; its version-1 one (dag-pb) stands in.
    text = fuzz::multibase(base, cid.version == 0 ? "\x01\x70" + binary : binary);
  }
  if (how % 8 == 1) text = "/ipfs/" + text;
  return text;
}

std::string near_miss(fuzz::Picks& picks, std::string text) {
  const size_t at = picks.below(text.size() + 1);
  switch (picks.below(6)) {
    case 0: text.erase(at, 1); break;
    case 1: text.insert(at, 1, "0aZz=/1lOI"[picks.below(10)]); break;
    case 2: text.resize(at); break;
    case 3:
      if (at < text.size()) text[at] = static_cast<char>(text[at] ^ 0x20);  // the other case
      break;
    case 4: text.insert(at, "\xc3\xa9"); break;
    default:
      if (at < text.size()) text[at] = static_cast<char>(picks.byte() | 1);  // no NUL
      break;
  }
  return text;
}

SEXP make_char(const std::string& text, cetype_t encoding) {
  return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), encoding);
}

SEXP make_cid_table_args(fuzz::Picks& picks) {
  SEXP args = Rf_protect(Rf_allocVector(VECSXP, 1));
  const uint8_t form = picks.byte();
  if (form % 32 == 31) {  // not a character vector
    SEXP x = R_NilValue;
    switch (form / 32 % 4) {
      case 0: x = Rf_allocVector(INTSXP, 1), INTEGER(x)[0] = 1; break;
      case 1: x = Rf_allocVector(VECSXP, 0); break;
      case 2:
        x = Rf_allocVector(RAWSXP, 2);
        RAW(x)[0] = RAW(x)[1] = 0;
        break;
      default: break;
    }
    SET_VECTOR_ELT(args, 0, x);
    return args;
  }
  std::vector<std::string> texts;
  std::vector<int> kinds;  // 0 a text, 1 NA
  if (form % 4 == 0) {
    // The rest of the input, line by line, without NULs (R strings cannot hold one).
    std::string line;
    while (!picks.empty()) {
      const char c = static_cast<char>(picks.byte());
      if (c == '\n') {
        texts.push_back(line);
        kinds.push_back(line == "NA" ? 1 : 0);
        line.clear();
      } else if (c != '\0') {
        line.push_back(c);
      }
      if (texts.size() >= 256) break;
    }
    texts.push_back(line);
    kinds.push_back(0);
  } else {
    const size_t n = picks.below(48);
    for (size_t i = 0; i < n; ++i) {
      std::string text;
      int kind = 0;
      switch (picks.below(10)) {
        case 0:
        case 1:
        case 2:
        case 3: text = some_cid_text(picks); break;
        case 4:
        case 5: text = near_miss(picks, some_cid_text(picks)); break;
        case 6: kind = 1; break;
        case 7: break;  // ""
        case 8: text = picks.below(2) ? "\xe2\x82\xac" : "b\xc3\xa9" + some_cid_text(picks); break;
        default: {
          text = picks.bytes(picks.below(12));
          text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        }
      }
      texts.push_back(text);
      kinds.push_back(kind);
    }
  }
  SEXP x = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size()));
  SET_VECTOR_ELT(args, 0, x);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Marked UTF-8 as enc2utf8 leaves them, or now and then as bytes; ASCII is never marked.
    const cetype_t encoding = (form & 0x40) != 0 && i % 3 == 0 ? CE_BYTES : CE_UTF8;
    SET_STRING_ELT(x, static_cast<R_xlen_t>(i), kinds[i] == 1 ? NA_STRING : make_char(texts[i], encoding));
  }
  return args;
}

int32_t low_32_bits(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

// Each row is what parse_cid_text and cid_to_text make of its text: the CID's
// own text and its parts, or (a text that is no CID, or NA) NA in every column
// and a NULL digest; the failures attribute lists exactly the texts that are no
// CIDs (NA is not one), with the reason decode_cid gives.
void check_cid_table(SEXP args, Outcome outcome, SEXP result) {
  SEXP x = VECTOR_ELT(args, 0);
  if (TYPEOF(x) != STRSXP) {
    R_CHECK(outcome == Outcome::ArgumentError);
    const char* type = TYPEOF(x) == NILSXP   ? "Null"
                       : TYPEOF(x) == INTSXP ? "Integers"
                       : TYPEOF(x) == VECSXP ? "List"
                                             : "Raw";
    expect_argument_error(result, "cid_table", "x", std::string("Expected a character vector got ") + type);
    return;
  }
  R_CHECK(outcome == Outcome::Value);
  const R_xlen_t n = XLENGTH(x);
  expect_data_frame(result, {"cid", "version", "codec", "hash", "size", "digest"}, n, 1);
  SEXP cid = VECTOR_ELT(result, 0), version = VECTOR_ELT(result, 1), codec = VECTOR_ELT(result, 2),
       hash = VECTOR_ELT(result, 3), size = VECTOR_ELT(result, 4), digest = VECTOR_ELT(result, 5);
  R_CHECK(TYPEOF(cid) == STRSXP && TYPEOF(version) == INTSXP && TYPEOF(codec) == INTSXP &&
          TYPEOF(hash) == INTSXP && TYPEOF(size) == INTSXP && TYPEOF(digest) == VECSXP);
  std::vector<int> failed_rows;
  std::vector<std::string> reasons;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP text = STRING_ELT(x, i);
    Cid parsed;
    const CidError error = text == NA_STRING
                               ? CidError::CidTextTooShort
                               : parse_cid_text(R_CHAR(text), static_cast<size_t>(LENGTH(text)), parsed);
    if (text == NA_STRING || error != CidError::None) {
      R_CHECK(STRING_ELT(cid, i) == NA_STRING);
      R_CHECK(INTEGER(version)[i] == NA_INTEGER && INTEGER(codec)[i] == NA_INTEGER &&
              INTEGER(hash)[i] == NA_INTEGER && INTEGER(size)[i] == NA_INTEGER);
      R_CHECK(VECTOR_ELT(digest, i) == R_NilValue);
      if (text != NA_STRING) {
        failed_rows.push_back(static_cast<int>(i + 1));
        reasons.push_back(std::string("Failed to decode CID: ") + message(error));
      }
      continue;
    }
    const std::string own = cid_to_text(parsed);
    SEXP got = STRING_ELT(cid, i);
    if (got == NA_STRING || std::string(R_CHAR(got), static_cast<size_t>(LENGTH(got))) != own) {
      std::fprintf(stderr, "row %ld: text \"%s\"\nits own text: %s\ncid column: %s\n",
                   static_cast<long>(i + 1), R_CHAR(text), own.c_str(),
                   got == NA_STRING ? "NA" : R_CHAR(got));
    }
    expect_chars(got, own);
    R_CHECK(INTEGER(version)[i] == parsed.version);
    R_CHECK(INTEGER(codec)[i] == low_32_bits(parsed.codec));
    R_CHECK(INTEGER(hash)[i] == low_32_bits(parsed.hash_code));
    R_CHECK(INTEGER(size)[i] == parsed.digest_size);
    SEXP d = VECTOR_ELT(digest, i);
    R_CHECK(TYPEOF(d) == RAWSXP && XLENGTH(d) == parsed.digest_size);
    expect_no_attributes(d);
    R_CHECK(parsed.digest_size == 0 || std::memcmp(RAW(d), parsed.digest, parsed.digest_size) == 0);
  }
  SEXP failures = raw_attribute(result, Rf_install("failures"));
  R_CHECK(failures != nullptr && TYPEOF(failures) == VECSXP && XLENGTH(failures) == 2);
  SEXP names = only_attribute(failures, R_NamesSymbol);
  R_CHECK(TYPEOF(names) == STRSXP && XLENGTH(names) == 2);
  expect_chars(STRING_ELT(names, 0), "row");
  expect_chars(STRING_ELT(names, 1), "reason");
  SEXP rows = VECTOR_ELT(failures, 0), why = VECTOR_ELT(failures, 1);
  R_CHECK(TYPEOF(rows) == INTSXP && static_cast<size_t>(XLENGTH(rows)) == failed_rows.size());
  R_CHECK(TYPEOF(why) == STRSXP && static_cast<size_t>(XLENGTH(why)) == reasons.size());
  expect_no_attributes(rows);
  expect_no_attributes(why);
  for (size_t k = 0; k < failed_rows.size(); ++k) {
    R_CHECK(INTEGER(rows)[k] == failed_rows[k]);
    expect_chars(STRING_ELT(why, static_cast<R_xlen_t>(k)), reasons[k]);
  }
}

// -- frame_of_values(data, offsets, sizes, cids, type, columns): a data frame
// of the values that are maps --

// The frame builder's reference, in R (the test suite's
// helper-simplify-reference.R, sourced at start-up): every slice decoded by
// decode_dag_cbor (a value it refuses is undecodable), then simplified. Gives
// "" when the routine's result is the reference's, what differs otherwise.
const char* const kFrameCheck = R"R(function(decode, data, offsets, sizes, cids, type, columns, got) {
  if (is.list(data)) data <- unlist(data)
  if (is.null(data)) data <- raw(0)
  values <- lapply(seq_along(offsets), function(i) {
    tryCatch(suppressMessages(.Call(decode, data[offsets[i] + seq_len(sizes[i])])), error = function(e) e)
  })
  ok <- !vapply(values, inherits, TRUE, "error")
  ref <- simplify_reference(values[ok], cids[ok], type, columns)
  if (!identical(names(got), c("frame", "left_out", "undecodable"))) return("not list(frame, left_out, undecodable)")
  if (!identical(got$frame, ref$frame)) {
    return(paste(c("frames differ:", capture.output(str(got$frame)), "reference:", capture.output(str(ref$frame))),
                 collapse = "\n"))
  }
  if (!identical(got$left_out, as.numeric(ref$left_out))) return("left_out differs")
  if (!identical(got$undecodable, as.numeric(sum(!ok)))) return("undecodable differs")
  ""
})R";

SEXP frame_check() {
  static SEXP f = nullptr;
  if (f == nullptr) {
    std::string here = __FILE__;
    here = here.substr(0, here.find_last_of('/') + 1);
    const std::string source =
        "sys.source('" + here + "../tests/testthat/helper-simplify-reference.R', envir = globalenv())";
    eval_source(source.c_str());
    f = eval_source(kFrameCheck);
    R_PreserveObject(f);
  }
  return f;
}

// A map of text keys (written in DAG-CBOR's key order: shorter first, then by
// bytes) with values made by `values`, maps themselves now and then.
std::string made_map(fuzz::Picks& picks, fuzz::ValueMaker& values, int depth) {
  static const char* const kKeys[] = {"", "a", "b", "x", "cid", "$type", "reply"};
  std::string body;
  size_t count = 0;
  for (const char* key : kKeys) {
    if (picks.below(3) == 0) continue;
    const size_t n = std::strlen(key);
    body += static_cast<char>(0x60 + n);
    body += key;
    if (std::strcmp(key, "$type") == 0 && picks.below(4) != 0) {
      body += picks.below(2) ? "\x62t1" : "\x62t2";
    } else if (depth < 2 && picks.below(4) == 0) {
      body += made_map(picks, values, depth + 1);
    } else if (depth < 2 && picks.below(6) == 0) {
      const size_t k = picks.below(3);
      body += static_cast<char>(0x80 + k);
      for (size_t i = 0; i < k; ++i)
        body += picks.below(2) ? made_map(picks, values, depth + 1) : values.value(2);
    } else {
      body += values.value(1);
    }
    ++count;
  }
  return static_cast<char>(0xa0 + count) + body;
}

// Now and then a `type` argument at `at` of `args`: up to two texts of a
// small pool, one of which no map has.
void set_type_arg(fuzz::Picks& picks, SEXP args, R_xlen_t at) {
  static const char* const kTypes[] = {"t1", "t2", "zz"};
  if (picks.below(3) != 0) return;
  const size_t n = picks.below(3);
  SEXP type = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
  SET_VECTOR_ELT(args, at, type);
  for (size_t i = 0; i < n; ++i)
    SET_STRING_ELT(type, static_cast<R_xlen_t>(i), Rf_mkChar(kTypes[picks.below(3)]));
}

// Evaluates a reference check (a call giving "" when the result is the
// reference's, what differs otherwise) and reports a finding when it differs.
void check_against_reference(SEXP call, const char* what) {
  int failed = 0;
  SEXP diff = R_tryEval(call, R_GlobalEnv, &failed);
  if (failed) finding("a reference check failed");
  if (TYPEOF(diff) != STRSXP || XLENGTH(diff) != 1 || LENGTH(STRING_ELT(diff, 0)) != 0) {
    std::fprintf(stderr, "%s\n",
                 TYPEOF(diff) == STRSXP && XLENGTH(diff) == 1 ? R_CHAR(STRING_ELT(diff, 0)) : "?");
    finding(what);
  }
}

SEXP make_frame_of_values_args(fuzz::Picks& picks) {
  SEXP args = Rf_protect(Rf_allocVector(VECSXP, 6));
  fuzz::ValueMaker values(picks);
  std::string data;
  const size_t count = picks.below(12);
  for (size_t k = 0; k < count; ++k)
    data += picks.below(5) == 0 ? values.value() : made_map(picks, values, 0);
  // Slices: the values as they read, then whatever is left as one slice that
  // does not read.
  std::vector<double> offsets, sizes;
  MemorySource src(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  IpldValue value;
  while (src.remaining() > 0) {
    const size_t start = data.size() - src.remaining();
    if (!read_dag_cbor_value(src, value).ok()) {
      offsets.push_back(static_cast<double>(start));
      sizes.push_back(static_cast<double>(data.size() - start));
      break;
    }
    offsets.push_back(static_cast<double>(start));
    sizes.push_back(static_cast<double>(data.size() - src.remaining() - start));
  }
  // The bytes as one raw vector, or now and then as a list of pieces (a paged
  // reader's pages) cut between slices, some of them empty.
  std::vector<size_t> cuts{0};
  if (picks.below(3) == 0) {
    for (size_t i = 1; i < offsets.size(); ++i) {
      if (picks.below(2)) cuts.push_back(static_cast<size_t>(offsets[i]));
      if (picks.below(6) == 0) cuts.push_back(static_cast<size_t>(offsets[i]));
    }
    cuts.push_back(data.size());
    SEXP pieces = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(cuts.size() - 1));
    SET_VECTOR_ELT(args, 0, pieces);
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cuts[k + 1] - cuts[k]));
      SET_VECTOR_ELT(pieces, static_cast<R_xlen_t>(k), raw);
      if (cuts[k + 1] > cuts[k]) std::memcpy(RAW(raw), data.data() + cuts[k], cuts[k + 1] - cuts[k]);
    }
  } else {
    SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(data.size()));
    SET_VECTOR_ELT(args, 0, raw);
    if (!data.empty()) std::memcpy(RAW(raw), data.data(), data.size());
  }
  SEXP off = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(offsets.size()));
  SET_VECTOR_ELT(args, 1, off);
  SEXP siz = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(sizes.size()));
  SET_VECTOR_ELT(args, 2, siz);
  for (size_t i = 0; i < offsets.size(); ++i) REAL(off)[i] = offsets[i], REAL(siz)[i] = sizes[i];
  if (picks.below(2)) {
    SEXP cids = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(offsets.size()));
    SET_VECTOR_ELT(args, 3, cids);
    for (size_t i = 0; i < offsets.size(); ++i) {
      SET_STRING_ELT(cids, static_cast<R_xlen_t>(i), make_char("c" + std::to_string(i), CE_UTF8));
    }
  }
  set_type_arg(picks, args, 4);
  static const char* const kPaths[] = {"a",       "b",   "x",   "reply", "reply.a",
                                       "reply.x", "a.a", "cid", "",      "nope"};
  if (picks.below(3) == 0) {
    const size_t n = 1 + picks.below(4);
    SEXP columns = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(args, 5, columns);
    for (size_t i = 0; i < n; ++i) {
      SET_STRING_ELT(columns, static_cast<R_xlen_t>(i), Rf_mkChar(kPaths[picks.below(10)]));
    }
    if (picks.below(2)) {
      SEXP names = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
      Rf_setAttrib(columns, R_NamesSymbol, names);
      for (size_t i = 0; i < n; ++i)
        SET_STRING_ELT(names, static_cast<R_xlen_t>(i), Rf_mkChar(picks.below(2) ? "" : "p"));
    }
  }
  return args;
}

void check_frame_of_values(SEXP args, Outcome outcome, SEXP result) {
  R_CHECK(outcome == Outcome::Value);
  SEXP call = Rf_protect(Rf_allocVector(LANGSXP, 9));
  SEXP c = call;
  SETCAR(c, frame_check());
  c = CDR(c);
  SETCAR(c, embedded().routines[0]);
  for (int i = 0; i < 6; ++i) {
    c = CDR(c);
    SETCAR(c, VECTOR_ELT(args, i));
  }
  SETCAR(CDR(c), result);
  check_against_reference(call, "the frame is not the reference's");
  Rf_unprotect(1);
}

// The row of kReaders (below) that calls car_page.
constexpr size_t kCarPageRow = 2;

// -- car_page(bytes, from, max_blocks, max_bytes, verify, by_codec, "frame",
// type, columns): the frame of an archive's blocks --

// Its reference: the same walk with the sink "values" (decode_car()'s list of
// the blocks kept, a later block of a CID taking the place of the one before),
// simplified by the reference. Gives "" when they agree, what differs
// otherwise.
const char* const kCarFrameCheck = R"R(function(routine, args, got) {
  args[[7]] <- "values"
  plain <- do.call(.Call, c(list(routine), args))
  ref <- simplify_reference(plain$blocks, names(plain$blocks), args[[8]], args[[9]])
  if (!identical(got$blocks$frame, ref$frame)) {
    return(paste(c("frames differ:", capture.output(str(got$blocks$frame)), "reference:",
                   capture.output(str(ref$frame))), collapse = "\n"))
  }
  if (!identical(got$blocks$left_out, as.numeric(ref$left_out))) return("not-rows differ")
  walk <- c("end", "sections", "bytes", "state", "at", "need", "reason", "left_out")
  if (!identical(got[walk], plain[walk])) return("the walk differs")
  ""
})R";

SEXP car_frame_check() {
  static SEXP f = nullptr;
  if (f == nullptr) {
    frame_check();  // sources the reference
    f = eval_source(kCarFrameCheck);
    R_PreserveObject(f);
  }
  return f;
}

// An archive whose blocks come under a few CIDs, so that a CID often comes
// again: maps most of the time, now and then another value, bytes that do not
// decode, or a map holding a text R cannot hold.
SEXP make_car_frame_args(fuzz::Picks& picks) {
  SEXP args = Rf_protect(Rf_allocVector(VECSXP, 9));
  fuzz::ValueMaker values(picks);
  const auto& pool = fuzz::cid_pool();
  std::string out;
  fuzz::append_section(out, cbor::map({{"roots", cbor::array({cbor::link(cid_to_bytes(pool[0]))})},
                                       {"version", cbor::uint(1)}}));
  const size_t from = out.size();
  const size_t count = picks.below(14);
  for (size_t k = 0; k < count; ++k) {
    std::string content = cid_to_bytes(pool[picks.below(pool.size())]);
    const size_t what = picks.below(10);
    if (what < 6) {
      content += made_map(picks, values, 0);
    } else if (what < 8) {
      content += values.value();
    } else if (what < 9) {
      content += picks.bytes(1 + picks.below(4));
    } else {
      content += std::string("\xa1\x61\x61\x62\x61\x00", 6);  // {a: "a\0"}
    }
    fuzz::append_section(out, content);
  }
  if (picks.below(4) == 0) out += picks.bytes(1 + picks.below(6));  // a cut or broken section
  SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(out.size()));
  SET_VECTOR_ELT(args, 0, raw);
  if (!out.empty()) std::memcpy(RAW(raw), out.data(), out.size());
  SET_VECTOR_ELT(args, 1, Rf_ScalarReal(static_cast<double>(from)));
  SET_VECTOR_ELT(args, 2,
                 Rf_ScalarReal(picks.below(4) == 0 ? static_cast<double>(picks.below(8)) : R_PosInf));
  SET_VECTOR_ELT(args, 3, Rf_ScalarReal(R_PosInf));
  SET_VECTOR_ELT(args, 4, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(args, 5, Rf_ScalarLogical(picks.below(4) != 0));
  SET_VECTOR_ELT(args, 6, Rf_mkString("frame"));
  set_type_arg(picks, args, 7);
  static const char* const kPaths[] = {"a", "b", "x", "reply", "reply.a", "cid", "Data", "nope"};
  if (picks.below(3) == 0) {
    const size_t n = 1 + picks.below(3);
    SEXP columns = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(args, 8, columns);
    for (size_t i = 0; i < n; ++i)
      SET_STRING_ELT(columns, static_cast<R_xlen_t>(i), Rf_mkChar(kPaths[picks.below(8)]));
  }
  return args;
}

void check_car_frame(SEXP args, Outcome outcome, SEXP result) {
  R_CHECK(outcome == Outcome::Value);
  SEXP call = Rf_protect(Rf_lang4(car_frame_check(), embedded().readers[kCarPageRow], args, result));
  check_against_reference(call, "the archive's frame is not the reference's");
  Rf_unprotect(1);
}

const ReaderRoutine kReaders[] = {
    {"cid_table", make_cid_table_args, check_cid_table},
    {"frame_of_values", make_frame_of_values_args, check_frame_of_values},
    {"car_page", make_car_frame_args, check_car_frame},
};
constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

void start_readers(const ModuleMetadata& module) {
  FUZZ_CHECK(std::strcmp(kReaders[kCarPageRow].name, "car_page") == 0);
  for (const ReaderRoutine& row : kReaders) embedded().readers.push_back(routine_pointer(module, row.name));
}

void check_reader(size_t row, const uint8_t* data, size_t size) {
  Embedded& r = embedded();
  fuzz::Picks picks(data, size);
  SEXP args = kReaders[row].make(picks);  // protected
  SEXP call = Rf_protect(Rf_lang3(r.readers_caller, r.readers[row], args));
  int failed = 0;
  SEXP out = R_tryEval(call, R_GlobalEnv, &failed);
  if (failed) finding("an R error other than the routine's conditions");
  Rf_protect(out);
  R_CHECK(TYPEOF(out) == VECSXP && XLENGTH(out) == 2 && TYPEOF(VECTOR_ELT(out, 0)) == INTSXP);
  const int kind = INTEGER(VECTOR_ELT(out, 0))[0];
  if (kind == 3) finding("a quarnreaders routine signalled a message");
  R_CHECK(kind >= 0 && kind <= 2);
  const Outcome outcome = static_cast<Outcome>(kind);
  kReaders[row].check(args, outcome, VECTOR_ELT(out, 1));
  Rf_unprotect(3);
  check_after_call(outcome != Outcome::Value);
}

}  // namespace

// libFuzzer runs LeakSanitizer's whole-heap scan after any input that
// allocated more than it freed, which with R's heap growing and its caches
// filling is nearly every input, and took 80% of the time. Leaks of the
// package's R objects are what the registry check finds; so leak detection is
// off unless asked for on the command line (whose flags come after this one).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char no_leak_scan[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), no_leak_scan);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  start_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  console().clear();
  const uint8_t first = data[0];
  ++data;
  --size;
  static unsigned calls = 0;
  if (first >= 192) {
    check_reader((first - 192u) % kReaderCount, data, size);
    if (++calls % 64 == 0) R_gc();
    return 0;
  }
  const uint8_t mode = first % 6;
  std::string made;
  if (mode >= 3) {
    fuzz::Picks picks(data, size);
    made = mode == 3   ? fuzz::ValueMaker(picks).value()
           : mode == 4 ? fuzz::make_stream(picks)
                       : fuzz::make_archive(picks);
    data = reinterpret_cast<const uint8_t*>(made.data());
    size = made.size();
  }
  switch (mode % 3) {
    case 0: check_single(data, size); break;
    case 1: check_multi(data, size); break;
    default: check_car(data, size); break;
  }
  // Now and then a collection, so that an object the call left unprotected,
  // or a reused string that nothing holds, shows up as a wrong value or a
  // sanitizer report in a later call.
  if (++calls % 64 == 0) R_gc();
  return 0;
}
