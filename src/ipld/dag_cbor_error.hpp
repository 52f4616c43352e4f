// The DAG-CBOR reader's failures: what went wrong, where, and the fixed text
// each kind is reported with.
#pragma once

#include <cstdint>
#include <string>

#include "cid/cid.hpp"

namespace quarn {

// Values nest at most this many levels deep. The top-level value is at level 1,
// and the items of a list, and the keys and values of a map, are one level below
// the list or map; nothing is below a link, a string or any other scalar. So a
// list or map at level 1024 must be empty, and a value at level 1025 of any kind
// fails with NestingTooDeep before it is read. The reader recurses once per level,
// so the limit keeps hostile input (megabytes of one-item array headers) from
// exhausting the native stack.
constexpr uint32_t kMaxNestingDepth = 1024;

// What was being decoded, as named in failure texts.
inline constexpr char kValueLabel[] = "IPLD value";
inline constexpr char kTextKeyLabel[] = "map key";
inline constexpr char kCidLabel[] = "CID";

enum class DagCborErrorKind : uint8_t {
  None = 0,
  InputExhausted,      // no byte where an initial byte, argument, float or link prefix is due
  TruncatedString,     // fewer content bytes than the declared length
  BadInitialByte,      // a byte the format never allows here
  NonMinimalArgument,  // an argument not in its shortest form
  UnsupportedTag,      // a tag other than 42 below the top level
  TopLevelTag,         // a tag other than 42 as the whole value
  DuplicateMapKey,
  InvalidUtf8,
  BadLinkPrefix,   // a link's byte string not starting with 0x00
  BadLinkLength,   // a link's byte string empty or longer than its CID
  LinkCidError,    // the CID inside a link is unreadable
  NestingTooDeep,  // a value deeper than kMaxNestingDepth levels
};

// Where a failure was found, `offset`: a position of the byte source the value
// was read from (bytes from the source's start), so the caller only adds where
// that source begins in its input. It is the position of the byte that cannot
// stand, or of where the input ran out:
//   InputExhausted      where the input ended
//   TruncatedString     where the input ended (also a link's byte string cut short)
//   BadInitialByte      the byte itself (an initial byte, a key's, a link's content)
//   NonMinimalArgument  the initial byte whose argument is longer than it needs be
//   UnsupportedTag,
//   TopLevelTag         the tag's initial byte
//   DuplicateMapKey     the initial byte of the first key, in input order, that
//                       repeats an earlier key of its map
//   InvalidUtf8         the first byte of the bad or unfinished sequence
//   BadLinkPrefix       the prefix byte
//   BadLinkLength       an empty byte string: its initial byte; one longer than its
//                       CID: the first byte behind the CID
//   LinkCidError        as read_cid says: the first byte of the varint at fault (the
//                       version's for a version not allowed, the digest size's for
//                       one above 64), or where the bytes ended
//   NestingTooDeep      the first byte of the value that would lie at level 1025
// Positions are taken from the source when something fails; reading pays for no
// more than the position where each value begins, kept for duplicate keys.
struct DagCborError {
  DagCborErrorKind kind = DagCborErrorKind::None;
  uint8_t byte = 0;                     // BadInitialByte: the initial byte. BadLinkPrefix: the prefix.
  uint8_t utf8_length = 0;              // InvalidUtf8: bad sequence length; 0 when the text ended inside one
  CidError cid_error = CidError::None;  // LinkCidError
  const char* label = nullptr;          // BadInitialByte, BadLinkLength
  // UnsupportedTag: the tag number. InvalidUtf8: index of the bad sequence in its
  // text. DuplicateMapKey: the repeating key's node, counted from the value's root.
  uint64_t number = 0;
  uint64_t offset = 0;  // where the failure was found, see above

  bool ok() const { return kind == DagCborErrorKind::None; }
  std::string message() const;
};

inline DagCborError dag_cbor_error(DagCborErrorKind kind, uint64_t offset = 0) {
  DagCborError e;
  e.kind = kind;
  e.offset = offset;
  return e;
}

inline DagCborError bad_initial_byte(uint8_t code, const char* label, uint64_t offset = 0) {
  DagCborError e = dag_cbor_error(DagCborErrorKind::BadInitialByte, offset);
  e.byte = code;
  e.label = label;
  return e;
}

inline DagCborError unsupported_tag(uint64_t number, uint64_t offset = 0) {
  DagCborError e = dag_cbor_error(DagCborErrorKind::UnsupportedTag, offset);
  e.number = number;
  return e;
}

}  // namespace quarn
