// The DAG-PB reader (codec 0x70, the nodes of UnixFS): the protobuf bytes of one
// node in, its IPLD data model out as an IpldValue, or a DagPbError.
//
// A node is the protobuf message
//   PBNode { repeated PBLink Links = 2; optional bytes Data = 1; }
//   PBLink { optional bytes Hash = 1; optional string Name = 2; optional uint64 Tsize = 3; }
// and comes back as the map
//   {Data: bytes or null, Links: [{Hash: link, Name: string or null, Tsize: integer or null}, ...]}
// with every key present and null for an absent optional field (a present but
// empty Data or Name is an empty byte string or text, not null).
//
// Only the one encoding of each node is accepted, so that decoding and encoding
// again gives back the same bytes: no field numbers or wire types but those
// above; the Links fields all before the Data field, which comes at most once;
// within a link Hash, Name and Tsize in that order, each at most once, Hash
// always there and holding exactly one binary CID; Name UTF-8; every varint (the
// field tags, lengths and Tsize) in its shortest form and within 64 bits. No
// length is trusted before it has been checked against the bytes left, so the
// memory a decode takes is bounded by the input's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cid/cid.hpp"
#include "ipld/value.hpp"

namespace quarn {

enum class DagPbErrorKind : uint8_t {
  None = 0,
  UnexpectedEnd,       // the node's bytes end inside a varint or a field's content
  LinkTruncated,       // a link's bytes end inside one of its varints or fields
  BadVarint,           // a varint longer than its value needs, or above 2^64 - 1
  UnknownField,        // a field number the message does not have
  WrongWireType,       // a known field with another wire type than its own
  FieldsOutOfOrder,    // Links after Data; in a link, Hash, Name, Tsize not in this order
  DuplicateData,       // a second Data field
  DuplicateLinkField,  // a link's Hash, Name or Tsize a second time
  LinkWithoutHash,     // a link with no Hash field
  BadLinkHash,         // a link's Hash is not a binary CID (cid_error says why)
  HashTrailingBytes,   // bytes after the CID in a link's Hash
  InvalidUtf8Name,     // a link's Name that is not UTF-8
};

// Where a failure was found, `offset`, counted in bytes from the node's start:
//   UnexpectedEnd       the end of the node's bytes (the input's size)
//   LinkTruncated       the end of the link's bytes
//   BadVarint           the varint's first byte
//   UnknownField, WrongWireType, FieldsOutOfOrder, DuplicateData, DuplicateLinkField
//                       the first byte of the field's tag
//   LinkWithoutHash     the first byte of the Links field's tag
//   BadLinkHash         as read_cid says: the first byte of the varint at fault, or
//                       where the Hash's bytes ended
//   HashTrailingBytes   the first byte behind the CID
//   InvalidUtf8Name     the first byte of the bad or unfinished sequence
struct DagPbError {
  DagPbErrorKind kind = DagPbErrorKind::None;
  CidError cid_error = CidError::None;  // BadLinkHash
  uint64_t offset = 0;

  bool ok() const { return kind == DagPbErrorKind::None; }
  // "DAG-PB: " and a fixed text per kind; BadLinkHash adds the CID failure's text.
  std::string message() const;
};

// The fixed text of a kind, without the CID failure that BadLinkHash adds.
const char* dag_pb_error_text(DagPbErrorKind kind);

// Decodes the whole of data[0, size) as one node. `out` is cleared first (its
// buffers are kept for reuse); after a failure it holds a partial value that the
// caller only clears. The empty input is the empty node {Data: null, Links: []}.
DagPbError read_dag_pb(const uint8_t* data, size_t size, IpldValue& out);

}  // namespace quarn
