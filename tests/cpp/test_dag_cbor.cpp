/*
 * Checks how DAG-CBOR bytes are read into an IpldValue: the decoded result on success, and the
 * message, kind and byte offset of the error on failure. Many tests are tables of input and
 * expected text that go through decode, which reads one value from memory, checks the node layout
 * with expect_layout and renders the nodes with dump. Other tests call the reader directly because
 * they need raw float bits, error offsets, reserved capacity or a particular byte source. Both
 * helpers walk one flat node array by index, where a container's children follow it and
 * subtree_end leads from a child to its next sibling. Error messages are compared whole, so
 * rewording one in the reader means changing these tables too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bytes/byte_source.hpp"
#include "cbor_writer.hpp"
#include "hex.hpp"
#include "ipld/reader.hpp"

using namespace quarn;

namespace {

// Hex text, so 64 digits stand for 32 zero bytes.
const std::string kZeros32(64, '0');
const std::string kCidV1 = "01711220" + kZeros32;  // dag-cbor, sha2-256 of zeros
// The leading b marks base32, five bits a character. The four header bytes 01711220 are 32 bits:
// six characters, afyrei, cover 30 of them, and the last two bits are zero. With the 256 zero bits
// of the digest that leaves 258 zero bits, which take 52 characters, all of them 'a'.
const std::string kCidV1Text = "bafyrei" + std::string(52, 'a');
const std::string kCidV0 = "1220" + kZeros32;
const std::string kCidV0Text = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";

// Takes digits off the low end and reverses them at the close. The value is never negated, since
// the smallest Int128 has no positive counterpart; instead the remainder of a negative value is
// itself zero or negative and its sign is flipped digit by digit. For -25 the remainders are -5
// and -2, giving "52-" and then "-25".
std::string int128_text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -d : d)));
    v /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Escapes quotes, backslashes and control bytes, and passes everything from 0x20 up through
// unchanged, so UTF-8 text stays readable in the expected strings. The length is given apart from
// the pointer because content may hold zero bytes, which come out as \x00.
std::string quote(const char* s, uint64_t n) {
  std::string out = "\"";
  for (uint64_t i = 0; i < n; ++i) {
    // Without the unsigned conversion, a byte such as 0xc3 would be negative where char is signed
    // and would be taken for a control byte by the test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Writes a double with the fewest significant digits that read back as the same value. NaN is
// handled first and shown by its bits, because it compares unequal even to itself and the loop
// could never find a match for it.
std::string float_text(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  char buf[40];
  if (std::isnan(d)) {
    std::snprintf(buf, sizeof buf, "nan:%016llx", static_cast<unsigned long long>(bits));
    return buf;
  }
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // 17 significant digits are enough to tell any two doubles apart, so the loop ends with an exact
  // text. For 1.1, precision 1 gives "1", which reads back as another number, and precision 2
  // gives "1.1", which matches.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string out = buf;
  // Keeps a whole float distinct from an integer in the dump: 2 as a float becomes "2.0". Text
  // that already has an exponent, such as 1e+20, is left alone.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// A readable form of a decoded value: maps are written in their key order.
std::string dump(const IpldValue& v, uint64_t i = 0) {
  // Recursion is one call per nesting level, so its depth is bounded by what the reader accepts;
  // NestingLimit dumps values of 1024 levels.
  const IpldNode& n = v.nodes[i];
  switch (n.kind()) {
    case IpldKind::Null: return "null";
    case IpldKind::Bool: return n.bits() ? "true" : "false";
    case IpldKind::Integer: return int128_text(v.integer(i));
    case IpldKind::Float: return float_text(n.bits());
    case IpldKind::String: return quote(v.content(i), n.length());
    case IpldKind::Bytes: return "h'" + to_hex(std::string(v.content(i), n.length())) + "'";
    case IpldKind::Link: return "cid(" + cid_to_text(v.cids[n.cid_index()]) + ")";
    case IpldKind::List: {
      std::string out = "[";
      // The first child lies directly behind the list's own node. Its subtree may span many nodes,
      // so the next sibling is found with subtree_end and not by adding one. In [1,[2,3],[4,5]]
      // the items are nodes 1, 2 and 5.
      uint64_t item = i + 1;
      for (uint64_t k = 0; k < v.count(i); ++k) {
        if (k) out += ",";
        out += dump(v, item);
        item = v.subtree_end(item);
      }
      return out + "]";
    }
    case IpldKind::Map: {
      std::string out = "{";
      for (uint64_t k = 0; k < v.count(i); ++k) {
        // map_key gives the node index of the k-th key in byte order, whatever the order in the
        // input, and the value's node comes right behind its key. For the input a2616201616102,
        // key "b" is node 1 and "a" is node 3, yet "a" is written first.
        uint64_t key = v.map_key(i, k);
        if (k) out += ",";
        out += quote(v.content(key), v.length(key)) + ":" + dump(v, key + 1);
      }
      return out + "}";
    }
  }
  return "?";
}

// Orders two key nodes by their bytes, negative when x comes first. memcmp compares as unsigned
// bytes, and when the shared part is equal the shorter key comes first, so "a" precedes "aa". With
// an empty key memcmp is skipped, so that no content pointer is passed to it when there is nothing
// to compare.
int compare_keys(const IpldValue& v, uint64_t x, uint64_t y) {
  const uint64_t a = v.length(x), b = v.length(y);
  int c = std::min(a, b) == 0 ? 0 : std::memcmp(v.content(x), v.content(y), std::min(a, b));
  return c != 0 ? c : (a < b ? -1 : a > b ? 1 : 0);
}

// The layout promises of IpldValue: subtree ends, and each map's key list holding
// exactly its own key nodes in strictly ascending byte order.
void expect_layout(const IpldValue& v, uint64_t i = 0) {
  const IpldNode& n = v.nodes[i];
  // A scalar has no children and no key list, so there is nothing to check.
  if (n.kind() != IpldKind::List && n.kind() != IpldKind::Map) return;
  std::vector<uint64_t> keys;
  uint64_t child = i + 1;
  for (uint64_t k = 0; k < v.count(i); ++k) {
    if (n.kind() == IpldKind::Map) {
      ASSERT_EQ(v.nodes[child].kind(), IpldKind::String);
      // Records the key's node index and steps on to its value, which the code after this block
      // then checks and skips like a list item.
      keys.push_back(child++);
    }
    expect_layout(v, child);
    child = v.subtree_end(child);
  }
  // After count children the walk has to stand exactly at the container's recorded end; a wrong
  // count or a wrong end anywhere below shows up here.
  ASSERT_EQ(n.end(), child);
  if (n.kind() == IpldKind::Map) {
    // Has to hold before map_key is called: a block of one slot plus one per key, starting at
    // key_block, must lie inside map_keys, or the reads below could run out of range.
    ASSERT_LE(n.key_block() + 1 + v.count(i), v.map_keys.size());
    std::vector<uint64_t> listed;
    for (uint64_t k = 0; k < v.count(i); ++k) listed.push_back(v.map_key(i, k));
    for (size_t k = 1; k < listed.size(); ++k) {
      // Strictly less, so two equal keys side by side fail as well as keys in the wrong order.
      ASSERT_LT(compare_keys(v, listed[k - 1], listed[k]), 0);
    }
    // The walk above collected key nodes by rising index, so the listed ones are brought into
    // index order before comparing. For keys given as "b", "a" the list holds 3, 1 and becomes 1,
    // 3, equal to what the walk found.
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed, keys);
  }
}

struct Outcome {
  std::string text;  // the dump, or "error: " and the message
  size_t left = 0;   // input bytes not read
};

// Reads one value from the start of the bytes and ignores what follows it, leaving the caller to
// judge by left. The layout is checked before the dump, so a broken index structure is reported by
// expect_layout even if dump happens to yield the expected text.
Outcome decode(const std::string& bytes) {
  IpldValue v;
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  DagCborError e = read_dag_cbor_value(src, v);
  Outcome out;
  // Taken before the error check, so that it is filled in for failures as well as for successes.
  out.left = src.remaining();
  if (!e.ok()) {
    out.text = "error: " + e.message();
    return out;
  }
  expect_layout(v);
  out.text = dump(v);
  return out;
}

std::string decode_hex(const std::string& hex) { return decode(from_hex(hex)).text; }

}  // namespace

TEST(DagCborRead, DecodesEachKindAndStopsBehindTheValue) {
  struct Case {
    std::string hex;
    std::string shape;
  };
  // Negative integers count down from -1: 3818 has the argument 24 and so means -25, and the
  // widest argument reaches -2 to the power of 64, which needs Int128. In the link rows, 5825
  // announces 37 bytes, a zero prefix and 36 bytes of CID, while 5823 announces 35 for the 34-byte
  // version 0 form. The adjacent string literals join before kCidV1 is added.
  const Case cases[] = {
      // unsigned integers at every argument width and its boundaries
      {"00", "0"},
      {"17", "23"},
      {"1818", "24"},
      {"18ff", "255"},
      {"190100", "256"},
      {"19ffff", "65535"},
      {"1a00010000", "65536"},
      {"1a7fffffff", "2147483647"},
      {"1a80000000", "2147483648"},
      {"1affffffff", "4294967295"},
      {"1b0000000100000000", "4294967296"},
      {"1b001fffffffffffff", "9007199254740991"},
      {"1b0020000000000001", "9007199254740993"},
      {"1b7fffffffffffffff", "9223372036854775807"},
      {"1bffffffffffffffff", "18446744073709551615"},
      // negative integers: -1 - argument
      {"20", "-1"},
      {"37", "-24"},
      {"3818", "-25"},
      {"3a7fffffff", "-2147483648"},
      {"3a80000000", "-2147483649"},
      {"3b0020000000000000", "-9007199254740993"},
      {"3b7fffffffffffffff", "-9223372036854775808"},
      {"3bffffffffffffffff", "-18446744073709551616"},
      // strings
      {"40", "h''"},
      {"4401020304", "h'01020304'"},
      {"60", "\"\""},
      {"6161", "\"a\""},
      {"63e6b0b4", "\"水\""},
      {"64f0908591", "\"𐅑\""},
      {"64f48fbfbf", "\"\xf4\x8f\xbf\xbf\""},
      {"6100", "\"\\x00\""},
      // containers; an empty list and an empty map stay distinct
      {"80", "[]"},
      {"a0", "{}"},
      {"8301820203820405", "[1,[2,3],[4,5]]"},
      {"82a080", "[{},[]]"},
      {"a2616201616102", "{\"a\":2,\"b\":1}"},
      {"a161618180", "{\"a\":[[]]}"},
      // simple values and floats
      {"f4", "false"},
      {"f5", "true"},
      {"f6", "null"},
      {"fa3fc00000", "1.5"},
      {"fbbfe0000000000000", "-0.5"},
      {"fb3ff199999999999a", "1.1"},
      // links, version 1 and version 0
      {"d82a5825"
       "00" +
           kCidV1,
       "cid(" + kCidV1Text + ")"},
      {"d82a5823"
       "00" +
           kCidV0,
       "cid(" + kCidV0Text + ")"},
      {"82d82a5825"
       "00" +
           kCidV1 + "f6",
       "[cid(" + kCidV1Text + "),null]"},
  };
  for (const Case& c : cases) {
    // The byte added, 0xff, cannot start a value, so a reader that went one step too far would
    // fail or leave nothing over.
    Outcome o = decode(from_hex(c.hex + "ff"));
    EXPECT_EQ(o.text, c.shape) << c.hex;
    EXPECT_EQ(o.left, 1u) << c.hex;  // the byte after the value is never touched
  }
}

TEST(DagCborRead, FloatBitsArePreserved) {
  // Copies the object representation, since a numeric conversion from double to integer would
  // change the value instead of exposing its bits.
  auto bits = [](double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
  };
  struct Case {
    std::string hex;
    uint64_t bits;
  };
  // Widening a single-precision NaN moves its 23-bit fraction to the top of the 52-bit one, a
  // shift of 29: in fa7f800001 the fraction 1 becomes 0x20000000. 8388608 is 2 to the power of 23,
  // so the second row is the float just above 1.
  const Case cases[] = {
      {"fa3fc00000", bits(1.5)},
      {"fa3f800001", bits(static_cast<double>(1.0f + 1.0f / 8388608))},
      {"fa00000001", bits(std::ldexp(1.0, -149))},  // smallest single subnormal
      {"fa7f800000", bits(INFINITY)},
      {"faff800000", bits(-INFINITY)},
      {"fa80000000", bits(-0.0)},
      // NaNs keep sign and payload; the quiet bit is not forced on
      {"fa7fc00000", 0x7ff8000000000000ull},
      {"fa7f800001", 0x7ff0000020000000ull},
      {"faffc00001", 0xfff8000020000000ull},
      {"fb7ff0000000000001", 0x7ff0000000000001ull},
      {"fbfff8000000000000", 0xfff8000000000000ull},
      {"fb7ff00000000007a2", 0x7ff00000000007a2ull},  // R's NA
      {"fb8000000000000000", bits(-0.0)},
      {"fb0000000000000001", 1ull},
  };
  for (const Case& c : cases) {
    std::string in = from_hex(c.hex);
    MemorySource src(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    IpldValue v;
    ASSERT_TRUE(read_dag_cbor_value(src, v).ok()) << c.hex;
    ASSERT_EQ(v.nodes[0].kind(), IpldKind::Float);
    // Bits are compared and not doubles, because NaN never equals itself and -0.0 equals 0.0,
    // which would make the comparison useless for just these rows.
    EXPECT_EQ(v.nodes[0].bits(), c.bits) << c.hex;
  }
}

TEST(DagCborRead, FailureMessages) {
  // These three endings include the closing full stop, so the rows that use them must not add
  // another.
  const std::string value = "`IPLD value`.";
  const std::string key = "`map key`.";
  const std::string cid = "`CID`.";
  struct Case {
    std::string hex;
    std::string message;
  };
  // The same bad input can give different texts by position. Tag 1 at the top, c100, is refused as
  // a non-42 tag, while inside a list, 81c100, it is named by number. For a map key, 0x41 could
  // start a value and so fails as `map key`, whereas 0xf7 could not start one anywhere and fails
  // as `IPLD value`. CID lengths count the zero prefix: 5824 is 36 bytes, prefix plus 35 of CID,
  // one short of a full digest.
  const Case cases[] = {
      // input ends where a byte is needed
      {"", "failed to fill whole buffer"},
      {"18", "failed to fill whole buffer"},
      {"1b00000000", "failed to fill whole buffer"},
      {"fa3f", "failed to fill whole buffer"},
      {"fb", "failed to fill whole buffer"},
      {"82", "failed to fill whole buffer"},
      {"a1", "failed to fill whole buffer"},
      {"a16161", "failed to fill whole buffer"},
      // strings shorter than declared
      {"656162", "Unexpected end of file."},
      {"4201", "Unexpected end of file."},
      {"a16561", "Unexpected end of file."},
      // arguments not in their shortest form, whatever they count
      {"1817", "Number not minimally encoded."},
      {"1900ff", "Number not minimally encoded."},
      {"1a0000ffff", "Number not minimally encoded."},
      {"1b00000000ffffffff", "Number not minimally encoded."},
      {"3817", "Number not minimally encoded."},
      {"5800", "Number not minimally encoded."},
      {"790000", "Number not minimally encoded."},
      {"9a00000000", "Number not minimally encoded."},
      {"bb0000000000000001616100", "Number not minimally encoded."},
      {"d8017f", "Number not minimally encoded."},
      {"d9002a5825", "Number not minimally encoded."},
      // bytes never allowed to start a value
      {"f93c00", "Unexpected cbor code `0xf9` when decoding " + value},
      {"f7", "Unexpected cbor code `0xf7` when decoding " + value},
      {"f818", "Unexpected cbor code `0xf8` when decoding " + value},
      {"e0", "Unexpected cbor code `0xe0` when decoding " + value},
      {"f3", "Unexpected cbor code `0xf3` when decoding " + value},
      {"1c", "Unexpected cbor code `0x1c` when decoding " + value},
      {"5f4100ff", "Unexpected cbor code `0x5f` when decoding " + value},
      {"7fff", "Unexpected cbor code `0x7f` when decoding " + value},
      {"9fff", "Unexpected cbor code `0x9f` when decoding " + value},
      {"bfff", "Unexpected cbor code `0xbf` when decoding " + value},
      {"dc", "Unexpected cbor code `0xdc` when decoding " + value},
      {"ff", "Unexpected cbor code `0xff` when decoding " + value},
      // map keys: first the general check, then the text-key check
      {"a10101", "Unexpected cbor code `0x1` when decoding " + key},
      {"a1f401", "Unexpected cbor code `0xf4` when decoding " + key},
      {"a1f93c0001", "Unexpected cbor code `0xf9` when decoding " + key},
      {"a14161", "Unexpected cbor code `0x41` when decoding " + key},
      {"a1f701", "Unexpected cbor code `0xf7` when decoding " + value},
      {"a17f", "Unexpected cbor code `0x7f` when decoding " + value},
      {"a2616101616102", "Duplicate map key."},
      // two empty keys and no text at all: the comparison must cope with an empty buffer
      {"a260016002", "Duplicate map key."},
      // tags: only 42, content never read
      {"c100", "non-42 tags are not supported"},
      {"c249010000000000000000", "non-42 tags are not supported"},
      {"d9d9f7", "non-42 tags are not supported"},
      {"81c100", "Unknown cbor tag `1`."},
      {"a1616181d9d9f700", "Unknown cbor tag `55799`."},
      {"81db0000000100000000", "Unknown cbor tag `4294967296`."},
      // links
      {"d82a", "failed to fill whole buffer"},
      {"d82a5825", "failed to fill whole buffer"},
      {"d82a01", "Unexpected cbor code `0x1` when decoding " + cid},
      {"d82a6100", "Unexpected cbor code `0x61` when decoding " + cid},
      {"d82af6", "Unexpected cbor code `0xf6` when decoding " + cid},
      {"d82af7", "Unexpected cbor code `0xf7` when decoding " + value},
      {"d82a40", "Length out of range when decoding CID."},
      {"d82a5826"
       "00" +
           kCidV1 + "00",
       "Length out of range when decoding CID."},
      {"d82a5825"
       "01" +
           kCidV1,
       "Invalid Cid prefix: 1"},
      {"d82a5825"
       "ff" +
           kCidV1,
       "Invalid Cid prefix: 255"},
      {"d82a4100", "unexpected end of file"},
      {"d82a420001", "unexpected end of file"},
      {"d82a420012", "unexpected end of file"},
      {"d82a43000181", "unexpected end of file"},
      {"d82a4300"
       "8100",
       "Failed to decode unsigned varint format"},
      {"d82a4d00"
       "1220" +
           kZeros32.substr(0, 20),
       "failed to fill whole buffer"},
      {"d82a4400017112", "Failed to parse multihash"},
      {"d82a5824"
       "00" +
           kCidV1.substr(0, 70),
       "Failed to parse multihash"},
      {"d82a43000070", "CIDv0 cannot be specified in CIDv1 format"},
      {"d82a43000271", "Unrecognized CID version"},
      // text must be UTF-8, in values and in keys
      {"62c328", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"61c3", "incomplete utf-8 byte sequence from index 0"},
      {"a162c32801", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"8261616261ff", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_hex(c.hex), "error: " + c.message) << c.hex;
  }
}

// Where each kind of failure is found: the offending byte, or where the input ended.
TEST(DagCborRead, FailurePositions) {
  // Each byte opens a list of one item, so whatever follows these 1024 headers would lie at level
  // 1025.
  const std::string depth_1024_lists(1024, '\x81');
  std::string depth_1024_maps;
  // One level takes three bytes: a header for one entry and the text key "a". The next level is
  // that entry's value.
  for (int i = 0; i < 1024; ++i) depth_1024_maps += "\xa1\x61\x61";
  struct Case {
    std::string input;
    std::string message;
    uint64_t offset;
  };
  // Offsets count from the start of the input, while the index inside a UTF-8 message counts from
  // the start of the string. In 82 6161 62 61 ff the bad byte has index 1 in its string but offset
  // 5. In a4 6163 01 6162 02 6162 03 6163 04 both "b" and "c" repeat; "b" does so first, at offset
  // 7. In the last row the 1024th map starts at 3069, and the offset 3070 is its key, which
  // already lies one level below it.
  const Case cases[] = {
      // the input ends: where it ended
      {"", "failed to fill whole buffer", 0},
      {from_hex("8201"), "failed to fill whole buffer", 2},
      {from_hex("82 01 1900"), "failed to fill whole buffer", 4},
      {from_hex("81 fa3f"), "failed to fill whole buffer", 3},
      {from_hex("a1 6161"), "failed to fill whole buffer", 3},
      {from_hex("81 656162"), "Unexpected end of file.", 4},
      {from_hex("a1 6561"), "Unexpected end of file.", 3},
      // a byte that cannot stand: the byte itself
      {from_hex("83 01 02 ff"), "Unexpected cbor code `0xff` when decoding `IPLD value`.", 3},
      {from_hex("81 1c"), "Unexpected cbor code `0x1c` when decoding `IPLD value`.", 1},
      {from_hex("a1 6161 f7"), "Unexpected cbor code `0xf7` when decoding `IPLD value`.", 3},
      {from_hex("a2 6161 01 01"), "Unexpected cbor code `0x1` when decoding `map key`.", 4},
      {from_hex("a1 f7"), "Unexpected cbor code `0xf7` when decoding `IPLD value`.", 1},
      // an argument longer than it needs be: its initial byte
      {from_hex("82 01 1900ff"), "Number not minimally encoded.", 2},
      {from_hex("a1 7800"), "Number not minimally encoded.", 1},
      {from_hex("81 d8017f"), "Number not minimally encoded.", 1},
      // tags: the tag's initial byte, whatever the width of its number
      {from_hex("82 01 c1 00"), "Unknown cbor tag `1`.", 2},
      {from_hex("82 01 d9d9f7 00"), "Unknown cbor tag `55799`.", 2},
      {from_hex("d9d9f7 00"), "non-42 tags are not supported", 0},
      // UTF-8: the first byte of the bad or unfinished sequence
      {from_hex("82 6161 62 61 ff"), "invalid utf-8 sequence of 1 bytes from index 1", 5},
      {from_hex("a1 63 61 e2 82"), "incomplete utf-8 byte sequence from index 1", 3},
      {from_hex("81 78 19") + std::string(23, 'a') + "\xc3\x28",
       "invalid utf-8 sequence of 1 bytes from index 23", 26},
      // duplicate keys: the first key, in input order, that repeats an earlier one
      {from_hex("a2 6161 01 6161 02"), "Duplicate map key.", 4},
      {from_hex("a4 6163 01 6162 02 6162 03 6163 04"), "Duplicate map key.", 7},
      {from_hex("a4 6162 01 6161 02 6162 03 ff"), "Duplicate map key.", 7},
      {from_hex("82 01 a1 6178 a3 6162 01 6161 02 6162 03"), "Duplicate map key.", 12},
      // links
      {from_hex("81 d82a 01"), "Unexpected cbor code `0x1` when decoding `CID`.", 3},
      {from_hex("d82a f7"), "Unexpected cbor code `0xf7` when decoding `IPLD value`.", 2},
      {from_hex("d82a 40"), "Length out of range when decoding CID.", 2},
      {from_hex("d82a 5826 00" + kCidV1 + "00"), "Length out of range when decoding CID.", 41},
      {from_hex("d82a 5825 01" + kCidV1), "Invalid Cid prefix: 1", 4},
      {from_hex("d82a 5825"), "failed to fill whole buffer", 4},
      {from_hex("d82a 42 00 01"), "unexpected end of file", 5},  // the byte string ended
      {from_hex("d82a 44 00 01 8100"), "Failed to decode unsigned varint format", 5},
      {from_hex("d82a 43 00 0070"), "CIDv0 cannot be specified in CIDv1 format", 4},
      {from_hex("d82a 43 00 0271"), "Unrecognized CID version", 4},
      {from_hex("d82a 45 00 017112 41"), "Failed to parse multihash", 7},       // digest size 65
      {from_hex("d82a 5825 00 01711220 00"), "Failed to parse multihash", 10},  // the input ended
      {from_hex("d82a 4d 00 1220" + kZeros32.substr(0, 20)), "failed to fill whole buffer", 16},
      {from_hex("d82a 5830 00 01550000"), "Unexpected end of file.", 9},
      // nesting: the first byte of the value that would lie at level 1025
      {depth_1024_lists + "\x01", "Maximum nesting depth of 1024 exceeded.", 1024},
      {depth_1024_lists + "\x80", "Maximum nesting depth of 1024 exceeded.", 1024},
      {depth_1024_maps + "\x01", "Maximum nesting depth of 1024 exceeded.", 3 * 1023 + 1},
  };
  for (const Case& c : cases) {
    // From memory, and through the buffer behind 8000 values that come first,
    // appended to one IpldValue: the buffer's offsets count from its own start,
    // whatever the value holds already.
    IpldValue v;
    MemorySource memory(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    const DagCborError e = read_dag_cbor_value(memory, v);
    EXPECT_EQ(e.message(), c.message) << to_hex(c.input);
    EXPECT_EQ(e.offset, c.offset) << to_hex(c.input);
    // A zero byte is the complete encoding of the integer 0, so this puts 8000 one-byte values in
    // front.
    const std::string padded = std::string(8000, '\0') + c.input;
    BufferedSource buffered(reinterpret_cast<const uint8_t*>(padded.data()), padded.size());
    // The failed read above may have left nodes behind; the appends that follow start from an
    // emptied value.
    v.clear();
    // Append keeps what the value already holds, so v has 8000 nodes when the failing input is
    // reached.
    for (int i = 0; i < 8000; ++i) ASSERT_TRUE(append_dag_cbor_value(buffered, v).ok());
    const DagCborError b = append_dag_cbor_value(buffered, v);
    // The message must be the same as from memory even for UTF-8 errors: their index belongs to
    // the string, and only the offset moves by 8000.
    EXPECT_EQ(b.message(), c.message) << to_hex(c.input);
    EXPECT_EQ(b.offset, 8000 + c.offset) << to_hex(c.input);
  }
}

// A link's byte string running past the end of the input fails as a cut-short
// string even when the CID inside is whole, so a stream cut inside a link never
// ends with a value that looks complete. What failed before keeps its text.
TEST(DagCborRead, LinkCutShort) {
  struct Case {
    std::string hex;
    std::string result;
  };
  // 5830 announces 48 bytes, far more than follow. The rows show which failure wins: a wrong
  // prefix or a malformed CID is reported before the missing rest of the byte string, which only
  // shows once the CID has been read whole. In the third row 5826 announces 38 bytes and 37 are
  // there, a prefix and a complete CID.
  const Case cases[] = {
      {"d82a 5830 00 01550000", "error: Unexpected end of file."},
      {"d82a 5830 00 1220" + kZeros32, "error: Unexpected end of file."},
      {"81 d82a 5826 00" + kCidV1, "error: Unexpected end of file."},
      {"d82a 5830 01 01550000", "error: Invalid Cid prefix: 1"},
      {"d82a 5830 00 01", "error: unexpected end of file"},
      {"d82a 5830 00 015500", "error: Failed to parse multihash"},
      {"d82a 5830 00 0070", "error: CIDv0 cannot be specified in CIDv1 format"},
      {"d82a 5830", "error: failed to fill whole buffer"},
      {"d82a 45 00 01550000", "cid(bafkqaaa)"},  // exactly as long as it says
  };
  for (const Case& c : cases) EXPECT_EQ(decode_hex(c.hex), c.result) << c.hex;

  // Read as a stream: the values before the cut link are all there is.
  const std::string stream = from_hex("01 d82a 45 00 01550000 d82a 5830 00 01550000");
  BufferedSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  IpldValue v;
  ASSERT_TRUE(read_dag_cbor_value(src, v).ok());
  ASSERT_TRUE(read_dag_cbor_value(src, v).ok());
  const uint64_t consumed = src.position();
  // One byte for the integer 1 and eight for the whole link: two of tag, one of length, five of
  // content.
  EXPECT_EQ(consumed, 9u);
  EXPECT_EQ(read_dag_cbor_value(src, v).kind, DagCborErrorKind::TruncatedString);
}

TEST(DagCborRead, Utf8Validation) {
  struct Case {
    std::string content_hex;
    std::string message;
  };  // "" = valid
  // The length in an invalid message is the part that was still acceptable before the offending
  // byte: in e0a028 the bytes e0 a0 could begin a character and 28 breaks it, so it says 2. A
  // sequence is incomplete only if the text ends while it could still become valid; e080 cannot,
  // as 80 may not follow e0, and is invalid although the text ends there too.
  const Case cases[] = {
      {"c328", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"c3", "incomplete utf-8 byte sequence from index 0"},
      {"61c3a9ff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"c0af", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"e08080", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"e09fbf", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"f5808080", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"f08f8080", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"e0a028", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"f0908028", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"e0a0", "incomplete utf-8 byte sequence from index 0"},
      {"f09080", "incomplete utf-8 byte sequence from index 0"},
      {"ed9f", "incomplete utf-8 byte sequence from index 0"},
      {"e080", "invalid utf-8 sequence of 1 bytes from index 0"},  // bad before the end
      {"6162636465666768e282", "incomplete utf-8 byte sequence from index 8"},
      {"616263646566676869ff", "invalid utf-8 sequence of 1 bytes from index 9"},
      {"ed9fbf", ""},
      {"ee8080", ""},
      {"f48fbfbf", ""},
      {"f0908080", ""},
      {"7f", ""},
      {"e0a080", ""},
      {"c280", ""},
  };
  for (const Case& c : cases) {
    std::string content = from_hex(c.content_hex);
    std::string result = decode(cbor::text(content)).text;
    if (c.message.empty()) {
      // A decoded string is dumped with an opening quote and a failure starts with "error", so the
      // first character is enough to tell them apart without spelling out each text.
      EXPECT_EQ(result.substr(0, 1), "\"") << c.content_hex;
    } else {
      EXPECT_EQ(result, "error: " + c.message) << c.content_hex;
    }
  }
}

TEST(DagCborRead, MapKeysOrderedByUnsignedBytes) {
  // Expected order: "" < "B" < "a" < "a\0" < "aa" < "ab" < "z" < "é" (0xc3 0xa9)
  const std::vector<std::string> sorted = {"", "B", "a", std::string("a\0", 2), "aa", "ab", "z", "\xc3\xa9"};
  std::string expected = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) expected += ",";
    // Each key's value is its place in the sorted list, so a value attached to the wrong key shows
    // in the text as well as a wrong order does.
    expected += quote(sorted[i].data(), sorted[i].size()) + ":" + std::to_string(i);
  }
  expected += "}";
  std::vector<size_t> order(sorted.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // Round 0 gives the keys already sorted, round 1 reversed, and rounds 2 to 5 shuffled.
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round > 1) std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i : order) entries.emplace_back(sorted[i], cbor::uint(i));
    EXPECT_EQ(decode(cbor::map(entries)).text, expected) << round;
  }
}

TEST(DagCborRead, DuplicateReportedBeforeLaterFailures) {
  using E = std::vector<std::pair<std::string, std::string>>;
  const std::string bad = "\xff";
  const std::string dup = "error: Duplicate map key.";
  struct Case {
    std::string input;
    std::string result;
  };
  // The pairs hold a key's text and its value's encoded bytes. A repeat counts once its entry is
  // complete: when the repeated key's own value is bad, that value's error stands, but an error in
  // a later entry loses to the duplicate. The third row cuts 13 bytes to 11, which keeps the
  // header, three entries of three bytes and the first byte of key "c", so the input ends after
  // the second "b" was completed.
  const Case cases[] = {
      {cbor::map(E{{"a", "\x01"}, {"a", "\x02"}, {"b", bad}}), dup},
      {cbor::map(E{{"b", "\x01"}, {"a", "\x02"}, {"b", "\x03"}, {"c", bad}}), dup},
      {cbor::map(E{{"b", "\x01"}, {"a", "\x02"}, {"b", "\x03"}, {"c", "\x04"}}).substr(0, 11), dup},
      {cbor::map(E{{"x", cbor::map(E{{"a", "\x01"}, {"a", "\x02"}})}, {"y", bad}}), dup},
      {cbor::map(E{{"c", "\x01"}, {"a", "\x02"}, {"c", "\x03"}}), dup},
      {cbor::map(E{{"bb", "\x01"}, {"a", "\x02"}, {"bb", "\x03"}}), dup},
      // no duplicate among the completed entries: the later failure stands
      {cbor::map(E{{"b", "\x01"}, {"a", "\x02"}, {"b", bad}}),
       "error: Unexpected cbor code `0xff` when decoding `IPLD value`."},
      {cbor::map(E{{"a", "\x01"}, {"b", "\x02"}, {"a", bad}}),
       "error: Unexpected cbor code `0xff` when decoding `IPLD value`."},
      {cbor::map(E{{"b", "\x01"}, {"a", "\x02"}, {"c", "\x03"}}), "{\"a\":2,\"b\":1,\"c\":3}"},
      {cbor::map(E{{"b", "\x01"}, {"aa", "\x02"}}), "{\"aa\":2,\"b\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.input).text, c.result) << to_hex(c.input);
}

TEST(DagCborRead, WideMapsInAnyKeyOrder) {
  const size_t n = 200000;
  std::vector<std::string> keys(n);
  // Decimal texts come out by length here, "9" before "10", but in byte order "10" comes before
  // "9", so this order is only partly sorted for the reader.
  for (size_t i = 0; i < n; ++i) keys[i] = std::to_string(i);  // length-first order
  std::vector<std::string> bytewise = keys;
  std::sort(bytewise.begin(), bytewise.end());
  std::vector<std::string> reversed(bytewise.rbegin(), bytewise.rend());
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
  for (const auto* order : {&keys, &bytewise, &reversed, &shuffled}) {
    // Major type 5 is a map; the head is followed by n pairs of key and value.
    std::string in = cbor::head(5, n);
    for (const std::string& k : *order) in += cbor::text(k) + cbor::uint(k.size());
    IpldValue v;
    MemorySource src(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    ASSERT_TRUE(read_dag_cbor_value(src, v).ok());
    ASSERT_EQ(v.count(0), n);
    expect_layout(v);
    // The step visits 21 positions, from 0 to 199460. It ties sampled keys to their expected text,
    // while expect_layout has already checked the order of the whole list.
    for (size_t i = 0; i < n; i += 9973) {
      uint64_t key = v.map_key(0, i);
      EXPECT_EQ(std::string(v.content(key), v.length(key)), bytewise[i]);
    }
    // The same map with one key repeated at the very end.
    std::string with_duplicate = cbor::head(5, n + 1) + in.substr(cbor::head(5, n).size()) +
                                 cbor::text((*order)[n / 2]) + cbor::uint(0);
    MemorySource src2(reinterpret_cast<const uint8_t*>(with_duplicate.data()), with_duplicate.size());
    EXPECT_EQ(read_dag_cbor_value(src2, v).kind, DagCborErrorKind::DuplicateMapKey);
  }
}

// Maps of sizes on both sides of 64 keys (sorted by insertion up to there,
// merged or sorted above), whose keys share their first eight bytes or more,
// hold zero bytes and bytes above 0x7f, or are prefixes of one another, given in
// several orders, alone and behind other text: each decodes to its keys in byte
// order, and a repeated key fails at the first key, in input order, that repeats
// an earlier one.
TEST(DagCborRead, MapKeyOrderAgainstSortedKeys) {
  // Fixed seed, so the generated keys and positions can be reproduced from the count and round
  // printed on failure.
  std::mt19937 rng(11);
  const std::string stems[] = {"", "a", "abcdefgh", "abcdefghij", std::string("ab\0", 3), "\xc3\xa9"};
  const char tails[] = {'\0', 'a', 'b', '\x7f'};
  // Joins a stem with up to three tail characters, giving up to 1 + 4 + 16 + 64 = 85 keys a stem.
  // The two long stems and the accented one never produce the same key, so they alone offer 255,
  // enough for the loop below to collect 200 distinct ones.
  auto random_key = [&] {
    std::string key = stems[rng() % 6];
    for (size_t extra = rng() % 4; extra > 0; --extra) key += tails[rng() % 4];
    return key;
  };
  for (size_t count : {2, 3, 9, 63, 64, 65, 200}) {
    for (int round = 0; round < 12; ++round) {
      std::set<std::string> distinct;
      while (distinct.size() < count) distinct.insert(random_key());
      const std::vector<std::string> sorted(distinct.begin(), distinct.end());  // unsigned byte order
      std::vector<std::string> order = sorted;
      // Four input orders in turn: shuffled, ascending, descending and shortest first. The last is
      // stable, so keys of one length stay in byte order among themselves.
      switch (round % 4) {
        case 0: std::shuffle(order.begin(), order.end(), rng); break;
        case 1: break;
        case 2: std::reverse(order.begin(), order.end()); break;
        default:
          std::stable_sort(order.begin(), order.end(),
                           [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
      }
      // Behind a text, the keys are not the first bytes of the text buffer.
      const bool behind = round / 4 % 2 == 1;
      const std::string open = behind ? cbor::head(4, 2) + cbor::text("some text first") : "";
      std::string in = open + cbor::head(5, count);
      // Each value is the key's index in sorted, found by binary search, which the expected text
      // below then lists as 0, 1, 2 and so on.
      for (const std::string& k : order) {
        in += cbor::text(k) + cbor::uint(std::lower_bound(sorted.begin(), sorted.end(), k) - sorted.begin());
      }
      std::string expected = "{";
      for (size_t i = 0; i < count; ++i) {
        expected += (i ? "," : "") + quote(sorted[i].data(), sorted[i].size()) + ":" + std::to_string(i);
      }
      expected += "}";
      if (behind) expected = "[" + quote("some text first", 15) + "," + expected + "]";
      EXPECT_EQ(decode(in).text, expected) << count << " " << round;

      // The same keys with one repeated somewhere later.
      std::vector<std::string> repeated = order;
      const size_t from = rng() % count;
      // The copy goes somewhere behind the original, at the latest at the very end: with three
      // keys and from = 1, the insert position is 2 or 3. The original therefore stays the first
      // of the two.
      repeated.insert(repeated.begin() + from + 1 + rng() % (count - from), order[from]);
      std::string dup = open + cbor::head(5, repeated.size());
      uint64_t first_repeat = 0;
      std::set<std::string> seen;
      for (const std::string& k : repeated) {
        // The size before the key is appended is the offset of its initial byte, which is what the
        // error should report. Zero can mean "none yet" because the map's head already takes up at
        // least one byte.
        if (!seen.insert(k).second && first_repeat == 0) first_repeat = dup.size();
        dup += cbor::text(k) + cbor::uint(0);
      }
      IpldValue v;
      MemorySource src(reinterpret_cast<const uint8_t*>(dup.data()), dup.size());
      const DagCborError e = read_dag_cbor_value(src, v);
      EXPECT_EQ(e.kind, DagCborErrorKind::DuplicateMapKey) << count << " " << round;
      EXPECT_EQ(e.offset, first_repeat) << count << " " << round;
    }
  }
}

TEST(DagCborRead, NestingLimit) {
  // Writes depth - 1 opening levels and then the innermost value, so that value itself lies at the
  // given depth: nested(3, "\x81", "\x01") is [[1]], with the integer at level 3.
  auto nested = [](size_t depth, const std::string& level, const std::string& innermost) {
    std::string out;
    for (size_t i = 1; i < depth; ++i) out += level;
    return out + innermost;
  };
  const std::string too_deep = "error: Maximum nesting depth of 1024 exceeded.";
  struct Case {
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {nested(1024, "\x81", "\x80"), true},  // innermost empty list at depth 1024
      {nested(1024, "\x81", "\x01"), true},  // an integer at depth 1024
      {nested(1025, "\x81", "\x80"), false},
      {nested(1025, "\x81", "\x01"), false},
      {nested(1024, "\xa1\x61\x61", "\xa0"), true},
      {nested(1024, "\xa1\x61\x61", "\x01"), true},  // an integer as the value at depth 1024
      {nested(1025, "\xa1\x61\x61", "\xa0"), false},
      {nested(1025, "\xa1\x61\x61", "\x01"), false},
      {nested(1024, "\x81", cbor::link(from_hex(kCidV1))), true},
  };
  for (const Case& c : cases) {
    Outcome o = decode(c.input);
    if (c.ok) {
      // The only text in these inputs is the key "a", so the word "error" can come from nothing
      // but a failure.
      EXPECT_EQ(o.text.find("error"), std::string::npos) << c.input.size();
    } else {
      EXPECT_EQ(o.text, too_deep) << c.input.size();
    }
  }
  // Ten megabytes of one-item list headers fail cleanly instead of overflowing the stack.
  EXPECT_EQ(decode(std::string(10 << 20, '\x81')).text, too_deep);
}

TEST(DagCborRead, DeclaredSizesAreNotTrustedForReservation) {
  struct Case {
    std::string hex;
    std::string message;
  };
  // The first row announces 2 to the power of 60 bytes and supplies three; the others announce
  // counts up to the largest 64-bit number.
  const Case cases[] = {
      {"5b1000000000000000"
       "616263",
       "Unexpected end of file."},
      {"7bffffffffffffffff"
       "616263",
       "Unexpected end of file."},
      {"9affffffff", "failed to fill whole buffer"},
      {"9bffffffffffffffff"
       "00",
       "failed to fill whole buffer"},
      {"bbffffffffffffffff"
       "616100",
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    std::string in = from_hex(c.hex);
    IpldValue v;
    MemorySource src(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    DagCborError e = read_dag_cbor_value(src, v);
    EXPECT_EQ(e.message(), c.message) << c.hex;
    EXPECT_EQ(src.remaining(), 0u) << c.hex;  // the rest of the input was consumed
    // The bounds rest on the reader's own reservation limits and not on the announced sizes, with
    // a factor of two as room for the containers' growth. Reserving by the announced count would
    // break them or fail to allocate.
    EXPECT_LE(v.text.capacity(), 2 * kStringReserveLimit) << c.hex;
    EXPECT_LE(v.nodes.capacity(), 2 * kListReserveLimit) << c.hex;
  }
}

TEST(DagCborRead, LargeValuesAndSequencesThroughTheBuffer) {
  std::string big(20000, '\0');
  // 7 is odd, so the low byte of i * 7 runs through all 256 values before repeating; a chunk lost,
  // doubled or moved by a distance that is no multiple of 256 changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string first =
      cbor::array({cbor::bytes(big), cbor::text(std::string(9000, 'x')), cbor::uint(7)});
  std::string input = first;
  std::vector<std::string> small;
  for (int i = 0; i < 3000; ++i) {
    small.push_back(cbor::map({{"k" + std::to_string(i), cbor::array({cbor::nint(i), cbor::f64(i / 4.0)})}}));
    input += small.back();
  }
  BufferedSource src(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  IpldValue v;
  ASSERT_TRUE(read_dag_cbor_value(src, v).ok());
  // The position counts bytes given out to the reader, not bytes held in the buffer, so it must
  // stop right at the end of the first value.
  EXPECT_EQ(src.position(), first.size());
  ASSERT_EQ(v.nodes[1].kind(), IpldKind::Bytes);
  // Node 0 is the list, and its three items are scalars of one node each, so they are nodes 1, 2
  // and 3.
  EXPECT_EQ(std::string(v.content(1), v.length(1)), big);
  EXPECT_EQ(v.nodes[2].length(), 9000u);
  EXPECT_TRUE(v.integer(3) == 7);
  uint64_t end = first.size();
  for (const std::string& s : small) {
    ASSERT_TRUE(read_dag_cbor_value(src, v).ok());  // the same IpldValue, reused
    end += s.size();
    ASSERT_EQ(src.position(), end);
    // Decoding the same bytes alone from memory gives the expected text, so leftovers from an
    // earlier value in the reused IpldValue would show as a difference.
    ASSERT_EQ(dump(v), decode(s).text);
  }
  // Running out exactly between two values has its own kind, which lets a caller reading a
  // sequence tell a regular end from a value cut short.
  EXPECT_EQ(read_dag_cbor_value(src, v).kind, DagCborErrorKind::InputExhausted);
}

TEST(DagCborRead, NestedEntryPointDiffersOnlyForTags) {
  struct Case {
    std::string hex;
    std::string top;
    std::string nested;
  };
  // An empty message stands for success. Tag 1 is refused by both entry points, but with different
  // texts; a link and a plain list are accepted by both.
  const Case cases[] = {
      {"c100", "non-42 tags are not supported", "Unknown cbor tag `1`."},
      {"d82a5825"
       "00" +
           kCidV1,
       "", ""},
      {"8101", "", ""},
  };
  for (const Case& c : cases) {
    std::string in = from_hex(c.hex);
    IpldValue v;
    // Each entry point gets its own source, because reading uses the bytes up.
    MemorySource a(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    MemorySource b(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_EQ(read_dag_cbor_value(a, v).message(), c.top) << c.hex;
    EXPECT_EQ(read_nested_value(b, v).message(), c.nested) << c.hex;
  }
}

TEST(DagCborRead, PrimitivesUsedByOtherReaders) {
  struct Case {
    std::string hex;
    uint64_t value;
    std::string message;
    size_t left;
  };
  // The argument is read by the low five bits of the initial byte, whatever the major type: 98 is
  // a list head and still yields 255. b817 fails because 23 fits into the initial byte itself.
  const Case cases[] = {
      {"17", 23, "", 0},
      {"1818", 24, "", 0},
      {"1b0000000100000000ff", 1ull << 32, "", 1},
      {"98ff", 255, "", 0},
      {"b817", 0, "Number not minimally encoded.", 0},
      {"19ff", 0, "failed to fill whole buffer", 0},
  };
  for (const Case& c : cases) {
    std::string in = from_hex(c.hex);
    // The initial byte is handed over separately, so the source starts one byte behind it.
    MemorySource src(reinterpret_cast<const uint8_t*>(in.data()) + 1, in.size() - 1);
    uint64_t value = 0;
    DagCborError e = read_argument(src, static_cast<uint8_t>(in[0]), value);
    EXPECT_EQ(e.message(), c.message) << c.hex;
    // On failure the value is not looked at, and the zeros in those rows are only fillers.
    if (e.ok()) {
      EXPECT_EQ(value, c.value) << c.hex;
    }
    EXPECT_EQ(src.remaining(), c.left) << c.hex;
  }
  // read_link starts at the byte string, behind the tag, so there is no d82a here. The ff at the
  // end must be left unread.
  std::string in = from_hex(
      "5825"
      "00" +
      kCidV1 + "ff");
  MemorySource src(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  Cid cid;
  ASSERT_TRUE(read_link(src, cid).ok());
  EXPECT_EQ(cid_to_text(cid), kCidV1Text);
  EXPECT_EQ(src.remaining(), 1u);

  std::string text;
  std::string content = from_hex(
      "6162"
      "c328");
  MemorySource s2(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  ASSERT_TRUE(read_string_content(s2, 2, text).ok());
  EXPECT_EQ(text, "ab");
  // Two bytes remain and three are asked for, so the missing byte is reported and not the bad
  // UTF-8 among those two.
  EXPECT_EQ(read_string_content(s2, 3, text).message(), "Unexpected end of file.");
  // Checks all four bytes from the start, which puts the bad c3 at index 2, behind "ab".
  EXPECT_EQ(check_text_content(reinterpret_cast<const uint8_t*>(content.data()), 4).message(),
            "invalid utf-8 sequence of 1 bytes from index 2");
}

// A string whose length claims more bytes than the input holds fails where the
// input ends, from every source, without reading what is left; the watched
// source says that the input ran out and by how much.
TEST(DagCborRead, LengthBeyondTheInput) {
  // Announces 2 to the power of 60 bytes and supplies 300. With the nine bytes of the head, the
  // input ends at offset 309, the position expected below.
  const std::string input = from_hex("5b1000000000000000") + std::string(300, 'x');
  const uint8_t* data = reinterpret_cast<const uint8_t*>(input.data());
  IpldValue value;
  MemorySource memory(data, input.size());
  BufferedSource buffered(data, input.size());
  WatchedSource watched(data, input.size());
  const DagCborError a = read_dag_cbor_value(memory, value);
  const DagCborError b = read_dag_cbor_value(buffered, value);
  const DagCborError c = read_dag_cbor_value(watched, value);
  for (const DagCborError* e : {&a, &b, &c}) {
    EXPECT_EQ(e->kind, DagCborErrorKind::TruncatedString);
    EXPECT_EQ(e->offset, input.size());
  }
  // No part of the 300 bytes may be left in the value by the failed read.
  EXPECT_EQ(value.text.size(), 0u);
  EXPECT_TRUE(watched.ended());
  // The shortfall is what is missing beyond the bytes at hand: the announced length less the 300
  // that were there.
  EXPECT_EQ(watched.shortfall(), (uint64_t{1} << 60) - 300);
}

// The watched source tells a value cut short from a damaged one: a link cut
// inside its CID ran out of input; a bad byte inside whole input did not.
TEST(DagCborRead, WatchedSourceTellsCutFromDamaged) {
  const std::string link = from_hex(
      "d82a5825"
      "00" +
      kCidV1);
  // The cut inputs end inside the digest, before the length byte of the link, and before a map's
  // first key. The damaged ones fail with bytes to spare: ff cannot start a value, and in the last
  // row the version 9 is refused although 42 bytes follow where 37 were announced.
  const struct {
    std::string input;
    bool ended;
  } cases[] = {{link.substr(0, link.size() - 5), true},
               {link.substr(0, 3), true},
               {from_hex("a2"), true},
               {from_hex("ff00"), false},
               {from_hex("d82a582500") + from_hex("09") + std::string(40, 'x'), false}};
  for (const auto& c : cases) {
    WatchedSource src(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    IpldValue value;
    // All of these fail; only the state of the source afterwards tells the two groups apart.
    EXPECT_FALSE(read_dag_cbor_value(src, value).ok()) << to_hex(c.input);
    EXPECT_EQ(src.ended(), c.ended) << to_hex(c.input);
  }
}
