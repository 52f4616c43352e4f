#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "big_number.hpp"
#include "cid/multibase.hpp"
#include "hex.hpp"

using namespace quarn;

namespace {

// The bases as this test states them, independent of the decoder's own table.
// bits: symbol width of a bit-packed base; 0 for a big-number base; -1 for identity.
struct BaseCase {
  MultibaseBase base;
  char prefix;
  const char* alphabet;
  int bits;
  bool padded;
  bool either_case;
};

const BaseCase kBases[] = {
    {MultibaseBase::Identity, '\0', "", -1, false, false},
    {MultibaseBase::Base2, '0', "01", 1, false, false},
    {MultibaseBase::Base8, '7', "01234567", 3, false, false},
    {MultibaseBase::Base10, '9', "0123456789", 0, false, false},
    {MultibaseBase::Base16, 'f', "0123456789abcdef", 4, false, true},
    {MultibaseBase::Base16Upper, 'F', "0123456789ABCDEF", 4, false, true},
    {MultibaseBase::Base32, 'b', "abcdefghijklmnopqrstuvwxyz234567", 5, false, true},
    {MultibaseBase::Base32Upper, 'B', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, false, true},
    {MultibaseBase::Base32Pad, 'c', "abcdefghijklmnopqrstuvwxyz234567", 5, true, true},
    {MultibaseBase::Base32PadUpper, 'C', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, true, true},
    {MultibaseBase::Base32Hex, 'v', "0123456789abcdefghijklmnopqrstuv", 5, false, true},
    {MultibaseBase::Base32HexUpper, 'V', "0123456789ABCDEFGHIJKLMNOPQRSTUV", 5, false, true},
    {MultibaseBase::Base32HexPad, 't', "0123456789abcdefghijklmnopqrstuv", 5, true, true},
    {MultibaseBase::Base32HexPadUpper, 'T', "0123456789ABCDEFGHIJKLMNOPQRSTUV", 5, true, true},
    {MultibaseBase::Base32Z, 'h', "ybndrfg8ejkmcpqxot1uwisza345h769", 5, false, false},
    {MultibaseBase::Base36, 'k', "0123456789abcdefghijklmnopqrstuvwxyz", 0, false, true},
    {MultibaseBase::Base36Upper, 'K', "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, false, true},
    {MultibaseBase::Base58Flickr, 'Z', "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ", 0, false,
     false},
    {MultibaseBase::Base58Btc, 'z', "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", 0, false,
     false},
    {MultibaseBase::Base64, 'm', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, false,
     false},
    {MultibaseBase::Base64Pad, 'M', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6,
     true, false},
    {MultibaseBase::Base64Url, 'u', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6,
     false, false},
    {MultibaseBase::Base64UrlPad, 'U', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6,
     true, false},
};

// Test-only encoder, written the slow and obvious way: one bit at a time for packed
// bases, repeated division for big numbers.
std::string encode_bits(const BaseCase& b, const std::string& bytes) {
  std::string text;
  unsigned symbol = 0;
  int taken = 0;
  for (unsigned char c : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      symbol = (symbol << 1) | ((c >> bit) & 1);
      if (++taken == b.bits) {
        text.push_back(b.alphabet[symbol]);
        symbol = 0;
        taken = 0;
      }
    }
  }
  if (taken > 0) text.push_back(b.alphabet[symbol << (b.bits - taken)]);
  const size_t quantum = b.bits == 5 ? 8 : 4;
  while (b.padded && text.size() % quantum != 0) text.push_back('=');
  return text;
}

std::string encode(const BaseCase& b, const std::string& bytes) {
  std::string text(1, b.prefix);
  if (b.bits < 0) return text + bytes;
  return text + (b.bits == 0 ? encode_big_number(b.alphabet, bytes) : encode_bits(b, bytes));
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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string unpadded(std::string s) { return s.substr(0, s.find('=')); }

// Decodes a prefixed text; "<fails>" when it does not decode.
std::string decoded(const std::string& text) {
  std::string out = "left over";
  return decode_multibase(text.data(), text.size(), out) ? out : "<fails>";
}

std::string random_bytes(std::mt19937& rng, size_t n, size_t leading_zeros) {
  std::string bytes(leading_zeros, '\0');
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng() & 0xFF));
  return bytes;
}

}  // namespace

TEST(Multibase, PrefixesSelectTheirBases) {
  for (const BaseCase& b : kBases) {
    MultibaseBase base;
    ASSERT_TRUE(multibase_base_of(b.prefix, base)) << b.prefix;
    EXPECT_EQ(base, b.base) << b.prefix;
    EXPECT_EQ(multibase_prefix(b.base), b.prefix);
  }
  for (const char c : std::string("aQxX1/ \x7f\x80\xc3")) {
    MultibaseBase base;
    EXPECT_FALSE(multibase_base_of(c, base)) << int(c);
  }
}

TEST(Multibase, Rfc4648Vectors) {
  struct Vector {
    const char* bytes;
    const char* base16;
    const char* base32;
    const char* base32hex;
    const char* base64;
  };
  const Vector vectors[] = {
      {"", "", "", "", ""},
      {"f", "66", "MY======", "CO======", "Zg=="},
      {"fo", "666F", "MZXQ====", "CPNG====", "Zm8="},
      {"foo", "666F6F", "MZXW6===", "CPNMU===", "Zm9v"},
      {"foob", "666F6F62", "MZXW6YQ=", "CPNMUOG=", "Zm9vYg=="},
      {"fooba", "666F6F6261", "MZXW6YTB", "CPNMUOJ1", "Zm9vYmE="},
      {"foobar", "666F6F626172", "MZXW6YTBOI======", "CPNMUOJ1E8======", "Zm9vYmFy"},
  };
  for (const Vector& v : vectors) {
    const std::string texts[] = {
        std::string("F") + v.base16,
        "f" + lower(v.base16),
        "f" + std::string(v.base16),
        std::string("C") + v.base32,
        "c" + lower(v.base32),
        "B" + unpadded(v.base32),
        "b" + lower(unpadded(v.base32)),
        std::string("T") + v.base32hex,
        "t" + lower(v.base32hex),
        "V" + unpadded(v.base32hex),
        "v" + lower(unpadded(v.base32hex)),
        std::string("M") + v.base64,
        "U" + std::string(v.base64),
        "m" + unpadded(v.base64),
        "u" + unpadded(v.base64),
    };
    for (const std::string& text : texts) EXPECT_EQ(decoded(text), v.bytes) << text;
  }
}

TEST(Multibase, BigNumberVectors) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"z2NEpo7TZRRrLZSi2U", "48656c6c6f20576f726c6421"},  // "Hello World!"
      {"z11233QC4", "0000287fb4cd"},
      {"z", ""},
      {"z1", "00"},
      {"z111", "000000"},
      {"z2", "01"},
      {"z12", "0001"},
      {"z5Q", "ff"},
      {"Z5p", "ff"},
      {"9", ""},
      {"9255", "ff"},
      {"90255", "00ff"},
      {"900256", "00000100"},
      {"k0", "00"},
      {"k73", "ff"},
      {"kZZ", "050f"},  // upper case turned to lower first: zz = 35 * 36 + 35
      {"K73", "ff"},
      {"Kzz", "050f"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(decoded(c.text)), c.hex) << c.text;
}

TEST(Multibase, EveryBaseRoundTrips) {
  std::mt19937 rng(20240601);
  for (const BaseCase& b : kBases) {
    for (size_t n = 0; n < 40; ++n) {
      const std::string bytes = random_bytes(rng, n, n % 3);
      const std::string text = encode(b, bytes);
      EXPECT_EQ(decoded(text), bytes) << b.prefix << " " << to_hex(bytes);
      if (b.either_case) {
        const std::string other = text.substr(0, 1) + swap_case(text.substr(1));
        EXPECT_EQ(decoded(other), bytes) << other;
      }
    }
  }
}

TEST(Multibase, LongBigNumbersRoundTrip) {
  // Long enough for the split conversion and the Karatsuba products to take part.
  std::mt19937 rng(7);
  for (const BaseCase& b : kBases) {
    if (b.bits != 0) continue;
    for (size_t n : {300, 1000, 4097}) {
      const std::string bytes = random_bytes(rng, n, n % 4);
      EXPECT_EQ(decoded(encode(b, bytes)), bytes) << b.prefix << " " << n;
    }
    // All-ones bytes make every carry run the whole way through.
    const std::string ones(2500, '\xff');
    EXPECT_EQ(decoded(encode(b, ones)), ones) << b.prefix;
  }
}

TEST(Multibase, LengthRulesOfUnpaddedBases) {
  // Lengths (mod 8) that leave fewer bits over than one symbol carries.
  struct Rule {
    char prefix;
    const char* lengths_mod_8;
  };
  const Rule rules[] = {{'0', "0"},     {'7', "036"},    {'f', "0246"},  {'F', "0246"},
                        {'b', "02457"}, {'B', "02457"},  {'v', "02457"}, {'V', "02457"},
                        {'h', "02457"}, {'m', "023467"}, {'u', "023467"}};
  for (const Rule& r : rules) {
    const BaseCase* b = nullptr;
    for (const BaseCase& c : kBases)
      if (c.prefix == r.prefix) b = &c;
    ASSERT_NE(b, nullptr);
    for (size_t n = 0; n <= 17; ++n) {
      // The zero symbol only, so no bits left over are ever set.
      const std::string text = std::string(1, r.prefix) + std::string(n, b->alphabet[0]);
      const bool allowed = std::string(r.lengths_mod_8).find(char('0' + n % 8)) != std::string::npos;
      EXPECT_EQ(decoded(text) != "<fails>", allowed) << text;
      if (allowed) {
        EXPECT_EQ(decoded(text), std::string(n * b->bits / 8, '\0')) << text;
      }
    }
  }
}

TEST(Multibase, MalformedTexts) {
  const std::string rejected[] = {
      "",     // no prefix
      "x00",  // unknown prefix
      "\xc3\xa9"
      "00",  // non-ASCII prefix
      "1abc",
      "Qm",         // "1" and "Q" are not prefixes
      "000000002",  // symbol outside the alphabet
      "7001",       // base8: the ninth bit is set
      "f0g",
      "f 000",
      "f000 ",  // outside the alphabet; no white space anywhere
      " f00",
      "fa10",  // odd length
      "bab",   // base32: bits left over are not zero
      "BAB",
      "baa==",  // "=" is no symbol of unpadded base32
      "v0w",
      "V0Z",  // base32hex ends at v
      "hYY",  // base32z is lower case only
      "hyb",  // base32z: bits left over are not zero
      "zl",
      "z0",
      "zO",
      "zI",  // not in base58btc
      "Z0",
      "Zl",
      "ZI",  // not in base58flickr
      "9a",
      "k-",
      "K.",  // outside the big-number alphabets
      "mA",
      "mAAAAA",  // base64: one symbol over a whole quantum
      "mAB",     // base64: bits left over are not zero
      "mAA=",    // "=" is no symbol of unpadded base64
      "m-_",
      "u+/",  // each alphabet's own two symbols
      "cAA",
      "caa======a",         // padded base32: whole quanta only
      "caaaaaaaa========",  // a quantum of padding alone
      "c========",
      "caaaaaa==",  // two "=" never end a base32 quantum
      "caaa=====",  // nor do five
      "ca=======",  // nor seven
      "caa=aaaaa",  // padding inside the text
      "cab======",  // bits left over are not zero
      "MAA",
      "MAA=",
      "MAAA==",  // padded base64: whole quanta with the right padding
      "MA===",
      "M====",
      "MAA==AAAA",  // padding before the last quantum
      "MAAB=",
      "UAB==",
  };
  for (const std::string& text : rejected) EXPECT_EQ(decoded(text), "<fails>") << text;
}

TEST(Multibase, PaddedTexts) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"c", ""},
      {"caa======", "00"},
      {"caaaa====", "0000"},
      {"caaaaa===", "000000"},
      {"caaaaaaa=", "00000000"},
      {"caaaaaaaa", "0000000000"},
      {"CAAAAAAAAAA======", "000000000000"},
      {"t00======", "00"},
      {"Tvs======", "ff"},
      {"M", ""},
      {"MAA==", "00"},
      {"MAAA=", "0000"},
      {"M//8=", "ffff"},
      {"U__8=", "ffff"},
      {"MAAAAAA==", "00000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(decoded(c.text)), c.hex) << c.text;
}

TEST(Multibase, IdentityTakesTheRestAsItIs) {
  const std::string text("\0a\0\xff=", 5);
  EXPECT_EQ(decoded(text), std::string("a\0\xff=", 4));
  EXPECT_EQ(decoded(std::string(1, '\0')), "");
}

TEST(Multibase, DecodeInBaseTakesNoPrefix) {
  std::string out;
  ASSERT_TRUE(decode_in_base(MultibaseBase::Base58Btc, "2NEpo7TZRRrLZSi2U", 17, out));
  EXPECT_EQ(out, "Hello World!");
  EXPECT_FALSE(decode_in_base(MultibaseBase::Base16, "zz", 2, out));
}

TEST(Multibase, HeadOfLongBigNumbers) {
  // A caller that reads only the first `head` bytes may get the result cut short after
  // them. Whichever way the decoder goes (first bytes from bounds, or the whole number
  // when the bounds leave them open), what comes out starts the full result.
  std::mt19937 rng(11);
  for (const BaseCase& b : kBases) {
    if (b.bits != 0) continue;
    std::vector<std::string> inputs;
    for (size_t n : {0, 1, 50, 104, 700, 1500, 3000}) inputs.push_back(random_bytes(rng, n, n % 3));
    // Runs of 00 or ff after the first bytes put the number within a hair of where
    // its first bytes change, so the bounds straddle it.
    for (const char fill : {'\0', '\xff'}) {
      for (size_t lead : {0, 2}) {
        inputs.push_back(random_bytes(rng, 104, lead) + std::string(1500, fill));
        inputs.push_back(random_bytes(rng, 34, lead) + std::string(1500, fill));
      }
    }
    inputs.push_back(std::string(1200, '\0') + random_bytes(rng, 1500, 0));  // zeros beyond the head
    for (const std::string& bytes : inputs) {
      const std::string text = encode(b, bytes);
      std::string full;
      ASSERT_TRUE(decode_multibase(text.data(), text.size(), full));
      ASSERT_EQ(full, bytes);
      for (size_t head : {size_t{0}, size_t{1}, size_t{34}, size_t{104}, size_t{106}, size_t{1000},
                          size_t{5000}, SIZE_MAX}) {
        std::string part = "left over";
        ASSERT_TRUE(decode_multibase(text.data(), text.size(), part, head));
        EXPECT_GE(part.size(), std::min(head, full.size())) << b.prefix << " " << head;
        EXPECT_EQ(to_hex(part), to_hex(full.substr(0, part.size()))) << b.prefix << " " << head;
      }
      // A symbol outside the alphabet fails however little is asked for.
      std::string bad = text;
      bad.back() = '/';
      std::string out;
      EXPECT_FALSE(decode_multibase(bad.data(), bad.size(), out, 104)) << b.prefix;
    }
    // A long random number is indeed cut short when little is asked for.
    const std::string text = encode(b, random_bytes(rng, 3000, 0));
    std::string part;
    ASSERT_TRUE(decode_multibase(text.data(), text.size(), part, 104));
    EXPECT_EQ(part.size(), 104u) << b.prefix;
  }
}
