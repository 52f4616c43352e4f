/*
 * Checks how a binary CID given as hex is read, and how the result is written back as text and as
 * bytes. The tests go through one helper, which turns the hex into bytes, reads a CID from memory
 * and hands back the error, the count of unread bytes and the failure position. The failure table
 * pins the offset as well as the error, so a change in the order of the reader's checks shows up
 * here.
 */
#include <gtest/gtest.h>

#include "bytes/byte_source.hpp"
#include "cid/cid.hpp"
#include "hex.hpp"

using namespace quarn;

namespace {

// Both pointers are optional and are written on success as well as on failure. The source points
// into the local string, so what a caller needs is copied out before the return.
CidError read_hex(const std::string& h, Cid& cid, size_t* left = nullptr, uint64_t* failed_at = nullptr) {
  std::string bytes = from_hex(h);
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint64_t at = 0;
  CidError e = read_cid(src, cid, at);
  if (left) *left = src.remaining();
  if (failed_at) *failed_at = at;
  return e;
}

const std::string kZeros32(64, '0');

}  // namespace

TEST(ReadCid, VersionZeroPairFromBytesAlone) {
  Cid cid;
  size_t left = 0;
  ASSERT_EQ(read_hex("1220" + kZeros32 + "ff", cid, &left), CidError::None);
  EXPECT_EQ(cid.version, 0);
  EXPECT_EQ(cid.codec, 0x70u);
  EXPECT_EQ(cid.hash_code, 0x12u);
  EXPECT_EQ(cid.digest_size, 32);
  EXPECT_EQ(left, 1u);  // nothing after the digest is read
  EXPECT_EQ(cid_to_text(cid), "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51");
}

// Each failure with where it was found: the first byte of the varint at fault,
// or where the bytes ended.
TEST(ReadCid, FailureKinds) {
  struct Case {
    const char* hex;
    CidError error;
    const char* text;
    uint64_t at;
  };
  // In 01 71 12 41 00 the digest size 0x41 is 65 and stands at offset 3. In 01 71 80 01 the
  // two-byte hash code is whole, so the failure lies at 4, where the size is missing.
  const Case cases[] = {
      {"", CidError::InputEnded, "unexpected end of file", 0},
      {"01", CidError::InputEnded, "unexpected end of file", 1},
      {"0181", CidError::InputEnded, "unexpected end of file", 2},
      {"8100", CidError::VarintMalformed, "Failed to decode unsigned varint format", 0},
      {"018100", CidError::VarintMalformed, "Failed to decode unsigned varint format", 1},
      {"ffffffffffffffffffff", CidError::VarintMalformed, "Failed to decode unsigned varint format", 0},
      {"0070", CidError::ExplicitVersionZero, "CIDv0 cannot be specified in CIDv1 format", 0},
      {"0271", CidError::VersionUnrecognised, "Unrecognized CID version", 0},
      {"1221", CidError::VersionUnrecognised, "Unrecognized CID version", 0},
      {"0171124100", CidError::MultihashUnreadable, "Failed to parse multihash", 3},
      {"01718001", CidError::MultihashUnreadable, "Failed to parse multihash", 4},
      {"0171128000", CidError::MultihashUnreadable, "Failed to parse multihash", 3},
      {"01711220", CidError::MultihashUnreadable, "Failed to parse multihash", 4},
      {"017112", CidError::MultihashUnreadable, "Failed to parse multihash", 3},
  };
  for (const Case& c : cases) {
    Cid cid;
    uint64_t at = 99;
    EXPECT_EQ(read_hex(c.hex, cid, nullptr, &at), c.error) << c.hex;
    EXPECT_STREQ(message(c.error), c.text) << c.hex;
    EXPECT_EQ(at, c.at) << c.hex;
  }
  Cid cid;
  uint64_t at = 0;
  EXPECT_EQ(read_hex("1220" + kZeros32.substr(2), cid, nullptr, &at), CidError::InputEndedInDigest);
  EXPECT_STREQ(message(CidError::InputEndedInDigest), "failed to fill whole buffer");
  EXPECT_EQ(at, 33u);
}

TEST(ReadCid, DigestSizeBounds) {
  Cid cid;
  EXPECT_EQ(read_hex("01551200", cid), CidError::None);
  EXPECT_EQ(cid.digest_size, 0);
  EXPECT_EQ(read_hex("01551240" + std::string(128, 'a'), cid), CidError::None);
  EXPECT_EQ(cid.digest_size, 64);
  // All 65 digest bytes are present, so this failure comes from the size and not from missing
  // input.
  EXPECT_EQ(read_hex("01551241" + std::string(130, 'a'), cid), CidError::MultihashUnreadable);
}

TEST(CidText, VersionOneForms) {
  Cid cid;
  ASSERT_EQ(read_hex("01711220" + kZeros32, cid), CidError::None);
  EXPECT_EQ(cid_to_text(cid), "bafyrei" + std::string(52, 'a'));
  ASSERT_EQ(read_hex("01550000", cid), CidError::None);
  EXPECT_EQ(cid_to_text(cid), "bafkqaaa");
}

TEST(CidText, TenByteVarintsWrittenInFull) {
  Cid cid;
  // codec 2^64-1, hash code 2^63
  ASSERT_EQ(read_hex("01ffffffffffffffffff01808080808080808080"
                     "0100",
                     cid),
            CidError::None);
  // Nine varint bytes carry 63 bits and the tenth carries the last: ff nine times and 01 is
  // 2^64-1, 80 nine times and 01 is 2^63.
  EXPECT_EQ(cid.codec, UINT64_MAX);
  EXPECT_EQ(cid.hash_code, uint64_t(1) << 63);
  EXPECT_EQ(cid_to_bytes(cid), from_hex("01ffffffffffffffffff01808080808080808080"
                                        "0100"));
}
