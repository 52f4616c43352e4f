// A decoded IPLD value, held flat so that one value costs a handful of allocations
// however many nodes it has, and so the buffers can be reused from value to value.
//
// Nodes are stored in pre-order: a list node is followed by the subtrees of its
// items, a map node by its entries in input order, each entry being a String key
// node followed by the value's subtree. Every node knows where its subtree ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cid/cid.hpp"

namespace quarn {

enum class IpldKind : uint8_t { Null, Bool, Integer, Float, String, Bytes, List, Map, Link };

struct IpldNode {
  IpldKind kind;
  bool negative;  // Integer: the value is -1 - a rather than a
  // Bool: 0 or 1. Integer: the CBOR argument. Float: the binary64 bits.
  // String, Bytes: offset of the content in IpldValue::text. List: item count.
  // Map: entry count. Link: index into IpldValue::cids.
  uint64_t a;
  // String, Bytes: content length. List, Map: index one past the subtree's last node.
  uint64_t b;
  // Map: offset in IpldValue::map_keys of the entries' key nodes in ascending
  // key order (bytes compared unsigned, a proper prefix first).
  uint64_t c;
};

struct IpldValue {
  std::vector<IpldNode> nodes;  // nodes[0] is the root
  std::string text;             // contents of strings, byte strings and keys
  std::vector<Cid> cids;
  std::vector<uint64_t> map_keys;

  void clear() {
    nodes.clear();
    text.clear();
    cids.clear();
    map_keys.clear();
  }

  // The index just behind the subtree rooted at node i.
  uint64_t subtree_end(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return (n.kind == IpldKind::List || n.kind == IpldKind::Map) ? n.b : i + 1;
  }
  // The integer of node i; decoded integers lie in -2^64 .. 2^64-1.
  __int128 integer(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return n.negative ? -1 - static_cast<__int128>(n.a) : static_cast<__int128>(n.a);
  }
  const char* content(uint64_t i) const { return text.data() + nodes[i].a; }
};

}  // namespace quarn
