#include <gtest/gtest.h>

#include "bytes/varint.hpp"
#include "car/car_reader.hpp"
#include "cbor_writer.hpp"
#include "hex.hpp"

using namespace quarn;

namespace {

// A version-1 dag-cbor CID with an identity-hash digest of `tag`: short and
// distinct per tag.
std::string cid_bytes(const std::string& tag) {
  return std::string("\x01\x71\x00", 3) + static_cast<char>(tag.size()) + tag;
}

std::string section(const std::string& content) {
  std::string out;
  append_uvarint(out, content.size());
  return out + content;
}

std::string header(const std::vector<std::string>& roots, uint64_t version = 1) {
  std::vector<std::string> links;
  for (const std::string& r : roots) links.push_back(cbor::link(cid_bytes(r)));
  return section(cbor::map({{"roots", cbor::array(links)}, {"version", cbor::uint(version)}}));
}

std::string block(const std::string& tag, const std::string& data) { return section(cid_bytes(tag) + data); }

std::string open_error(const std::string& bytes, uint64_t* offset = nullptr) {
  CarFileReader reader;
  CarReadError e = open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader);
  if (offset) *offset = e.offset;
  return e.ok() ? "ok" : e.message();
}

// Every block's digest text, then "end" or the failure's text.
std::string blocks_of(const std::string& bytes) {
  CarFileReader reader;
  CarReadError e = open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader);
  if (!e.ok()) return "open: " + e.message();
  std::string out;
  CarBlock b;
  CarStep step;
  while ((step = next_car_block(reader, b, &e)) == CarStep::Block) {
    out += std::string(reinterpret_cast<const char*>(b.cid.digest), b.cid.digest_size) + "=" +
           to_hex(std::string(b.data.begin(), b.data.end())) + " ";
  }
  out += step == CarStep::End ? "end" : e.message();
  EXPECT_EQ(next_car_block(reader, b), CarStep::End);  // finished stays finished
  return out;
}

}  // namespace

TEST(CarReader, OpensAndKeepsRootsInOrder) {
  const std::string bytes = header({"a", "b", "a"});
  CarFileReader reader;
  ASSERT_TRUE(open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader).ok());
  ASSERT_EQ(reader.header.roots.size(), 3u);
  EXPECT_EQ(reader.header.roots[1].digest[0], 'b');
  EXPECT_TRUE(reader.header.roots[0] == reader.header.roots[2]);
  EXPECT_EQ(reader.header.version, 1u);
}

// Each failure with where it was found in the archive: the first byte of a bad
// section length, where the input ended, or the header's offending byte (the
// header section below starts at byte 1, behind its one-byte length).
TEST(CarReader, HeaderFailures) {
  const std::string roots = cbor::array({cbor::link(cid_bytes("r"))});  // 10 bytes
  const std::string P = "Failed to parse CAR file: ";
  struct Case {
    std::string bytes;
    std::string error;
    uint64_t at;
  };
  const Case cases[] = {
      {"", P + "failed to parse uvarint for header", 0},
      {"\x80", P + "failed to parse uvarint for header", 1},
      {std::string(1, '\0'), P + "failed to fill whole buffer", 1},
      {std::string("\x81\x00", 2), P + "decode error: encoding is not minimal", 0},
      {std::string(10, '\xff'), P + "decode error: input bytes exceed maximum", 0},
      {"\x81\x80\x80\x02", "ld read too large 4194305", 0},
      {"\x05\xa0", P + "early eof", 2},
      {section("\x80"), P + "Unexpected cbor code `0x80` when decoding `CAR header`.", 1},
      {section("\xff"), P + "Unexpected cbor code `0xff` when decoding `IPLD value`.", 1},
      {section("\xa3"), P + "Length out of range when decoding CAR header.", 1},
      {section(cbor::map({{"roots", roots}})), P + "Missing key `version` for decoding `CAR header`.", 1},
      {section(cbor::map({{"version", cbor::uint(1)}, {"x", "\x80"}})),
       P + "Missing key `roots` for decoding `CAR header`.", 1},
      // a2, "roots", its 10 bytes, "x", then the value at byte 1 + 19
      {section(cbor::map({{"roots", roots}, {"x", "\xa0"}})),
       P + "Unexpected cbor code `0xa0` when decoding `empty array`.", 20},
      // a2, "roots", its 10 bytes, "version", then the value at byte 1 + 25
      {section(cbor::map({{"roots", roots}, {"version", "\x18\x01"}})), P + "Number not minimally encoded.",
       26},
      {section(cbor::map({{"roots", roots}, {"version", "\x21"}})),
       P + "Unexpected cbor code `0x21` when decoding `unsigned integer`.", 26},
      {section(cbor::map({{"roots", "\xa0"}, {"version", "\x01"}})),
       P + "Unexpected cbor code `0xa0` when decoding `root list`.", 8},
      {section(cbor::map({{"roots", "\x81\x01"}, {"version", "\x01"}})),
       P + "Unexpected cbor code `0x1` when decoding `CID`.", 9},
      {section(cbor::map({{"roots", "\x81\xd8\x2b\x40"}, {"version", "\x01"}})), P + "Unknown cbor tag `43`.",
       9},
      {section(std::string("\xa1\x01", 2)), P + "Unexpected cbor code `0x1` when decoding `map key`.", 2},
      // the link's byte string ends right behind the version byte 0x01, at byte 1 + 13
      {section(cbor::map({{"roots", "\x81" + cbor::head(6, 42) + cbor::bytes(std::string("\0\x01", 2))},
                          {"version", "\x01"}})),
       P + "unexpected end of file", 14},
      // a root link cut short by the end of the header section
      {section("\xa1\x65roots\x81" + cbor::head(6, 42) + "\x58\x30" + std::string("\0\x01\x55\0\0", 5)),
       P + "Unexpected end of file.", 18},
      {header({}, 2), P + "empty CAR file", 8},
      {header({"r"}, 2), "Invalid CAR file: Only CAR file version 1 is supported", 26},
  };
  for (const Case& c : cases) {
    uint64_t at = 0;
    EXPECT_EQ(open_error(c.bytes, &at), c.error) << to_hex(c.bytes);
    EXPECT_EQ(at, c.at) << to_hex(c.bytes);
  }
}

// Failures of the block stage, counted in the archive like those of the header.
TEST(CarReader, BlockFailurePositions) {
  const std::string h = header({"a"}) + block("a", "x");
  struct Case {
    std::string after;
    std::string error;
    uint64_t at;
  };
  const Case cases[] = {
      {std::string(1, '\0'), "Failed to parse CAR file: unexpected end of file", 1},  // no CID at all
      {section(std::string("\x01\x81\x00", 3)),
       "Failed to parse CAR file: Failed to decode unsigned varint format", 2},
      {section("\x02\x71"), "Failed to parse CAR file: Unrecognized CID version", 1},
      {section(std::string("\x01\x71\x00\x41", 4)), "Failed to parse CAR file: Failed to parse multihash", 4},
      {"\x09\x01\x71", "Failed to parse CAR file: early eof", 3},
      {std::string("\x81\x00", 2), "Failed to parse CAR file: decode error: encoding is not minimal", 0},
      {"\x81\x80\x80\x02", "ld read too large 4194305", 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = h + c.after;
    CarFileReader reader;
    ASSERT_TRUE(open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader).ok());
    CarBlock b;
    CarReadError e;
    ASSERT_EQ(next_car_block(reader, b, &e), CarStep::Block);
    ASSERT_EQ(next_car_block(reader, b, &e), CarStep::Failed) << to_hex(c.after);
    EXPECT_EQ(e.message(), c.error) << to_hex(c.after);
    EXPECT_EQ(e.offset, h.size() + c.at) << to_hex(c.after);
  }
}

TEST(CarReader, HeaderKeysInEitherOrderAndSectionSizeLimit) {
  const std::string roots = cbor::array({cbor::link(cid_bytes("r"))});
  EXPECT_EQ(open_error(section(cbor::map({{"version", "\x01"}, {"roots", roots}}))), "ok");
  // A header section of exactly the largest length: the map, then padding that is
  // not looked at.
  std::string content = cbor::map({{"roots", roots}, {"version", "\x01"}});
  content.resize(kMaxCarSectionLength, '\0');
  EXPECT_EQ(open_error(section(content)), "ok");
}

TEST(CarReader, BlocksInFileOrderUntilEndOrFirstFailure) {
  const std::string h = header({"a"});
  EXPECT_EQ(blocks_of(h), "end");
  EXPECT_EQ(blocks_of(h + block("a", "01") + block("b", "") + block("a", "02")), "a=3031 b= a=3032 end");
  EXPECT_EQ(blocks_of(h + block("a", "x") + "\x80"), "a=78 end");
  EXPECT_EQ(blocks_of(h + block("a", "x") + std::string(1, '\0') + block("b", "y")),
            "a=78 Failed to parse CAR file: unexpected end of file");
  EXPECT_EQ(blocks_of(h + block("a", "x") + "\x09\x01\x71"), "a=78 Failed to parse CAR file: early eof");
  EXPECT_EQ(blocks_of(h + "\x81\x80\x80\x02"), "ld read too large 4194305");
}

// A section whose content the input cuts short: Cut, with the declared length,
// and the reader's early eof; decode_car's reader treats it as a failure.
TEST(CarReader, SectionCutShortGivesItsLength) {
  const std::string input = from_hex("8001") + std::string(100, 'x');
  CarFileReader reader;
  reader.input = reinterpret_cast<const uint8_t*>(input.data());
  reader.size = input.size();
  const uint8_t* content = nullptr;
  size_t length = 0;
  CarReadError error;
  EXPECT_EQ(read_car_section(reader, content, length, error), CarSection::Cut);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(error.message(), "Failed to parse CAR file: early eof");
}
