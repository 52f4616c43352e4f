// Map keys: in what order a map's keys come back, and when two keys are the
// same. A map's key block (IpldValue::map_keys) lists its key nodes in byte
// order; a repeated key fails the map with DuplicateMapKey. These are the value
// reader's members for maps (declared in ValueReader, ipld/reader.hpp), kept
// here with the helpers that compare keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ipld/dag_cbor_error.hpp"
#include "ipld/reader.hpp"
#include "ipld/value.hpp"

namespace quarn {
namespace dag_cbor_detail {

// memcmp, which must not be given a null pointer even for zero bytes: an empty
// text buffer has no storage at all.
inline int compare_bytes(const char* x, const char* y, size_t n) { return n == 0 ? 0 : std::memcmp(x, y, n); }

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

// Duplicate keys are found without a per-key lookup: while keys arrive
// strictly increasing, in plain byte order or in the length-first order that
// canonical encoders use, they are distinct by construction. Only a map that
// breaks both orders is sorted and scanned for neighbours that are equal.
// Since the scan runs after reading, a failure later in the map first looks
// back at the completed entries, so that a duplicate is still reported ahead
// of anything that went wrong after it. The keys and values of a map at level
// `depth` lie at level depth + 1 (see kMaxNestingDepth). A key's text starts
// where the text arena ended before its entry: read_entry appends it first.
template <class Source, class Trace>
bool ValueReader<Source, Trace>::read_map(uint64_t count, uint32_t depth) {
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

template <class Source, class Trace>
bool ValueReader<Source, Trace>::map_failed(size_t node, uint64_t completed, bool ordered) {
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
template <class Source, class Trace>
bool ValueReader<Source, Trace>::duplicate_key(size_t first) {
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

// The map's key block: the entry count, then its key nodes in input order.
template <class Source, class Trace>
void ValueReader<Source, Trace>::collect_keys(size_t node, uint64_t entries) {
  out_.map_keys.push_back(entries);
  uint64_t key = node + 1;
  for (uint64_t e = 0; e < entries; ++e) {
    out_.map_keys.push_back(key);
    key = out_.subtree_end(key + 1);
  }
}

template <class Source, class Trace>
int ValueReader<Source, Trace>::compare_keys(uint64_t x, uint64_t y) const {
  const IpldNode& a = out_.nodes[x];
  const IpldNode& b = out_.nodes[y];
  const int cmp = compare_bytes(out_.text.data() + a.offset(), out_.text.data() + b.offset(),
                                static_cast<size_t>(std::min(a.length(), b.length())));
  if (cmp != 0) return cmp;
  return a.length() < b.length() ? -1 : a.length() > b.length() ? 1 : 0;
}

// Keys are compared by their prefixes (see key_prefix) first, so that most
// comparisons are one comparison of two numbers, with no memcmp.
template <class Source, class Trace>
struct ValueReader<Source, Trace>::PrefixedKey {
  uint64_t prefix;
  uint64_t node;
};

template <class Source, class Trace>
auto ValueReader<Source, Trace>::prefixed(uint64_t node) const -> PrefixedKey {
  const IpldNode& key = out_.nodes[node];
  return PrefixedKey{key_prefix(out_.text.data(), key.offset(), key.length()), node};
}

template <class Source, class Trace>
bool ValueReader<Source, Trace>::key_before(const PrefixedKey& x, const PrefixedKey& y) const {
  return x.prefix < y.prefix || (x.prefix == y.prefix && compare_keys(x.node, y.node) < 0);
}

// Puts the keys from `first` to the end of map_keys in byte order and tells
// whether two of them are equal. Out of line: maps in byte order never need
// it, and the array of sort_small_keys must not enlarge the frame of
// read_map, which recurses.
template <class Source, class Trace>
bool ValueReader<Source, Trace>::order_keys(size_t first, bool length_first) {
  const size_t count = out_.map_keys.size() - first;
  if (count <= kSmallMap) return sort_small_keys(first);
  if (length_first) {
    merge_length_runs(first);  // distinct: they arrived strictly increasing
    return false;
  }
  sort_keys(first);
  return has_equal_neighbours(first);
}

// Sorts the keys from `first` to the end of map_keys and tells whether two of
// them are equal. There must be at most kSmallMap (order_keys checks).
template <class Source, class Trace>
bool ValueReader<Source, Trace>::sort_small_keys(size_t first) {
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
template <class Source, class Trace>
void ValueReader<Source, Trace>::merge_length_runs(size_t first) {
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

template <class Source, class Trace>
void ValueReader<Source, Trace>::sort_keys(size_t first) {
  std::sort(out_.map_keys.begin() + first, out_.map_keys.end(),
            [this](uint64_t x, uint64_t y) { return key_before(prefixed(x), prefixed(y)); });
}

template <class Source, class Trace>
bool ValueReader<Source, Trace>::has_equal_neighbours(size_t first) const {
  for (size_t i = first + 1; i < out_.map_keys.size(); ++i) {
    if (compare_keys(out_.map_keys[i - 1], out_.map_keys[i]) == 0) return true;
  }
  return false;
}

}  // namespace dag_cbor_detail
}  // namespace quarn
