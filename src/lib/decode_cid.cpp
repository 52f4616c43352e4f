// decode_cid: a CID text to its components.
#include "cid/cid_text.hpp"
#include "host/values.hpp"
#include "lib/bodies.hpp"
#include "lib/positions.hpp"

namespace quarn {

namespace {

// Codes are 64-bit; R gets their low 32 bits read as a signed integer.
int32_t low_32_bits(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

}  // namespace

// Parses the text into a Cid, then builds the nested R list from the inside out: the hash parts
// first, then the list that holds them.
BodyResult decode_cid(TextView cid_str) {
  Cid cid;
  // Keeps this value when the parser reports no place, which selects the error without a position
  // below.
  size_t failed_at = kNoTextPosition;
  CidError error = parse_cid_text(cid_str.data, cid_str.size, cid, &failed_at);
  if (error != CidError::None) {
    std::string text = std::string("Failed to decode CID: ") + message(error);
    if (failed_at == kNoTextPosition) return QUARN_BODY_ERROR(std::move(text));
    // The parser counts bytes but R users count characters: after a two-byte letter and an ASCII
    // one, offset 3 becomes position 2.
    return QUARN_BODY_ERROR_AT(std::move(text), text_position(cid_str.data, failed_at));
  }
  RHandle hash[] = {make_integer(low_32_bits(cid.hash_code)), make_integer(cid.digest_size),
                    make_raw(cid.digest, cid.digest_size)};
  const std::string_view hash_names[] = {"code", "size", "digest"};
  RHandle outer[] = {make_integer(cid.version), make_integer(low_32_bits(cid.codec)),
                     make_named_list(hash, hash_names, 3)};
  const std::string_view outer_names[] = {"version", "codec", "hash"};
  return make_named_list(outer, outer_names, 3);
}

}  // namespace quarn
