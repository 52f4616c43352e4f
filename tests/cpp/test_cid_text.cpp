// CID text (parse_cid_text): the "/ipfs/" cut, the length rule, the bare "Qm" form,
// multibase prefixes, the failure kinds, long texts, and the shared fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "big_number.hpp"
#include "bytes/byte_source.hpp"
#include "cid/cid.hpp"
#include "cid/cid_text.hpp"
#include "cid/multibase.hpp"
#include "fixtures.hpp"
#include "hex.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

const std::string kZeros32Hex(64, '0');
const std::string kV0Zeros = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";
const std::string kV1Zeros = "bafyrei" + std::string(52, 'a');

// What a text parses to: an error, or the components written as
// "v<version> <codec hex> <hash code hex> <digest hex>".
std::string parsed(const std::string& text) {
  Cid cid;
  const CidError e = parse_cid_text(text.data(), text.size(), cid);
  if (e != CidError::None) return message(e);
  std::ostringstream s;
  s << 'v' << int(cid.version) << std::hex << ' ' << cid.codec << ' ' << cid.hash_code << ' '
    << to_hex(std::string(reinterpret_cast<const char*>(cid.digest), cid.digest_size));
  return s.str();
}

CidError error_of(const std::string& text) {
  Cid cid;
  return parse_cid_text(text.data(), text.size(), cid);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string swap_case(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string base58btc(const std::string& bytes) {
  return encode_big_number("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", bytes);
}

const std::string kV1ZerosResult = "v1 71 12 " + kZeros32Hex;
const std::string kV0ZerosResult = "v0 70 12 " + kZeros32Hex;
const std::string kShort = "Input too short";
const std::string kMultihash = "Failed to parse multihash";

}  // namespace

TEST(ParseCidText, Table) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      // Shorter than two bytes, after the cut.
      {"", kShort},
      {"b", kShort},
      {"/ipfs/", kShort},
      {"/ipfs/b", kShort},
      {"x/ipfs/", kShort},
      // The cut at the first "/ipfs/", wherever it stands; nothing else is removed.
      {"/ipfs/" + kV1Zeros, kV1ZerosResult},
      {"https://gateway.example/ipfs/" + kV1Zeros, kV1ZerosResult},
      {"anything at all/ipfs/" + kV0Zeros, kV0ZerosResult},
      {"/ipfs//ipfs/" + kV1Zeros, kMultihash},
      {"/ipfs/" + kV1Zeros + "/file", kMultihash},
      {"ipfs://" + kV1Zeros, kMultihash},
      {"/ipns/" + kV1Zeros, kMultihash},
      {" " + kV1Zeros, kMultihash},
      {kV1Zeros + " ", kMultihash},
      {kV1Zeros + "\n", kMultihash},
      // The bare version-0 form: 46 bytes beginning "Qm", base58btc as a whole.
      {kV0Zeros, kV0ZerosResult},
      {kV0Zeros + "1", kMultihash},  // 47 bytes: "Q" is no prefix
      {kV0Zeros.substr(0, 45), kMultihash},
      {"qm" + kV0Zeros.substr(2), kMultihash},
      {"QM" + kV0Zeros.substr(2), kMultihash},
      {kV0Zeros.substr(0, 45) + "0", kMultihash},
      {kV0Zeros.substr(0, 45) + "O", kMultihash},
      {kV0Zeros.substr(0, 45) + "I", kMultihash},
      {kV0Zeros.substr(0, 45) + "l", kMultihash},
      // 46 bytes beginning "Qm" whose number is bigger than 34 bytes: still base58btc,
      // and what it decodes to is read as bytes.
      {"Qm" + std::string(44, 'z'), "Unrecognized CID version"},
      // A multibase text whose bytes are 0x12 0x20 and 32 more gives version 0.
      {"z" + kV0Zeros, kV0ZerosResult},
      {"f1220" + kZeros32Hex, kV0ZerosResult},
      {"f1220" + kZeros32Hex + "ff", kV0ZerosResult},  // bytes after the digest ignored
      // Version 1 in several forms and cases.
      {kV1Zeros, kV1ZerosResult},
      {upper(kV1Zeros), kV1ZerosResult},
      {"b" + upper(kV1Zeros.substr(1)), kV1ZerosResult},
      {"B" + kV1Zeros.substr(1), kV1ZerosResult},
      {"f01711220" + kZeros32Hex, kV1ZerosResult},
      {"F01711220" + kZeros32Hex, kV1ZerosResult},
      {"F" + upper("01711220" + kZeros32Hex), kV1ZerosResult},
      {"bafkqaaa", "v1 55 0 "},
      {"bafkqaaaaaa", "v1 55 0 "},   // extra symbols past the CID, length rule still kept
      {"bafkqaaaaaaa", kMultihash},  // 11 symbols: a length base32 never has
      {"bafkqaab", kMultihash},      // bits left over are not zero
      {std::string("\0\x01\x55\x00\x00", 5), "v1 55 0 "},  // identity base (not from R)
      {std::string("\0", 1), kShort},
      {std::string("\0\x01", 2), "unexpected end of file"},
      {"f0155"
       "1240" +
           std::string(128, 'a'),
       "v1 55 12 " + std::string(128, 'a')},
      // Codes of any size come through whole.
      {"f01ffffffff0f"
       "ffffffff0f"
       "00",
       "v1 ffffffff ffffffff "},
      {"f01ffffffffffffffffff01"
       "808080808080808080"
       "01"
       "00",
       "v1 ffffffffffffffff 8000000000000000 "},
      // The failure kinds of read_cid, through text.
      {"f", kShort},
      {"f0", kMultihash},  // odd length
      {"f01", "unexpected end of file"},
      {"f0180", "unexpected end of file"},
      {"f8100", "Failed to decode unsigned varint format"},
      {"f0181007112", "Failed to decode unsigned varint format"},  // codec not minimal
      {"f" + std::string(20, 'f') + "71", "Failed to decode unsigned varint format"},
      {"f0070"
       "1220" +
           kZeros32Hex,
       "CIDv0 cannot be specified in CIDv1 format"},
      {"f0271"
       "1220" +
           kZeros32Hex,
       "Unrecognized CID version"},
      {"f1221" + kZeros32Hex, "Unrecognized CID version"},
      {"f1220" + kZeros32Hex.substr(2), "failed to fill whole buffer"},
      {"f0171", kMultihash},
      {"f017112", kMultihash},
      {"f01711220" + kZeros32Hex.substr(2), kMultihash},
      {"f01711241" + std::string(130, '0'), kMultihash},
      {"f0171ffffffffffffffffffff0100", kMultihash},  // hash code varint overflows
      {"f01711281"
       "00" +
           kZeros32Hex,
       kMultihash},  // size varint not minimal
      // Prefixes: unknown ones and non-ASCII ones.
      {"Xafy", kMultihash},
      {"\xc3\xa9"
       "bafy",
       kMultihash},
      {"1abc", kMultihash},
      {"=aa", kMultihash},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.result) << to_hex(c.text);
}

TEST(ParseCidText, ErrorKinds) {
  EXPECT_EQ(error_of(""), CidError::CidTextTooShort);
  EXPECT_EQ(error_of("x1"), CidError::MultihashUnreadable);
  EXPECT_EQ(error_of("f0271"), CidError::VersionUnrecognised);
  EXPECT_EQ(error_of("f8100"), CidError::VarintMalformed);
  EXPECT_EQ(error_of("f01"), CidError::InputEnded);
  EXPECT_EQ(error_of("f1220"), CidError::InputEndedInDigest);
  EXPECT_EQ(error_of("f0070"), CidError::ExplicitVersionZero);
}

// Where a failure is found, as a byte offset in the text: the first byte that
// cannot stand (a prefix, a character, the last symbol holding bits that must be
// zero, a run of padding), where the text ends when it is too short or its bytes
// end too soon, and for a bad byte of the decoded CID the symbol holding that
// byte's first bit; a big number has no such symbol, so no position applies.
// A character outside the alphabet is found before a length or padding it spoils.
TEST(ParseCidText, FailurePositions) {
  const size_t none = kNoTextPosition;
  struct Case {
    std::string text;
    std::string error;
    size_t at;
  };
  const Case cases[] = {
      {"", kShort, 0},
      {"b", kShort, 1},
      {"/ipfs/b", kShort, 7},
      {"xafy", kMultihash, 0},
      {"\xc3\xa9"
       "bafy",
       kMultihash, 0},
      {"x/ipfs/xafy", kMultihash, 7},
      {"bafy!", kMultihash, 4},
      {"ba", kMultihash, 2},         // one base32 symbol: the text ends mid-byte
      {"bafkqaab", kMultihash, 7},   // the last symbol's spare bits are not zero
      {"cafkqaa", kMultihash, 7},    // a padded base needs whole quanta
      {"MAAAA====", kMultihash, 5},  // a whole quantum of padding
      {"MAA=A", kMultihash, 3},      // "=" before the end
      {kV0Zeros.substr(0, 45) + "0", kMultihash, 45},
      {"z0", kMultihash, 1},
      {"f0271", "Unrecognized CID version", 1},
      {"/ipfs/f0271", "Unrecognized CID version", 7},
      {"f01ff", "unexpected end of file", 5},
      {"f0181007112", "Failed to decode unsigned varint format", 3},
      {"bagaqa", "Failed to decode unsigned varint format", 2},  // 01 81 00: byte 1 in symbol 1
      {"bafyreqi", kMultihash, 5},  // 01 71 12 41: a digest size of 65 in byte 3, symbol 4
      {"f1220" + kZeros32Hex.substr(2), "failed to fill whole buffer", 67},
      {std::string("\0\x02\x71", 3), "Unrecognized CID version", 1},  // identity base
      {"zBn", "Unrecognized CID version", none},                      // 02 71 as one base58 number
      {"z2", "unexpected end of file", 2},
      {"9256", kMultihash, 4},  // 01 00: the multihash is missing
      // A bad character where it stands, in every family of base, also where it
      // leaves a length or a padding that the base does not allow.
      {"bafk1aa", kMultihash, 4},
      {"BA1K", kMultihash, 2},
      {"caa=aaaaa========", kMultihash, 3},  // "=" inside, then a whole quantum of it
      {"f0g1", kMultihash, 2},
      {"hyly", kMultihash, 2},
      {"hYyy", kMultihash, 1},  // base32z has no capitals
      {"MAXE\xc3\xa9"
       "BYw0",
       kMultihash, 4},
      {"MAA==AAAA====", kMultihash, 3},
      {"MA-AA=", kMultihash, 2},
      {"mA=AAA", kMultihash, 2},
      {"uA+AAA", kMultihash, 2},
      {"92x56", kMultihash, 2},
      {"k2j-", kMultihash, 3},
      {"zBOn", kMultihash, 2},
      {"ZbIn", kMultihash, 2},
      {"Qm" + std::string(10, '1') + "0" + std::string(33, '1'), kMultihash, 12},
  };
  for (const Case& c : cases) {
    Cid cid;
    size_t at = 12345;
    const CidError e = parse_cid_text(c.text.data(), c.text.size(), cid, &at);
    EXPECT_EQ(message(e), c.error) << c.text;
    EXPECT_EQ(at, c.at) << c.text;
  }
}

TEST(ParseCidText, OneCidInEveryBase) {
  // 0x01 0x71 0x12 0x20 and a 32-byte digest, written in each of the 23 bases.
  const std::string hex = "01711220785197229dc8bb1152945da58e2348f7e279eeded06cc2ca736d0e879858b501";
  const std::string expected = "v1 71 12 " + hex.substr(8);
  const std::string texts[] = {
      std::string(1, '\0') + from_hex(hex),
      "0000000010111000100010010001000000111100001010001100101110010001010011101110010001011101"
      "1000100010101001010010100010111011010010110001110001000110100100011110111111000100111100"
      "1111011101101111011010000011011001100001011001010011100110110110100001110100001111001100"
      "0010110001011010100000001",
      "7002704221007412145621235621354212451213551307043221737423636733664066302624715550350363"
      "026132401",
      "92800712412650502979968944428230969415311569998494182720911204179194479434478376236289",
      "f" + hex,
      "F" + upper(hex),
      "bafyreidykglsfhoixmivffc5uwhcgshx4j465xwqntbmu43nb2dzqwfvae",
      "BAFYREIDYKGLSFHOIXMIVFFC5UWHCGSHX4J465XWQNTBMU43NB2DZQWFVAE",
      "cafyreidykglsfhoixmivffc5uwhcgshx4j465xwqntbmu43nb2dzqwfvae======",
      "CAFYREIDYKGLSFHOIXMIVFFC5UWHCGSHX4J465XWQNTBMU43NB2DZQWFVAE======",
      "v05oh483oa6bi57e8nc8l552tkm726i7ns9sutnmgdj1cksrd1q3pgm5l04",
      "V05OH483OA6BI57E8NC8L552TKM726I7NS9SUTNMGDJ1CKSRD1Q3PGM5L04",
      "t05oh483oa6bi57e8nc8l552tkm726i7ns9sutnmgdj1cksrd1q3pgm5l04======",
      "T05OH483OA6BI57E8NC8L552TKM726I7NS9SUTNMGDJ1CKSRD1Q3PGM5L04======",
      "hyfatredakgm1f8qezceiffn7ws8ng18zhjh67zsopubcwh5pb4d3osfiyr",
      "k2jvsl8e0pult6z0p6x4xup9xm5pv97xqxbp3dxs73nuvw92w99iuzgh",
      "K2JVSL8E0PULT6Z0P6X4XUP9XM5PV97XQXBP3DXS73NUVW92W99IUZGH",
      "ZCPUaTw7yHABvCrjpWHdcKoJvWqVTBjcoKU9h7kGFa4Qiv4vK",
      "zdpuAtX7ZibcWdSKQwiDCkPjWwRvtcKCPku9H7LhgA4qJW4Wk",
      "mAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
      "MAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
      "uAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
      "UAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
  };
  std::vector<char> prefixes;
  for (const std::string& text : texts) {
    EXPECT_EQ(parsed(text), expected) << text;
    prefixes.push_back(text[0]);
    // Case rules: the either-case bases take the other case too; in the others the
    // other case is other symbols (or none).
    const std::string swapped = text.substr(0, 1) + swap_case(text.substr(1));
    if (swapped == text) continue;
    const std::string either_case = "fFbBcCvVtTkK";
    if (either_case.find(text[0]) != std::string::npos) {
      EXPECT_EQ(parsed(swapped), expected) << swapped;
    } else {
      EXPECT_NE(parsed(swapped), expected) << swapped;
      if (text[0] == 'h') {
        EXPECT_EQ(parsed(swapped), kMultihash) << swapped;
      }
    }
  }
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(std::unique(prefixes.begin(), prefixes.end()) - prefixes.begin(), 23);
}

TEST(ParseCidText, BaseSpecificRules) {
  const std::string v0 = "1220" + std::string(64, 'a');  // 0x12 0x20, 32 bytes 0xaa
  const std::string v0_result = "v0 70 12 " + std::string(64, 'a');
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      // Padded forms: whole quanta, "=" only at the very end.
      {"cciqkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkq=", v0_result},
      {"cciqkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkq", kMultihash},
      {"cciqkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkq==", kMultihash},
      {"bciqkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkq", v0_result},
      {"bciqkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkq=", kMultihash},
      {"MEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg==", v0_result},
      {"MEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg=", kMultihash},
      {"MEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg", kMultihash},
      {"mEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg", v0_result},
      {"mEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg==", kMultihash},
      {"mEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqh", kMultihash},  // bits left over
      {"MEiC=qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg=", kMultihash},
      {"UEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg==", v0_result},
      {"uEiC-qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg", "v0 70 12 be" + std::string(62, 'a')},
      {"mEiC-qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg", kMultihash},  // "-" is base64url's
      // Big-number bases: each leading zero digit is one zero byte.
      {"z1" + kV0Zeros, "CIDv0 cannot be specified in CIDv1 format"},  // 00 12 20 ...
      {"911", "unexpected end of file"},  // the byte 0x0b: version 11, codec missing
      {"9001", "CIDv0 cannot be specified in CIDv1 format"},
      {"k01", "CIDv0 cannot be specified in CIDv1 format"},  // 00 01: version 0, codec 1
      {"K01", "CIDv0 cannot be specified in CIDv1 format"},
      {"z11", "CIDv0 cannot be specified in CIDv1 format"},
      {"Z1", "unexpected end of file"},  // one zero byte: the codec is missing
      {"z", kShort},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.result) << c.text;
}

TEST(ParseCidText, LongTextsReadOnlyTheirStart) {
  // A long big-number text is decoded only as far as a CID can reach, with the same
  // result as reading the CID from the whole decoded text.
  std::mt19937 rng(4242);
  auto random_bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() & 0xFF));
    return s;
  };
  const std::string cid_hex = "01711220" + std::string(64, '5');
  std::vector<std::string> payloads = {
      from_hex(cid_hex) + random_bytes(3000),
      from_hex(cid_hex) + std::string(3000, '\0'),  // near ties: bounds straddle the head
      from_hex(cid_hex) + std::string(3000, '\xff'),
      from_hex("1220") + std::string(32, '\x07') + std::string(2000, '\0'),
      from_hex("01ffffffffffffffffff01") + random_bytes(2000),
      std::string(1, '\0') + from_hex("1220") + random_bytes(2000),
  };
  for (int i = 0; i < 10; ++i) payloads.push_back(random_bytes(1500 + 197 * i));
  for (const std::string& bytes : payloads) {
    const std::string text = "z" + base58btc(bytes);
    Cid expected;
    MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const CidError expected_error = read_cid(src, expected);
    Cid cid;
    ASSERT_EQ(parse_cid_text(text.data(), text.size(), cid), expected_error) << text.substr(0, 60);
    if (expected_error == CidError::None) {
      EXPECT_TRUE(cid == expected);
    }
    // One symbol outside the alphabet anywhere still fails.
    std::string bad = text;
    bad[bad.size() / 2] = '0';
    EXPECT_EQ(error_of(bad), CidError::MultihashUnreadable);
  }
  EXPECT_EQ(parsed("z" + base58btc(from_hex(cid_hex) + std::string(3000, '\0'))),
            "v1 71 12 " + std::string(64, '5'));
}

TEST(ParseCidText, HugeTextsFailOrDecodeQuickly) {
  // Megabyte texts in every big-number base and in the "Qm" style. Converting such a
  // big number whole takes about half a second; only its first bytes are worked out.
  std::mt19937 rng(99);
  const char* alphabets[] = {
      "9"
      "0123456789",
      "k"
      "0123456789abcdefghijklmnopqrstuvwxyz",
      "K"
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "Z"
      "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ",
      "z"
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz",
      "Q"
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
  for (const char* a : alphabets) {
    const std::string alphabet(a + 1);
    std::string text(1, a[0]);
    if (a[0] == 'Q') text += "m";
    while (text.size() < (size_t{1} << 20)) text.push_back(alphabet[rng() % alphabet.size()]);
    Cid cid;
    const CidError e = parse_cid_text(text.data(), text.size(), cid);
    if (a[0] == 'Q') {
      EXPECT_EQ(e, CidError::MultihashUnreadable);
    }
  }
}

// ---- The shared fixtures ----

namespace {

const fs::path kMultibaseFixtures = fixtures_root() / "multibase";

std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  return fields;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

uint64_t parse_code(const std::string& s) { return std::stoull(s, nullptr, 0); }

}  // namespace

TEST(CidTextFixtures, Vectors) {
  const fs::path csv = kMultibaseFixtures / "cid-text-vectors.csv";
  if (!fs::exists(csv)) GTEST_SKIP() << "fixtures absent: " << csv;
  const std::vector<std::string> lines = read_lines(csv);
  ASSERT_GT(lines.size(), 1u);
  const std::vector<std::string> header = split_csv_line(lines[0]);
  ASSERT_EQ(header[0], "cid_text");
  ASSERT_EQ(header[9], "cid_binary_hex");
  size_t rows = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const std::vector<std::string> f = split_csv_line(lines[i]);
    ASSERT_GE(f.size(), 11u) << lines[i];
    const std::string& text = f[0];
    ++rows;

    // The multibase layer alone: the text decodes to the binary CID.
    std::string bytes;
    const bool bare_v0 = text.size() == 46 && text.compare(0, 2, "Qm") == 0;
    ASSERT_TRUE(bare_v0 ? decode_in_base(MultibaseBase::Base58Btc, text.data(), text.size(), bytes)
                        : decode_multibase(text.data(), text.size(), bytes))
        << text;
    EXPECT_EQ(to_hex(bytes), f[9]) << text;

    // The whole parse: every component.
    Cid cid;
    ASSERT_EQ(parse_cid_text(text.data(), text.size(), cid), CidError::None) << text;
    EXPECT_EQ(cid.version, std::stoi(f[2])) << text;
    EXPECT_EQ(cid.codec, parse_code(f[3])) << text;
    EXPECT_EQ(cid.hash_code, parse_code(f[5])) << text;
    EXPECT_EQ(cid.digest_size, std::stoi(f[7])) << text;
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(cid.digest), cid.digest_size)), f[8]) << text;
    // The one text form: as DAG-JSON writes it, where the row gives it.
    if (!f[10].empty()) {
      EXPECT_EQ(cid_to_text(cid), f[10]) << text;
    }
    // The same CID behind a path.
    EXPECT_EQ(parsed("/ipfs/" + text), parsed(text));
  }
  EXPECT_EQ(rows, 17u);
}

TEST(CidTextFixtures, AtprotoSyntaxLists) {
  const fs::path valid = kMultibaseFixtures / "atproto-interop" / "cid_syntax_valid.txt";
  const fs::path invalid = kMultibaseFixtures / "atproto-interop" / "cid_syntax_invalid.txt";
  if (!fs::exists(valid) || !fs::exists(invalid)) GTEST_SKIP() << "fixtures absent";
  // Syntax-level lists: some "valid" ones are no decodable CID, and the CIDv0 that
  // ATProto rejects is a valid generic CID. Every listed text is judged here.
  struct Expect {
    const char* text;
    const char* result;
  };
  const Expect expected[] = {
      {"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "v1 70 12 "},
      {"zdj7WWeQ43G6JJvLWQWZpyHuAMq6uYWRjkBXFad11vE2LHhQ7", "v1 70 12 "},
      {"bafybeie5gq4jxvzmsym6hjlwxej4rwdoxt7wadqvmmwbqi7r27fclha2va", "v1 70 12 "},
      {"mBcDxtdWx0aWhhc2g+", "Failed to parse multihash"},  // 17 symbols of base64
      {"z7x3CtScH765HvShXT", "Failed to parse multihash"},  // 01 70, then size 0x6d
      {"zdj7WhuEjrB52m1BisYCtmjH1hSKa7yZ3jEZ9JcXaFRD51wVz", "v1 70 12 "},
      {"7134036155352661643226414134664076", "Failed to parse multihash"},  // base8 length
      {"f017012202c5f688262e0ece8569aa6f94d60aad55ca8d9d83734e4a7430d0cff6588ec2b",
       "v1 70 12 2c5f688262e0ece8569aa6f94d60aad55ca8d9d83734e4a7430d0cff6588ec2b"},
      {"example.com", "Failed to parse multihash"},
      {"https://example.com", "Failed to parse multihash"},
      {"cid:bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "Failed to parse multihash"},
      {".", "Input too short"},
      {"12345", "Failed to parse multihash"},
      {" bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "Failed to parse multihash"},
      {"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi ", "Failed to parse multihash"},
      {"bafybe igdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "Failed to parse multihash"},
      {"QmbWqxBEKC3P8tqsKc98xmWNzrzDtRLMiMPL8wBuTGsMnR", "v0 70 12 "},
      {"noop", "Failed to parse multihash"},
  };
  size_t seen = 0;
  for (const fs::path& p : {valid, invalid}) {
    for (const std::string& line : read_lines(p)) {
      if (line.empty() || line[0] == '#') continue;
      ++seen;
      const Expect* e = nullptr;
      for (const Expect& x : expected)
        if (line == x.text) e = &x;
      ASSERT_NE(e, nullptr) << "no expectation for [" << line << "] in " << p;
      const std::string got = parsed(line);
      // A result given up to the digest checks only the components named.
      EXPECT_EQ(got.substr(0, std::string(e->result).size()), e->result) << line;
      if (got.compare(0, 1, "v") == 0) {
        Cid cid;
        parse_cid_text(line.data(), line.size(), cid);
        EXPECT_EQ(parsed(cid_to_text(cid)), got) << line;  // the text form reads back
      }
    }
  }
  EXPECT_EQ(seen, sizeof(expected) / sizeof(expected[0]));
}
