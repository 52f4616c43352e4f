// The DAG-CBOR reader: bytes in, one IpldValue out, or a DagCborError.
//
// Strict about encoding size (every argument in its shortest form, no indefinite
// lengths, no simple values but false/true/null, links only as tag 42) and
// lenient elsewhere (map keys in any order, 32-bit floats, NaN and infinities).
// The reader never asks its source for a byte past the end of the value it
// reads, so callers can count consumed bytes from the source's position. A
// failure says where in the input it was found (DagCborError::offset).
//
// Everything here is a template on the byte source (see bytes/byte_source.hpp) so
// that the per-byte reads inline into the loops. The reader's members that order
// a map's keys and find repeated ones are in ipld/map_keys.hpp, the second
// reading that locates a failure in ipld/locate.hpp; both are included below.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bytes/byte_source.hpp"
#include "cid/cid.hpp"
#include "ipld/cbor_head.hpp"
#include "ipld/dag_cbor_error.hpp"
#include "ipld/utf8.hpp"
#include "ipld/value.hpp"

namespace quarn {

// A declared length or count is only trusted this far before data arrives.
constexpr size_t kStringReserveLimit = 16384;
// Items reserved ahead for a declared count: a list's nodes here, an archive's
// roots in the CAR reader. Reserving saves a short list its first regrowths; a
// hostile count must buy no more than a small fixed amount. 170 is 4096 / 24
// rounded down, so 170 items of 24 bytes stay within one 4 KiB page. Neither
// item is 24 bytes today (a node takes 16, 2720 bytes in all; a CID 88, about
// 15 KB), and nothing depends on the page: only that the bound is small.
constexpr size_t kListReserveLimit = 170;

// InvalidUtf8 for text content that is not UTF-8, None otherwise. The offset is
// counted from the text's first byte: the caller adds where the text began.
inline DagCborError check_text_content(const uint8_t* text, size_t length) {
  Utf8Check check = check_utf8(text, length);
  if (check.ok) return DagCborError();
  DagCborError e = dag_cbor_error(DagCborErrorKind::InvalidUtf8, check.valid_up_to);
  e.utf8_length = check.error_length;
  e.number = check.valid_up_to;
  return e;
}

namespace dag_cbor_detail {

inline bool fail(DagCborError& err, DagCborError e) {
  err = e;
  return false;
}

// The usual failures leave the reading code through these: a failure `back`
// bytes before the source's position, and a byte that cannot stand, just read.
// They are kept out of line, so that the code that reads stays small enough
// to be inlined, and positions are only worked out once something has failed.
template <class Source>
[[gnu::cold, gnu::noinline]] bool fail_at(DagCborError& err, const Source& src, uint64_t back,
                                          DagCborErrorKind kind) {
  err = dag_cbor_error(kind, src.position() - back);
  return false;
}

template <class Source>
[[gnu::cold, gnu::noinline]] bool fail_bad_byte(DagCborError& err, const Source& src, uint8_t byte,
                                                const char* label) {
  err = bad_initial_byte(byte, label, src.position() - 1);
  return false;
}

// Written out byte by byte, which g++ and clang turn into one load and a byte
// swap on little-endian machines.
inline uint64_t load_be8(const uint8_t* p) {
  return (uint64_t{p[0]} << 56) | (uint64_t{p[1]} << 48) | (uint64_t{p[2]} << 40) | (uint64_t{p[3]} << 32) |
         (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) | (uint64_t{p[6]} << 8) | uint64_t{p[7]};
}

// A big-endian number of n = 1, 2, 4 or 8 bytes; one case per width, so that
// each becomes a load rather than a loop over bytes.
inline uint64_t load_be(const uint8_t* p, int n) {
  switch (n) {
    case 1: return p[0];
    case 2: return (uint64_t{p[0]} << 8) | p[1];
    case 4: return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    default: return load_be8(p);
  }
}

// The argument of an initial byte of major type 0..6; the source stands right
// behind the initial byte. Inlined wherever it is used: it runs once per value,
// and left to the compiler's judgement it ends up a call in the reading loop.
template <class Source>
[[gnu::always_inline]] inline bool argument(Source& src, uint8_t initial, uint64_t& out, DagCborError& err) {
  const uint8_t info = initial & 0x1f;
  if (info < 24) {
    out = info;
    return true;
  }
  // Additional information 24..27: 1, 2, 4 or 8 bytes, each form used only when
  // the shorter one cannot hold the value.
  static constexpr uint64_t kSmallest[4] = {24, 0x100, 0x10000, 0x100000000ull};
  if (info > 27) return fail_bad_byte(err, src, initial, kValueLabel);
  const int width = 1 << (info - 24);
  uint8_t buf[8];
  if (!src.read_exact(buf, static_cast<size_t>(width))) {
    return fail_at(err, src, 0, DagCborErrorKind::InputExhausted);
  }
  out = load_be(buf, width);
  if (out < kSmallest[info - 24]) return fail_at(err, src, 1 + width, DagCborErrorKind::NonMinimalArgument);
  return true;
}

// The initial byte of an item that must be of major type `expected`: a missing
// byte or one never allowed fails as in any value, a byte of another major type
// fails naming `label`, what was being decoded.
template <class Source>
[[gnu::always_inline]] inline bool expect_initial_byte(Source& src, MajorType expected, const char* label,
                                                       uint8_t& initial, DagCborError& err) {
  // Returns false itself, not what the out-of-line fail_ functions return, so
  // that the compiler sees `initial` set wherever a caller goes on to read it.
  if (!src.read_byte(initial)) {
    fail_at(err, src, 0, DagCborErrorKind::InputExhausted);
  } else if (!initial_byte_allowed(initial)) {
    fail_bad_byte(err, src, initial, kValueLabel);
  } else if (major_type(initial) != expected) {
    fail_bad_byte(err, src, initial, label);
  } else {
    return true;
  }
  return false;
}

// Appends `length` bytes of string content to `text`. The buffer grows in steps
// of at most kStringReserveLimit and only as bytes actually arrive, so a huge
// declared length costs nothing beyond the input that is really there.
template <class Source, class Buffer>
inline bool append_content(Source& src, uint64_t length, Buffer& text, DagCborError& err) {
  // A length the input cannot back fails where the input ends, as reading up
  // to it would, without copying what is left first.
  if (!src.has(length)) {
    src.skip_rest();
    return fail_at(err, src, 0, DagCborErrorKind::TruncatedString);
  }
  size_t at = text.size();
  while (length > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, kStringReserveLimit));
    text.resize(at + chunk);
    const size_t got = src.read_some(reinterpret_cast<uint8_t*>(&text[at]), chunk);
    at += got;
    length -= got;
    if (got < chunk) {
      text.resize(at);
      return fail_at(err, src, 0, DagCborErrorKind::TruncatedString);
    }
  }
  return true;
}

// A single float widened to a double. Finite values and infinities convert
// exactly; a NaN keeps its sign and payload bit for bit (a hardware conversion
// would set the quiet bit of a signalling NaN).
inline uint64_t widen_float_bits(uint32_t bits) {
  if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0) {
    return (static_cast<uint64_t>(bits >> 31) << 63) | (0x7ffull << 52) |
           (static_cast<uint64_t>(bits & 0x007fffffu) << 29);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  double d = f;
  uint64_t out;
  std::memcpy(&out, &d, 8);
  return out;
}

// The content of a tag 42: a byte string holding 0x00 and a binary CID.
template <class Source>
bool link(Source& src, Cid& out, DagCborError& err) {
  uint8_t initial;
  if (!expect_initial_byte(src, MajorType::Bytes, kCidLabel, initial, err)) return false;
  uint64_t length = 0;
  if (!argument(src, initial, length, err)) return false;
  DagCborError length_error = dag_cbor_error(DagCborErrorKind::BadLinkLength);
  length_error.label = kCidLabel;
  if (length == 0) {
    length_error.offset = src.position() - 1;  // the byte string's initial byte
    return fail(err, length_error);
  }

  // From here on the byte string's end is the end of input for the CID reader.
  LimitedSource<Source> view(src, length);
  uint8_t prefix;
  if (!view.read_byte(prefix)) return fail_at(err, src, 0, DagCborErrorKind::InputExhausted);
  if (prefix != 0) {
    DagCborError e = dag_cbor_error(DagCborErrorKind::BadLinkPrefix, src.position() - 1);
    e.byte = prefix;
    return fail(err, e);
  }
  uint64_t failed_at = 0;
  const CidError cid_error = read_cid(view, out, failed_at);
  if (cid_error != CidError::None) {
    DagCborError e = dag_cbor_error(DagCborErrorKind::LinkCidError, failed_at);
    e.cid_error = cid_error;
    return fail(err, e);
  }
  uint8_t extra;
  if (view.read_byte(extra)) {
    length_error.offset = src.position() - 1;
    return fail(err, length_error);
  }
  // The CID is whole, but the input ended before the byte string did: a link
  // cut short is a string cut short, or a stream cut inside a link would pass
  // for complete. Checked last, so that whatever failed before keeps its text.
  if (view.left() != 0) return fail_at(err, src, 0, DagCborErrorKind::TruncatedString);
  return true;
}

// Reading without a trace: every hook does nothing and compiles away.
struct NoTrace {
  template <class Source>
  void value_starts(const Source&) {}
  void node_added(size_t) {}
};

// Reading bytes again that have been read whole before, unchanged since: the
// same as NoTrace, except that their texts, found to be UTF-8 the first time,
// are not checked again.
struct RereadTrace : NoTrace {};

template <class Trace>
inline constexpr bool kChecksText = true;
template <>
inline constexpr bool kChecksText<RereadTrace> = false;

// Reads one value into the flat node list of an IpldValue, recursing once per
// level of lists and maps.
template <class Source, class Trace = NoTrace>
class ValueReader {
 public:
  // `root` is the node the value's root will be (out.nodes.size() now).
  ValueReader(Source& src, IpldValue& out, DagCborError& err, size_t root, Trace trace = Trace())
      : src_(src), out_(out), err_(err), root_(root), start_(src.position()), trace_(trace) {}

  bool read(uint32_t depth, bool top) {
    trace_.value_starts(src_);
    uint8_t initial;
    if (!src_.read_byte(initial)) return fail_here(DagCborErrorKind::InputExhausted);
    const MajorType major = major_type(initial);
    if (major == MajorType::Simple) return read_simple(initial);
    uint64_t arg = 0;
    if (!argument(src_, initial, arg, err_)) return false;
    switch (major) {
      case MajorType::Unsigned: push(IpldKind::Integer, arg, 0); return true;
      case MajorType::Negative: push(IpldKind::Integer, arg, 1); return true;
      case MajorType::Bytes: return read_string(IpldKind::Bytes, arg);
      case MajorType::Text: return read_string(IpldKind::String, arg);
      case MajorType::Array: return read_list(arg, depth);
      case MajorType::Map: return read_map(arg, depth);
      default: return read_tag(arg, top);
    }
  }

  const Trace& trace() const { return trace_; }

 private:
  // A failure found at the source's current position.
  bool fail_here(DagCborErrorKind kind) { return fail_at(err_, src_, 0, kind); }
  // A failure at the byte just read.
  bool fail_bad_byte(uint8_t initial, const char* label) {
    return dag_cbor_detail::fail_bad_byte(err_, src_, initial, label);
  }

  void push(IpldKind kind, uint64_t a, uint64_t b = 0) {
    trace_.node_added(out_.nodes.size() - root_);
    out_.nodes.push_back(IpldNode(kind, a, b));
  }

  // Room for `count` more nodes, keeping the vector's geometric growth.
  void reserve_nodes(uint64_t count) {
    std::vector<IpldNode>& nodes = out_.nodes;
    if (nodes.capacity() - nodes.size() < count) {
      nodes.reserve(std::max<size_t>(nodes.capacity() * 2, nodes.size() + count));
    }
  }

  // Content of a byte or text string, appended to the text arena.
  bool read_content(uint64_t length, bool is_text) {
    const size_t offset = out_.text.size();
    if (!append_content(src_, length, out_.text, err_)) return false;
    if (is_text && kChecksText<Trace>) {
      DagCborError e = check_text_content(reinterpret_cast<const uint8_t*>(out_.text.data()) + offset,
                                          out_.text.size() - offset);
      if (!e.ok()) {
        e.offset += src_.position() - length;  // the text began `length` bytes back
        return dag_cbor_detail::fail(err_, e);
      }
    }
    return true;
  }

  bool read_string(IpldKind kind, uint64_t length) {
    const uint64_t offset = out_.text.size();
    if (!read_content(length, kind == IpldKind::String)) return false;
    push(kind, offset, length);
    return true;
  }

  bool read_simple(uint8_t initial) {
    uint8_t buf[8];
    switch (initial) {
      case 0xf4: push(IpldKind::Bool, 0); return true;
      case 0xf5: push(IpldKind::Bool, 1); return true;
      case 0xf6: push(IpldKind::Null, 0); return true;
      case 0xfa:
        if (!src_.read_exact(buf, 4)) return fail_here(DagCborErrorKind::InputExhausted);
        push(IpldKind::Float, widen_float_bits(static_cast<uint32_t>(load_be(buf, 4))));
        return true;
      case 0xfb:
        if (!src_.read_exact(buf, 8)) return fail_here(DagCborErrorKind::InputExhausted);
        push(IpldKind::Float, load_be(buf, 8));
        return true;
      default: return fail_bad_byte(initial, kValueLabel);
    }
  }

  bool read_tag(uint64_t number, bool top) {
    if (number != kLinkTag) {
      const uint64_t at = src_.position() - head_size(number);
      return dag_cbor_detail::fail(
          err_, top ? dag_cbor_error(DagCborErrorKind::TopLevelTag, at) : unsupported_tag(number, at));
    }
    out_.cids.emplace_back();
    if (!link(src_, out_.cids.back(), err_)) return false;
    push(IpldKind::Link, out_.cids.size() - 1);
    return true;
  }

  // The items of a list at level `depth` lie at level depth + 1 (see kMaxNestingDepth).
  bool read_list(uint64_t count, uint32_t depth) {
    const size_t node = out_.nodes.size();
    push(IpldKind::List, count);
    if (count != 0 && depth >= kMaxNestingDepth) return fail_here(DagCborErrorKind::NestingTooDeep);
    reserve_nodes(std::min<uint64_t>(count, kListReserveLimit));
    for (uint64_t i = 0; i < count; ++i) {
      if (!read(depth + 1, false)) return false;
    }
    out_.nodes[node].set_end(out_.nodes.size());
    return true;
  }

  // One map entry: a text key node followed by the value's subtree. The key's
  // content is the first thing the entry appends to the text arena. Inlined
  // into the map's loop, its one caller, as argument() is into it.
  [[gnu::always_inline]] bool read_entry(uint32_t depth, uint64_t& key_length) {
    trace_.value_starts(src_);
    uint8_t initial;
    if (!expect_initial_byte(src_, MajorType::Text, kTextKeyLabel, initial, err_)) return false;
    if (!argument(src_, initial, key_length, err_) || !read_string(IpldKind::String, key_length)) {
      return false;
    }
    return read(depth + 1, false);
  }

  // Maps: the entries are read here, their keys ordered and checked for
  // repeats by the members defined in ipld/map_keys.hpp. Declared inline, as
  // members defined in the class are; `inline` and attributes are given here
  // only, since g++ warns when a definition repeats them.
  inline bool read_map(uint64_t count, uint32_t depth);
  inline bool map_failed(size_t node, uint64_t completed, bool ordered);
  inline bool duplicate_key(size_t first);
  inline void collect_keys(size_t node, uint64_t entries);
  inline int compare_keys(uint64_t x, uint64_t y) const;
  struct PrefixedKey;
  inline PrefixedKey prefixed(uint64_t node) const;
  inline bool key_before(const PrefixedKey& x, const PrefixedKey& y) const;
  [[gnu::noinline]] inline bool order_keys(size_t first, bool length_first);
  // Up to this many keys are sorted by insertion, on the stack, each prefix
  // computed once and kept next to its node: keys in length-first order move
  // only a few places each.
  static constexpr size_t kSmallMap = 64;
  inline bool sort_small_keys(size_t first);
  inline void merge_length_runs(size_t first);
  inline void sort_keys(size_t first);
  inline bool has_equal_neighbours(size_t first) const;

  // Where a repeated key lies: ipld/locate.hpp.
  [[gnu::cold, gnu::noinline]] inline uint64_t locate_key(uint64_t node);

  Source& src_;
  IpldValue& out_;
  DagCborError& err_;
  size_t root_;     // the value's root node in out_
  uint64_t start_;  // where the value began, as a source position
  Trace trace_;
};

// One value at nesting level `depth`, appended to what `out` holds; its root
// will be node `root` (out.nodes.size(), 0 for a cleared value).
template <class Source>
DagCborError append_value(Source& src, IpldValue& out, uint32_t depth, bool top, size_t root) {
  DagCborError err;
  ValueReader<Source>(src, out, err, root).read(depth, top);
  return err;
}

}  // namespace dag_cbor_detail

// One top-level value. `out` is cleared first (its buffers are kept for reuse);
// after a failure it holds a partial tree that the caller only clears.
template <class Source>
DagCborError read_dag_cbor_value(Source& src, IpldValue& out) {
  out.clear();
  return dag_cbor_detail::append_value(src, out, 1, true, 0);
}

// One top-level value read again from bytes that read_dag_cbor_value() has
// read whole before and that have not changed since: the same value, without
// checking its texts' UTF-8 again.
template <class Source>
DagCborError reread_dag_cbor_value(Source& src, IpldValue& out) {
  out.clear();
  DagCborError err;
  dag_cbor_detail::ValueReader<Source, dag_cbor_detail::RereadTrace>(src, out, err, 0).read(1, true);
  return err;
}

// One top-level value appended behind what `out` holds already; its root is the
// node at out.nodes.size() as it was before the call. Many values can so share
// one set of buffers. After a failure the partial tree is left behind the
// earlier values: cut it off with out.truncate(sizes taken before the call).
template <class Source>
DagCborError append_dag_cbor_value(Source& src, IpldValue& out) {
  return dag_cbor_detail::append_value(src, out, 1, true, out.nodes.size());
}

// One item of a top-level list whose header has been read: the same as the list
// reads it (at the second level of nesting, a tag other than 42 reported as an
// unknown tag). `out` is cleared first.
template <class Source>
DagCborError read_top_list_item(Source& src, IpldValue& out) {
  out.clear();
  return dag_cbor_detail::append_value(src, out, 2, false, 0);
}

// One value below the top level: the same as read_dag_cbor_value, except that a
// tag other than 42 is reported as an unknown tag with its number.
template <class Source>
DagCborError read_nested_value(Source& src, IpldValue& out) {
  out.clear();
  return dag_cbor_detail::append_value(src, out, 1, false, 0);
}

// The argument that follows an initial byte of major type 0..6; the source stands
// right behind that initial byte, where failure offsets are counted from.
template <class Source>
DagCborError read_argument(Source& src, uint8_t initial, uint64_t& out) {
  DagCborError err;
  dag_cbor_detail::argument(src, initial, out, err);
  return err;
}

// The initial byte of an item of major type `expected`, with the failures of
// expect_initial_byte.
template <class Source>
DagCborError read_initial_byte(Source& src, MajorType expected, const char* label, uint8_t& initial) {
  DagCborError err;
  initial = 0;  // set on failure too: compilers cannot tie err.ok() to it
  dag_cbor_detail::expect_initial_byte(src, expected, label, initial, err);
  return err;
}

// The content of a tag 42 (the tag itself already read): the link's CID.
template <class Source>
DagCborError read_link(Source& src, Cid& out) {
  DagCborError err;
  dag_cbor_detail::link(src, out, err);
  return err;
}

// Appends `length` bytes of string content to `out` (TruncatedString when the
// input has fewer); no UTF-8 check, see check_text_content.
template <class Source>
DagCborError read_string_content(Source& src, uint64_t length, std::string& out) {
  DagCborError err;
  dag_cbor_detail::append_content(src, length, out, err);
  return err;
}

}  // namespace quarn

// The reader's members for map keys and for locating failures, defined apart.
#include "ipld/locate.hpp"
#include "ipld/map_keys.hpp"
