// Test helper: the DAG-PB bytes of a node's data model, held in an IpldValue as
// the DAG-PB reader gives it or as a DAG-CBOR document writes it (an optional
// field absent or null alike). Fields come in the one order the reader accepts,
// every varint in its shortest form. The model is trusted to have the node's
// shape: a map with a Links list of maps holding a link under Hash.
#pragma once

#include <cstdint>
#include <string>

#include "bytes/varint.hpp"
#include "cid/cid.hpp"
#include "ipld/value.hpp"

namespace dag_pb_writer {

// The value node under `key` in the map at node `map`, or UINT64_MAX when the
// key is absent or its value is null.
inline uint64_t entry(const quarn::IpldValue& v, uint64_t map, const std::string& key) {
  for (uint64_t k = 0; k < v.count(map); ++k) {
    const uint64_t key_node = v.map_key(map, k);
    if (std::string(v.content(key_node), static_cast<size_t>(v.length(key_node))) != key) continue;
    return v.nodes[key_node + 1].kind() == quarn::IpldKind::Null ? UINT64_MAX : key_node + 1;
  }
  return UINT64_MAX;
}

inline void field(std::string& out, uint64_t number, const std::string& content) {
  quarn::append_uvarint(out, number << 3 | 2);
  quarn::append_uvarint(out, content.size());
  out += content;
}

inline std::string content(const quarn::IpldValue& v, uint64_t node) {
  return std::string(v.content(node), static_cast<size_t>(v.length(node)));
}

inline std::string encode(const quarn::IpldValue& v, uint64_t root = 0) {
  std::string out;
  const uint64_t links = entry(v, root, "Links");
  if (links != UINT64_MAX) {
    uint64_t item = links + 1;
    for (uint64_t i = 0; i < v.count(links); ++i, item = v.subtree_end(item)) {
      std::string link;
      const uint64_t hash = entry(v, item, "Hash");
      if (hash != UINT64_MAX) field(link, 1, quarn::cid_to_bytes(v.cids[v.nodes[hash].cid_index()]));
      const uint64_t name = entry(v, item, "Name");
      if (name != UINT64_MAX) field(link, 2, content(v, name));
      const uint64_t tsize = entry(v, item, "Tsize");
      if (tsize != UINT64_MAX) {
        quarn::append_uvarint(link, 3 << 3);
        quarn::append_uvarint(link, v.nodes[tsize].bits());
      }
      field(out, 2, link);
    }
  }
  const uint64_t data = entry(v, root, "Data");
  if (data != UINT64_MAX) field(out, 1, content(v, data));
  return out;
}

}  // namespace dag_pb_writer
