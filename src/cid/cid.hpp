// Content identifiers: the record, its binary reader and its one text form.
#pragma once

#include <cstdint>
#include <string>

#include "bytes/varint.hpp"

namespace quarn {

struct Cid {
  uint8_t version = 0;      // 0 or 1
  uint8_t digest_size = 0;  // 0..64
  uint64_t codec = 0;
  uint64_t hash_code = 0;
  uint8_t digest[64] = {};  // bytes past digest_size stay zero
};

enum class CidError : uint8_t {
  None = 0,
  CidTextTooShort,
  MultihashUnreadable,
  VersionUnrecognised,
  VarintMalformed,
  InputEnded,          // the bytes end inside the version or codec varint
  InputEndedInDigest,  // InputEnded, where a version-0 digest is cut short
  ExplicitVersionZero,
};

// The fixed text a failure is reported with; empty for None.
const char* message(CidError error);

constexpr uint64_t kDagPbCodec = 0x70;
constexpr uint64_t kSha256Code = 0x12;

// Reads one binary CID and stops right behind its digest. On failure `failed_at`
// is the source position where the CID went wrong: the first byte of the varint
// that is malformed, of the version varint when the version is not allowed, of
// the digest-size varint when the size is above 64; or the position where the
// bytes ended, when they end too soon.
template <class Source>
CidError read_cid(Source& src, Cid& out, uint64_t& failed_at) {
  const uint64_t start = src.position();
  uint64_t version = 0, codec = 0;
  unsigned length = 0;  // of a malformed varint
  VarintError e = read_uvarint(src, version, &length);
  if (e != VarintError::None) {
    failed_at = e == VarintError::Ended ? src.position() : start;
    return e == VarintError::Ended ? CidError::InputEnded : CidError::VarintMalformed;
  }
  e = read_uvarint(src, codec, &length);
  if (e != VarintError::None) {
    failed_at = src.position() - (e == VarintError::Ended ? 0 : length);
    return e == VarintError::Ended ? CidError::InputEnded : CidError::VarintMalformed;
  }

  out = Cid();
  if (version == kSha256Code && codec == 0x20) {  // a bare sha2-256 multihash
    if (!src.read_exact(out.digest, 32)) {
      failed_at = src.position();
      return CidError::InputEndedInDigest;
    }
    out.version = 0;
    out.codec = kDagPbCodec;
    out.hash_code = kSha256Code;
    out.digest_size = 32;
    return CidError::None;
  }
  if (version == 0 || version > 1) {
    failed_at = start;
    return version == 0 ? CidError::ExplicitVersionZero : CidError::VersionUnrecognised;
  }

  uint64_t hash_code = 0, size = 0;
  e = read_uvarint(src, hash_code, &length);
  const uint64_t size_at = src.position();
  if (e == VarintError::None) e = read_uvarint(src, size, &length);
  if (e != VarintError::None) {
    failed_at = src.position() - (e == VarintError::Ended ? 0 : length);
    return CidError::MultihashUnreadable;
  }
  if (size > 64) {
    failed_at = size_at;
    return CidError::MultihashUnreadable;
  }
  if (!src.read_exact(out.digest, static_cast<size_t>(size))) {
    failed_at = src.position();
    return CidError::MultihashUnreadable;
  }
  out.version = 1;
  out.codec = codec;
  out.hash_code = hash_code;
  out.digest_size = static_cast<uint8_t>(size);
  return CidError::None;
}

template <class Source>
CidError read_cid(Source& src, Cid& out) {
  uint64_t failed_at;
  return read_cid(src, out, failed_at);
}

// Version 0: 46 characters of base58btc. Version 1: "b" + base32 of the binary form.
std::string cid_to_text(const Cid& cid);
// The same text appended to `out`, with no allocation of its own for version 1.
void append_cid_text(const Cid& cid, std::string& out);

// The minimal binary form of a version-1 CID (version 0: the 34-byte multihash).
std::string cid_to_bytes(const Cid& cid);

bool operator==(const Cid& a, const Cid& b);

}  // namespace quarn
