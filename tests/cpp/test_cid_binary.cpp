#include <gtest/gtest.h>

#include "cid/byte_source.hpp"
#include "cid/cid.hpp"
#include "hex.hpp"

using namespace quarn;

namespace {

CidError read_hex(const std::string& h, Cid& cid, size_t* left = nullptr) {
  std::string bytes = from_hex(h);
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  CidError e = read_cid(src, cid);
  if (left) *left = src.remaining();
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

TEST(ReadCid, FailureKinds) {
  struct Case { const char* hex; CidError error; const char* text; };
  const Case cases[] = {
      {"", CidError::InputEnded, "unexpected end of file"},
      {"01", CidError::InputEnded, "unexpected end of file"},
      {"8100", CidError::VarintMalformed, "Failed to decode unsigned varint format"},
      {"ffffffffffffffffffff", CidError::VarintMalformed, "Failed to decode unsigned varint format"},
      {"0070", CidError::ExplicitVersionZero, "CIDv0 cannot be specified in CIDv1 format"},
      {"0271", CidError::VersionUnrecognised, "Unrecognized CID version"},
      {"1221", CidError::VersionUnrecognised, "Unrecognized CID version"},
      {"0171124100", CidError::MultihashUnreadable, "Failed to parse multihash"},
      {"01711220", CidError::MultihashUnreadable, "Failed to parse multihash"},
      {"017112", CidError::MultihashUnreadable, "Failed to parse multihash"},
  };
  for (const Case& c : cases) {
    Cid cid;
    EXPECT_EQ(read_hex(c.hex, cid), c.error) << c.hex;
    EXPECT_STREQ(cid_error_text(c.error), c.text) << c.hex;
  }
  Cid cid;
  EXPECT_EQ(read_hex("1220" + kZeros32.substr(2), cid), CidError::InputEndedInDigest);
  EXPECT_STREQ(cid_error_text(CidError::InputEndedInDigest), "failed to fill whole buffer");
}

TEST(ReadCid, DigestSizeBounds) {
  Cid cid;
  EXPECT_EQ(read_hex("01551200", cid), CidError::None);
  EXPECT_EQ(cid.digest_size, 0);
  EXPECT_EQ(read_hex("01551240" + std::string(128, 'a'), cid), CidError::None);
  EXPECT_EQ(cid.digest_size, 64);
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
  ASSERT_EQ(read_hex("01ffffffffffffffffff01808080808080808080" "0100", cid), CidError::None);
  EXPECT_EQ(cid.codec, UINT64_MAX);
  EXPECT_EQ(cid.hash_code, uint64_t(1) << 63);
  EXPECT_EQ(cid_to_bytes(cid), from_hex("01ffffffffffffffffff01808080808080808080" "0100"));
}
