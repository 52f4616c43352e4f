/*
 * Turns a failure into its report text, choosing by kind and reading only the fields that belong
 * to that kind. The offset is not part of the text, so a caller that reports the position takes it
 * from the error.
 */
#include "ipld/dag_cbor_error.hpp"

#include <cstdio>

namespace quarn {

std::string DagCborError::message() const {
  char buf[96];
  switch (kind) {
    case DagCborErrorKind::None: return "";
    case DagCborErrorKind::InputExhausted: return "failed to fill whole buffer";
    case DagCborErrorKind::TruncatedString: return "Unexpected end of file.";
    case DagCborErrorKind::BadInitialByte:
      // Only the fixed text and at most two hex digits go into buf; the label is joined on as a
      // string, so its length cannot overrun it.
      std::snprintf(buf, sizeof buf, "Unexpected cbor code `0x%x` when decoding `", byte);
      return buf + std::string(label) + "`.";
    case DagCborErrorKind::NonMinimalArgument: return "Number not minimally encoded.";
    case DagCborErrorKind::UnsupportedTag: return "Unknown cbor tag `" + std::to_string(number) + "`.";
    case DagCborErrorKind::TopLevelTag: return "non-42 tags are not supported";
    case DagCborErrorKind::DuplicateMapKey: return "Duplicate map key.";
    case DagCborErrorKind::InvalidUtf8:
      if (utf8_length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(number);
      // A length of 1 at number 3 gives "invalid utf-8 sequence of 1 bytes from index 3".
      return "invalid utf-8 sequence of " + std::to_string(utf8_length) + " bytes from index " +
             std::to_string(number);
    case DagCborErrorKind::BadLinkPrefix: return "Invalid Cid prefix: " + std::to_string(byte);
    case DagCborErrorKind::BadLinkLength:
      return "Length out of range when decoding " + std::string(label) + ".";
    case DagCborErrorKind::LinkCidError:
      return quarn::message(cid_error);  // the member hides the free function
    case DagCborErrorKind::NestingTooDeep:
      return "Maximum nesting depth of " + std::to_string(kMaxNestingDepth) + " exceeded.";
  }
  // Reached only if kind holds a value with no case above.
  return "";
}

}  // namespace quarn
