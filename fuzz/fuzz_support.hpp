// Shared pieces of the fuzz harnesses: a check that aborts (so libFuzzer keeps the
// input), value comparison, and the layout promises of a decoded IpldValue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes/byte_source.hpp"
#include "ipld/value.hpp"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reference code inside a harness: tracing its branches would only slow the run
// and steer the fuzzer towards the harness instead of the decoder.
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))

namespace fuzz {

using quarn::IpldKind;
using quarn::IpldNode;
using quarn::IpldValue;

inline bool same_node(const IpldNode& x, const IpldNode& y) {
  return x.kind() == y.kind() && x.bits() == y.bits() && x.length() == y.length();
}

inline bool same_value(const IpldValue& x, const IpldValue& y) {
  return x.nodes.size() == y.nodes.size() &&
         std::equal(x.nodes.begin(), x.nodes.end(), y.nodes.begin(), same_node) && x.text == y.text &&
         x.cids == y.cids && x.map_keys == y.map_keys;
}

inline int compare_keys(const IpldValue& v, uint64_t x, uint64_t y) {
  const uint64_t nx = v.length(x), ny = v.length(y);
  const int c = std::min(nx, ny) == 0 ? 0 : std::memcmp(v.content(x), v.content(y), std::min(nx, ny));
  return c != 0 ? c : (nx < ny ? -1 : nx > ny ? 1 : 0);
}

inline void check_cid(const quarn::Cid& cid) {
  FUZZ_CHECK(cid.version <= 1 && cid.digest_size <= 64);
  for (unsigned i = cid.digest_size; i < 64; ++i) FUZZ_CHECK(cid.digest[i] == 0);
  if (cid.version == 0) {
    FUZZ_CHECK(cid.codec == 0x70 && cid.hash_code == 0x12 && cid.digest_size == 32);
  }
}

// Checks the subtree at node i and returns the index just behind it. A map's key
// list must hold exactly its own key nodes in strictly ascending order, which is
// also what proves that an accepted map has no duplicate keys.
inline uint64_t check_layout(const IpldValue& v, uint64_t i) {
  FUZZ_CHECK(i < v.nodes.size());
  const IpldNode& n = v.nodes[i];
  switch (n.kind()) {
    case IpldKind::String:
    case IpldKind::Bytes:
      FUZZ_CHECK(n.offset() <= v.text.size() && n.length() <= v.text.size() - n.offset());
      break;
    case IpldKind::Link:
      FUZZ_CHECK(n.cid_index() < v.cids.size());
      check_cid(v.cids[n.cid_index()]);
      break;
    case IpldKind::Bool: FUZZ_CHECK(n.bits() <= 1); break;
    case IpldKind::Integer: FUZZ_CHECK(n.length() <= 1); break;  // the extent holds only the sign
    default: break;
  }
  if (n.kind() != IpldKind::List && n.kind() != IpldKind::Map) return i + 1;
  if (n.kind() == IpldKind::Map) FUZZ_CHECK(n.key_block() < v.map_keys.size());
  const uint64_t count = v.count(i);
  std::vector<uint64_t> keys;
  uint64_t child = i + 1;
  for (uint64_t k = 0; k < count; ++k) {
    if (n.kind() == IpldKind::Map) {
      FUZZ_CHECK(child < v.nodes.size() && v.nodes[child].kind() == IpldKind::String);
      keys.push_back(child);
      child = check_layout(v, child);
    }
    child = check_layout(v, child);
  }
  FUZZ_CHECK(n.end() == child);
  if (n.kind() == IpldKind::Map) {
    const uint64_t block = n.key_block();
    FUZZ_CHECK(count < v.map_keys.size() - block);
    std::vector<uint64_t> listed(v.map_keys.begin() + block + 1, v.map_keys.begin() + block + 1 + count);
    for (size_t k = 1; k < listed.size(); ++k) FUZZ_CHECK(compare_keys(v, listed[k - 1], listed[k]) < 0);
    std::sort(listed.begin(), listed.end());
    FUZZ_CHECK(listed == keys);
  }
  return child;
}

inline void check_value(const IpldValue& v) {
  FUZZ_CHECK(!v.nodes.empty());
  FUZZ_CHECK(check_layout(v, 0) == v.nodes.size());
}

// A BufferedSource over `data` whose next refill boundary falls `boundary` bytes
// into the data (1..8192), so values cross the 8192-byte buffer edge at every offset
// the fuzzer picks. The padding in front is read away before the data starts.
struct ShiftedBuffer {
  std::vector<uint8_t> bytes;
  size_t pad;
  quarn::BufferedSource source;

  ShiftedBuffer(const uint8_t* data, size_t size, size_t boundary)
      : bytes(build(data, size, boundary)),
        pad(quarn::BufferedSource::kCapacity - boundary),
        source(bytes.data(), bytes.size()) {
    std::vector<uint8_t> skip(pad);
    FUZZ_CHECK(source.read_exact(skip.data(), pad));
  }
  // Bytes of the data handed out so far.
  uint64_t consumed() const { return source.position() - pad; }

  static std::vector<uint8_t> build(const uint8_t* data, size_t size, size_t boundary) {
    std::vector<uint8_t> out(quarn::BufferedSource::kCapacity - boundary, 0xff);
    out.insert(out.end(), data, data + size);
    return out;
  }
};

// The boundary offset encoded in a harness's first input byte.
inline size_t boundary_from(uint8_t control) { return 1 + control; }

}  // namespace fuzz
