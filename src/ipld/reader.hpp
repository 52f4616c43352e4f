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
// that the per-byte reads inline into the loops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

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

// Declared ahead of the reader, which uses it to find a repeated key.
template <class Source>
uint64_t locate_node(Source& src, uint64_t node, uint32_t depth, bool top);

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

// memcmp, which must not be given a null pointer even for zero bytes: an empty
// text buffer has no storage at all.
inline int compare_bytes(const char* x, const char* y, size_t n) { return n == 0 ? 0 : std::memcmp(x, y, n); }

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

// key_prefix byte by byte, for an empty key or one that ends within the text
// buffer's first eight bytes.
[[gnu::noinline]] inline uint64_t short_key_prefix(const uint8_t* p, uint64_t length) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < length; ++i) v |= uint64_t{p[i]} << (56 - 8 * i);
  return v;
}

// The first eight bytes of text[offset, offset + length) as a big-endian number,
// zero-padded: two keys whose prefixes differ compare as their prefixes do,
// bytes unsigned and a proper prefix first, so most key comparisons need no
// memcmp. A short key is loaded with the bytes before it, which every key but
// those at the very start of the buffer has, and shifted into place.
[[gnu::always_inline]] inline uint64_t key_prefix(const char* text, uint64_t offset, uint64_t length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text) + offset;
  if (length >= 8) return load_be8(p);
  if (offset + length >= 8 && length != 0) return load_be8(p + length - 8) << (64 - 8 * length);
  return short_key_prefix(p, length);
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

// Finds where one node of a value begins, for failure reports: the value is
// read a second time with this trace, which notes the source's position at each
// initial byte and keeps the one of node `target`.
class NodeTrace {
 public:
  explicit NodeTrace(uint64_t target) : target_(target) {}

  template <class Source>
  void value_starts(const Source& src) {
    start_ = src.position();
  }
  void node_added(size_t index) {
    if (index == target_) {
      found_ = true;
      at_ = start_;
    }
  }

  bool found() const { return found_; }
  uint64_t at() const { return at_; }

 private:
  uint64_t target_;
  uint64_t start_ = 0;
  uint64_t at_ = 0;
  bool found_ = false;
};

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
    if (is_text) {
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

  // Duplicate keys are found without a per-key lookup: while keys arrive
  // strictly increasing, in plain byte order or in the length-first order that
  // canonical encoders use, they are distinct by construction. Only a map that
  // breaks both orders is sorted and scanned for neighbours that are equal.
  // Since the scan runs after reading, a failure later in the map first looks
  // back at the completed entries, so that a duplicate is still reported ahead
  // of anything that went wrong after it. The keys and values of a map at level
  // `depth` lie at level depth + 1 (see kMaxNestingDepth).
  bool read_map(uint64_t count, uint32_t depth) {
    const size_t node = out_.nodes.size();
    push(IpldKind::Map, count);
    if (count != 0 && depth >= kMaxNestingDepth) return fail_here(DagCborErrorKind::NestingTooDeep);
    bool bytewise = true, length_first = true;
    uint64_t prev_offset = 0, prev_length = 0, prev_prefix = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t key_offset = out_.text.size();
      uint64_t key_length = 0;
      if (!read_entry(depth, key_length)) return map_failed(node, i, bytewise || length_first);
      const uint64_t prefix = key_prefix(out_.text.data(), key_offset, key_length);
      if (i != 0) {
        // Whether the previous key comes first in byte order.
        bool less = prev_prefix < prefix;
        if (prev_prefix == prefix) {
          const int cmp = compare_bytes(out_.text.data() + prev_offset, out_.text.data() + key_offset,
                                        static_cast<size_t>(std::min(prev_length, key_length)));
          less = cmp < 0 || (cmp == 0 && prev_length < key_length);
        }
        bytewise = bytewise && less;
        length_first = length_first && (prev_length < key_length || (prev_length == key_length && less));
      }
      prev_offset = key_offset;
      prev_length = key_length;
      prev_prefix = prefix;
    }
    const size_t block = out_.map_keys.size();
    collect_keys(node, count);
    const size_t first = block + 1;
    if (!bytewise && order_keys(first, length_first)) return duplicate_key(first);
    IpldNode& map = out_.nodes[node];
    map.set_key_block(block);
    map.set_end(out_.nodes.size());
    return true;
  }

  bool map_failed(size_t node, uint64_t completed, bool ordered) {
    if (ordered || completed < 2) return false;
    const size_t first = out_.map_keys.size() + 1;
    collect_keys(node, completed);
    sort_keys(first);
    if (has_equal_neighbours(first)) duplicate_key(first);
    return false;
  }

  // DuplicateMapKey naming the first key, in input order, that repeats an earlier
  // one: among the sorted keys from `first` on, each run of equal keys holds one
  // such key, its second in input order (the smaller node index comes first).
  bool duplicate_key(size_t first) {
    const std::vector<uint64_t>& keys = out_.map_keys;
    uint64_t repeat = UINT64_MAX;
    for (size_t run = first; run < keys.size();) {
      size_t end = run + 1;
      uint64_t least = keys[run], second = UINT64_MAX;
      for (; end < keys.size() && compare_keys(keys[run], keys[end]) == 0; ++end) {
        const uint64_t k = keys[end];
        if (k < least) {
          second = least;
          least = k;
        } else if (k < second) {
          second = k;
        }
      }
      repeat = std::min(repeat, second);
      run = end;
    }
    DagCborError e = dag_cbor_error(DagCborErrorKind::DuplicateMapKey, src_.position());
    e.number = repeat - root_;
    // A reading that only traces (see locate_node) comes here too, and must not
    // go looking once more.
    if constexpr (std::is_same<Trace, NoTrace>::value) e.offset = locate_key(e.number);
    return dag_cbor_detail::fail(err_, e);
  }

  // A key is only known as a node once its map has been read. Where it lies in
  // the input is found by reading the value once more from where it began, so
  // the source must be able to rewind, as the sources of whole values can; it is
  // then put back where this reading stands. The second reading goes as the first
  // up to the key, even from level 1 and not as the top-level value: the key lies
  // before anything that could fail.
  [[gnu::cold, gnu::noinline]] uint64_t locate_key(uint64_t node) {
    const uint64_t stop = src_.position();
    src_.rewind(start_);
    const uint64_t at = locate_node(src_, node, 1, false);
    src_.rewind(stop);
    return at;
  }

  // The map's key block: the entry count, then its key nodes in input order.
  void collect_keys(size_t node, uint64_t entries) {
    out_.map_keys.push_back(entries);
    uint64_t key = node + 1;
    for (uint64_t e = 0; e < entries; ++e) {
      out_.map_keys.push_back(key);
      key = out_.subtree_end(key + 1);
    }
  }

  int compare_keys(uint64_t x, uint64_t y) const {
    const IpldNode& a = out_.nodes[x];
    const IpldNode& b = out_.nodes[y];
    const int cmp = compare_bytes(out_.text.data() + a.offset(), out_.text.data() + b.offset(),
                                  static_cast<size_t>(std::min(a.length(), b.length())));
    if (cmp != 0) return cmp;
    return a.length() < b.length() ? -1 : a.length() > b.length() ? 1 : 0;
  }

  // Keys are compared by their prefixes (see key_prefix) first, so that most
  // comparisons are one comparison of two numbers, with no memcmp.
  struct PrefixedKey {
    uint64_t prefix;
    uint64_t node;
  };

  PrefixedKey prefixed(uint64_t node) const {
    const IpldNode& key = out_.nodes[node];
    return PrefixedKey{key_prefix(out_.text.data(), key.offset(), key.length()), node};
  }

  bool key_before(const PrefixedKey& x, const PrefixedKey& y) const {
    return x.prefix < y.prefix || (x.prefix == y.prefix && compare_keys(x.node, y.node) < 0);
  }

  // Puts the keys from `first` to the end of map_keys in byte order and tells
  // whether two of them are equal. Out of line: maps in byte order never need
  // it, and the array of sort_small_keys must not enlarge the frame of
  // read_map, which recurses.
  [[gnu::noinline]] bool order_keys(size_t first, bool length_first) {
    const size_t count = out_.map_keys.size() - first;
    if (count <= kSmallMap) return sort_small_keys(first);
    if (length_first) {
      merge_length_runs(first);  // distinct: they arrived strictly increasing
      return false;
    }
    sort_keys(first);
    return has_equal_neighbours(first);
  }

  // Up to this many keys are sorted by insertion, on the stack, each prefix
  // computed once and kept next to its node: keys in length-first order move
  // only a few places each.
  static constexpr size_t kSmallMap = 64;

  // Sorts the keys from `first` to the end of map_keys and tells whether two of
  // them are equal.
  bool sort_small_keys(size_t first) {
    std::vector<uint64_t>& keys = out_.map_keys;
    const size_t n = keys.size() - first;
    PrefixedKey sorted[kSmallMap];
    for (size_t k = 0; k < n; ++k) {
      const PrefixedKey x = prefixed(keys[first + k]);
      size_t j = k;
      for (; j > 0 && key_before(x, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = x;
    }
    bool equal = false;
    for (size_t k = 0; k < n; ++k) {
      keys[first + k] = sorted[k].node;
      if (k != 0 && sorted[k].prefix == sorted[k - 1].prefix) {
        equal = equal || compare_keys(sorted[k - 1].node, sorted[k].node) == 0;
      }
    }
    return equal;
  }

  // Keys in length-first order are runs of equal length, each already in byte
  // order; merging the runs pairwise is far cheaper than sorting a wide map.
  // The merge works in map_keys itself: a buffer of prefixed keys as large as
  // the map would cost more in fresh memory than it saves in comparisons.
  void merge_length_runs(size_t first) {
    std::vector<uint64_t>& keys = out_.map_keys;
    std::vector<size_t> runs{first};
    for (size_t i = first + 1; i < keys.size(); ++i) {
      if (out_.nodes[keys[i]].length() != out_.nodes[keys[i - 1]].length()) runs.push_back(i);
    }
    runs.push_back(keys.size());
    auto less = [this](uint64_t x, uint64_t y) { return key_before(prefixed(x), prefixed(y)); };
    for (size_t width = 1; width + 1 < runs.size(); width *= 2) {
      for (size_t r = 0; r + width + 1 < runs.size(); r += 2 * width) {
        const size_t end = runs[std::min(r + 2 * width, runs.size() - 1)];
        std::inplace_merge(keys.begin() + runs[r], keys.begin() + runs[r + width], keys.begin() + end, less);
      }
    }
  }

  void sort_keys(size_t first) {
    std::sort(out_.map_keys.begin() + first, out_.map_keys.end(),
              [this](uint64_t x, uint64_t y) { return key_before(prefixed(x), prefixed(y)); });
  }

  bool has_equal_neighbours(size_t first) const {
    for (size_t i = first + 1; i < out_.map_keys.size(); ++i) {
      if (compare_keys(out_.map_keys[i - 1], out_.map_keys[i]) == 0) return true;
    }
    return false;
  }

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

// Where node `node` (counted from the value's root) of the value that starts at
// the source's position begins, as a source position: the value is read again,
// into a scratch value, up to its end or its failure. For failure reports only;
// `depth` and `top` must make this reading go as the first one did up to the
// node (those of the first reading always do). The source is left wherever this
// reading stopped.
template <class Source>
uint64_t locate_node(Source& src, uint64_t node, uint32_t depth, bool top) {
  const uint64_t start = src.position();
  IpldValue scratch;
  DagCborError err;
  dag_cbor_detail::ValueReader<Source, dag_cbor_detail::NodeTrace> reader(src, scratch, err, 0,
                                                                          dag_cbor_detail::NodeTrace(node));
  reader.read(depth, top);
  return reader.trace().found() ? reader.trace().at() : start;
}

// One top-level value. `out` is cleared first (its buffers are kept for reuse);
// after a failure it holds a partial tree that the caller only clears.
template <class Source>
DagCborError read_dag_cbor_value(Source& src, IpldValue& out) {
  out.clear();
  return dag_cbor_detail::append_value(src, out, 1, true, 0);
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
