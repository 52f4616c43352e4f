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
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "cid/cid.hpp"

namespace quarn {

// A GNU extension that g++ and clang both have; marked so that -pedantic accepts it.
__extension__ typedef __int128 Int128;

enum class IpldKind : uint8_t { Null, Bool, Integer, Float, String, Bytes, List, Map, Link };

// Two words. The first holds the node's own datum; the second the kind in its top
// byte and a 56-bit extent below it. The second word is packed by shifts rather
// than bitfields: how bitfields of different types share a word is up to the
// compiler (under the MS layout that mingw-w64 uses by default they do not, and
// the node would take 24 bytes).
class IpldNode {
 public:
  IpldNode() = default;  // for std::vector; only ever truncated to, never grown into
  IpldNode(IpldKind kind, uint64_t datum, uint64_t extent)
      : datum_(datum), kind_extent_((static_cast<uint64_t>(kind) << kKindShift) | (extent & kExtentMask)) {}

  IpldKind kind() const { return static_cast<IpldKind>(kind_extent_ >> kKindShift); }

  // The datum, named by kind.
  uint64_t bits() const { return datum_; }       // Bool: 0 or 1. Integer: the CBOR argument. Float: binary64.
  uint64_t offset() const { return datum_; }     // String, Bytes: where the content starts in IpldValue::text
  uint64_t items() const { return datum_; }      // List: the item count
  uint64_t key_block() const { return datum_; }  // Map: its key block in IpldValue::map_keys (see map_key)
  uint64_t cid_index() const { return datum_; }  // Link: index into IpldValue::cids
  void set_key_block(uint64_t block) { datum_ = block; }

  // The extent, named by kind.
  bool negative() const { return extent() != 0; }  // Integer: the value is -1 - bits() rather than bits()
  uint64_t length() const { return extent(); }     // String, Bytes: content length
  uint64_t end() const { return extent(); }        // List, Map: one past the subtree's last node
  void set_end(uint64_t end) { kind_extent_ = (kind_extent_ & ~kExtentMask) | (end & kExtentMask); }

 private:
  static constexpr int kKindShift = 56;
  // Lengths and node indices never come near 2^56: both are bounded by the input's size.
  static constexpr uint64_t kExtentMask = (uint64_t{1} << kKindShift) - 1;

  uint64_t extent() const { return kind_extent_ & kExtentMask; }

  uint64_t datum_ = 0;
  uint64_t kind_extent_ = 0;
};
static_assert(sizeof(IpldNode) == 16, "IpldNode is meant to take 16 bytes");

// The bytes of a value's texts. Like std::vector<char> (and growing as it
// grows) except that resize() leaves new bytes unset: the buffer is resized
// ahead of each read that fills it, and setting them first would write every
// byte twice.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer& other) { *this = other; }
  TextBuffer(TextBuffer&& other) noexcept { swap(other); }
  TextBuffer& operator=(const TextBuffer& other) {
    if (this != &other) {
      resize(0);
      reserve(other.size_);
      if (other.size_ != 0) std::memcpy(data_.get(), other.data(), other.size_);
      size_ = other.size_;
    }
    return *this;
  }
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    TextBuffer gone(std::move(other));
    swap(gone);
    return *this;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  char& operator[](size_t i) { return data_[i]; }
  const char& operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void resize(size_t n) {
    if (n > capacity_) reallocate(n > 2 * capacity_ ? n : 2 * capacity_);
    size_ = n;
  }

  bool operator==(const TextBuffer& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
  }
  bool operator!=(const TextBuffer& other) const { return !(*this == other); }

 private:
  void reallocate(size_t n) {
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void swap(TextBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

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
    return (n.kind() == IpldKind::List || n.kind() == IpldKind::Map) ? n.end() : i + 1;
  }
  // Items of a list, entries of a map.
  uint64_t count(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return n.kind() == IpldKind::Map ? map_keys[n.key_block()] : n.items();
  }
  // The key node of entry k, in key order, of the map at node i.
  uint64_t map_key(uint64_t i, uint64_t k) const { return map_keys[nodes[i].key_block() + 1 + k]; }
  // The integer of node i; decoded integers lie in -2^64 .. 2^64-1.
  Int128 integer(uint64_t i) const {
    const IpldNode& n = nodes[i];
    return n.negative() ? -1 - static_cast<Int128>(n.bits()) : static_cast<Int128>(n.bits());
  }
  const char* content(uint64_t i) const { return text.data() + nodes[i].offset(); }
  uint64_t length(uint64_t i) const { return nodes[i].length(); }
};

}  // namespace quarn
