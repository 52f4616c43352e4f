#include <gtest/gtest.h>

#include "car/car_reader.hpp"
#include "cbor_writer.hpp"
#include "cid/varint.hpp"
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

std::string block(const std::string& tag, const std::string& data) {
  return section(cid_bytes(tag) + data);
}

std::string open_error(const std::string& bytes) {
  CarFileReader reader;
  CarReadError e = open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader);
  return e.ok() ? "ok" : e.display();
}

// Every block's digest text, then "end" or the failure's text.
std::string blocks_of(const std::string& bytes) {
  CarFileReader reader;
  CarReadError e = open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader);
  if (!e.ok()) return "open: " + e.display();
  std::string out;
  CarBlock b;
  CarStep step;
  while ((step = next_car_block(reader, b, &e)) == CarStep::Block) {
    out += std::string(reinterpret_cast<const char*>(b.cid.digest), b.cid.digest_size) + "=" +
           to_hex(std::string(b.data.begin(), b.data.end())) + " ";
  }
  out += step == CarStep::End ? "end" : e.display();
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

TEST(CarReader, HeaderFailures) {
  const std::string roots = cbor::array({cbor::link(cid_bytes("r"))});
  const std::string P = "Failed to parse CAR file: ";
  struct Case { std::string bytes; std::string error; };
  const Case cases[] = {
      {"", P + "failed to parse uvarint for header"},
      {"\x80", P + "failed to parse uvarint for header"},
      {std::string(1, '\0'), P + "failed to fill whole buffer"},
      {std::string("\x81\x00", 2), P + "decode error: encoding is not minimal"},
      {std::string(10, '\xff'), P + "decode error: input bytes exceed maximum"},
      {"\x81\x80\x80\x02", "ld read too large 4194305"},
      {"\x05\xa0", P + "early eof"},
      {section("\x80"), P + "Unexpected cbor code `0x80` when decoding `CAR header`."},
      {section("\xff"), P + "Unexpected cbor code `0xff` when decoding `IPLD value`."},
      {section("\xa3"), P + "Length out of range when decoding CAR header."},
      {section(cbor::map({{"roots", roots}})), P + "Missing key `version` for decoding `CAR header`."},
      {section(cbor::map({{"version", cbor::uint(1)}, {"x", "\x80"}})),
       P + "Missing key `roots` for decoding `CAR header`."},
      {section(cbor::map({{"roots", roots}, {"x", "\xa0"}})),
       P + "Unexpected cbor code `0xa0` when decoding `empty array`."},
      {section(cbor::map({{"roots", roots}, {"version", "\x18\x01"}})), P + "Number not minimally encoded."},
      {section(cbor::map({{"roots", roots}, {"version", "\x21"}})),
       P + "Unexpected cbor code `0x21` when decoding `unsigned integer`."},
      {section(cbor::map({{"roots", "\xa0"}, {"version", "\x01"}})),
       P + "Unexpected cbor code `0xa0` when decoding `root list`."},
      {section(cbor::map({{"roots", "\x81\x01"}, {"version", "\x01"}})),
       P + "Unexpected cbor code `0x1` when decoding `CID`."},
      {section(cbor::map({{"roots", "\x81\xd8\x2b\x40"}, {"version", "\x01"}})),
       P + "Unknown cbor tag `43`."},
      {section(std::string("\xa1\x01", 2)), P + "Unexpected cbor code `0x1` when decoding `map key`."},
      {section(cbor::map({{"roots", "\x81" + cbor::head(6, 42) + cbor::bytes(std::string("\0\x01", 2))},
                          {"version", "\x01"}})),
       P + "unexpected end of file"},
      {header({}, 2), P + "empty CAR file"},
      {header({"r"}, 2), "Invalid CAR file: Only CAR file version 1 is supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), c.error) << to_hex(c.bytes);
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
  EXPECT_EQ(blocks_of(h + block("a", "01") + block("b", "") + block("a", "02")),
            "a=3031 b= a=3032 end");
  EXPECT_EQ(blocks_of(h + block("a", "x") + "\x80"), "a=78 end");
  EXPECT_EQ(blocks_of(h + block("a", "x") + std::string(1, '\0') + block("b", "y")),
            "a=78 Failed to parse CAR file: unexpected end of file");
  EXPECT_EQ(blocks_of(h + block("a", "x") + "\x09\x01\x71"), "a=78 Failed to parse CAR file: early eof");
  EXPECT_EQ(blocks_of(h + "\x81\x80\x80\x02"), "ld read too large 4194305");
}
