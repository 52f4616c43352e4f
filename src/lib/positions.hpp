// Where in the input a failure was found: the last line of its fault report and
// the offset of its R condition.
//
// Positions are offsets counted from 0, as bytes_consumed counts: the offset of a
// byte is the number of bytes in front of it. Raw input (decode_dag_cbor,
// decode_dag_cbor_multi, decode_car) is counted in bytes of `data`; CID text in
// characters of `cid_str`. What each failure points at is set out beside the
// readers' error types: DagCborError (ipld/dag_cbor_error.hpp), CarReadError
// (car/car_reader.hpp) and parse_cid_text (cid/cid_text.hpp). A text that R
// cannot hold (see find_refused_text) points at its first NUL.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/frame.hpp"
#include "ipld/reader.hpp"
#include "ipld/value.hpp"

namespace quarn {

inline InputPosition byte_position(uint64_t offset) { return {InputPosition::Unit::Byte, offset}; }

// `offset` is a byte offset in the text; characters are counted as UTF-8 has
// them, every byte but a continuation byte (0x80 to 0xbf) starting one.
inline InputPosition text_position(const char* text, size_t offset) {
  uint64_t characters = 0;
  for (size_t i = 0; i < offset; ++i) characters += (static_cast<uint8_t>(text[i]) & 0xc0) != 0x80;
  return {InputPosition::Unit::Character, characters};
}

// The first text of the value rooted at node `root` that R refuses to hold (a
// NUL inside, or more than INT32_MAX bytes), in the order the conversion checks
// texts (node order), so it is the one the conversion faulted on. `from_head` is
// where the offending byte lies counted from the text's initial byte: its first
// NUL, or the initial byte itself for a text too long. Only run after a fault.
inline bool find_refused_text(const IpldValue& value, uint64_t root, uint64_t& node, uint64_t& from_head) {
  const uint64_t end = value.subtree_end(root);
  for (uint64_t i = root; i < end; ++i) {
    if (value.nodes[i].kind() != IpldKind::String) continue;
    const uint64_t length = value.length(i);
    if (length > static_cast<uint64_t>(INT32_MAX)) {
      node = i;
      from_head = 0;
      return true;
    }
    const void* nul = length == 0 ? nullptr : std::memchr(value.content(i), 0, static_cast<size_t>(length));
    if (nul != nullptr) {
      node = i;
      from_head = head_size(length) + static_cast<uint64_t>(static_cast<const char*>(nul) - value.content(i));
      return true;
    }
  }
  return false;
}

// The input position of that offending byte: the value, which begins at the
// source's position and was read at `depth` (`top` for a top-level value), is
// read again to find where the text's node begins.
template <class Source>
bool refused_text_position(Source& source, const IpldValue& value, uint64_t root, uint32_t depth, bool top,
                           uint64_t& at) {
  uint64_t node, from_head;
  if (!find_refused_text(value, root, node, from_head)) return false;
  at = locate_node(source, node - root, depth, top) + from_head;
  return true;
}

}  // namespace quarn
