// A decoded IPLD value, held flat so that one value costs a handful of allocations
// however many nodes it has, and so the buffers can be reused from value to value.
//
// Nodes are stored in pre-order: a list node is followed by the subtrees of its
// items, a map node by its entries in input order, each entry being a String key
// node followed by the value's subtree. Every node knows where its subtree ends.
//
// A node takes 16 bytes: on large values the node list is most of the memory a
// decode touches, and fresh memory costs a page fault per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cid/cid.hpp"

namespace quarn {

enum class IpldKind : uint8_t { Null, Bool, Integer, Float, String, Bytes, List, Map, Link };

struct IpldNode {
  // Bool: 0 or 1. Integer: the CBOR argument. Float: the binary64 bits.
  // String, Bytes: offset of the content in IpldValue::text. List: item count.
  // Map: offset in IpldValue::map_keys of the map's key block (see map_key).
  // Link: index into IpldValue::cids.
  uint64_t a;
  // Integer: 1 when the value is -1 - a rather than a. String, Bytes: content
  // length. List, Map: index one past the subtree's last node.
  uint64_t b : 56;
  IpldKind kind : 8;
};
static_assert(sizeof(IpldNode) == 16, "IpldNode is meant to take 16 bytes");

// Leaves new elements uninitialised: the text buffer is resized ahead of each
// read that fills it, and zeroing it first would write every byte twice.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using TextBuffer = std::vector<char, UninitializedAllocator<char>>;

struct IpldValue {
  std::vector<IpldNode> nodes;  // nodes[0] is the root of a single value
  TextBuffer text;              // contents of strings, byte strings and keys
  std::vector<Cid> cids;
  // Per map, a block: the entry count, then the entries' key nodes in ascending
  // key order (bytes compared unsigned, a proper prefix first).
  std::vector<uint64_t> map_keys;

  void clear() { truncate(Sizes{}); }

  // How much each buffer holds; truncate() drops whatever came after.
  struct Sizes {
    size_t nodes = 0, text = 0, cids = 0, map_keys = 0;
  };
  Sizes sizes() const { return Sizes{nodes.size(), text.size(), cids.size(), map_keys.size()}; }
  void truncate(const Sizes& s) {
    nodes.resize(s.nodes);
    text.resize(s.text);
    cids.resize(s.cids);
    map_keys.resize(s.map_keys);
  }

  // The index just behind the subtree rooted at node i.
  uint64_t subtree_end(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return (n.kind == IpldKind::List || n.kind == IpldKind::Map) ? n.b : i + 1;
  }
  // Items of a list, entries of a map.
  uint64_t count(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return n.kind == IpldKind::Map ? map_keys[n.a] : n.a;
  }
  // The key node of entry k, in key order, of the map at node i.
  uint64_t map_key(uint64_t i, uint64_t k) const { return map_keys[nodes[i].a + 1 + k]; }
  // The integer of node i; decoded integers lie in -2^64 .. 2^64-1.
  __int128 integer(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return n.b != 0 ? -1 - static_cast<__int128>(n.a) : static_cast<__int128>(n.a);
  }
  const char* content(uint64_t i) const { return text.data() + nodes[i].a; }
  uint64_t length(uint64_t i) const { return nodes[i].b; }
};

}  // namespace quarn
