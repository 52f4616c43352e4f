// The hashes of src/hash against published vectors (FIPS 180-4 examples, RFC 7693
// appendices, the BLAKE2 reference vectors), the two SHA-256 paths against each
// other, check_digest and the name tables, and the digests of real blocks: the
// codec fixtures named by their CIDs and the archives' blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "car/car_reader.hpp"
#include "cid/cid_text.hpp"
#include "cid/codec_name.hpp"
#include "fixtures.hpp"
#include "hash/blake2b.hpp"
#include "hash/blake2s.hpp"
#include "hash/multihash.hpp"
#include "hash/sha1.hpp"
#include "hash/sha256.hpp"
#include "hash/sha512.hpp"
#include "hex.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

// Only a view: the pointer holds as long as s lives and its buffer is not reallocated.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Copies by length, so a zero byte inside a digest does not cut it short.
std::string text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Three bytes and their padding fit one block. The 56 bytes of k448 do not: SHA-1 and SHA-256
// append at least 9 bytes, and 56 + 9 = 65 exceeds their 64-byte block, so the padding spills into
// a second one.
const std::string kAbc = "abc";
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// These 112 bytes do the same to SHA-512, whose padding takes at least 17 bytes: 112 + 17 = 129,
// one more than its 128-byte block.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";
// 1000000 is 15625 times 64, so for SHA-1 and SHA-256 the message fills its blocks exactly and the
// padding gets a block of its own. For SHA-512 it ends in a half block, as 7812 times 128 leaves
// 64 bytes.
const std::string kMillionA(1000000, 'a');

std::string sha256_hex(Sha256Path path, const std::string& s) {
  uint8_t out[kSha256Size];
  sha256_on(path, bytes(s), s.size(), out);
  return to_hex(text(out, sizeof out));
}

std::string digest_hex(uint64_t code, const std::string& s) {
  uint8_t out[64];
  // hash_digest returns the digest's length, and only that many bytes are turned into hex; the
  // rest of out is uninitialised.
  const size_t n = hash_digest(code, bytes(s), s.size(), out);
  return to_hex(text(out, n));
}

std::vector<Sha256Path> sha256_paths() {
  std::vector<Sha256Path> paths{Sha256Path::Portable};
  // Running the SHA instructions on a processor without them raises an illegal-instruction fault,
  // so this path is listed only after asking for it.
  if (sha256_path_available(Sha256Path::ShaInstructions)) paths.push_back(Sha256Path::ShaInstructions);
  return paths;
}

// The generator is taken by reference, so successive calls continue one sequence. The standard
// fixes the numbers mt19937 gives for a seed, and using them raw, without a distribution, keeps
// the data the same from run to run and a failing size repeatable.
std::string random_bytes(std::mt19937& random, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps line-ending translation from changing the bytes to be hashed. A file that
  // cannot be opened gives an empty string and no error, so a caller has to check for it
  // separately.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Sha256, FipsExamplesOnEveryPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (Sha256Path path : sha256_paths())
    for (const auto& c : cases)
      EXPECT_EQ(sha256_hex(path, c.first), c.second)
          << "path " << int(path) << ", " << c.first.size() << " bytes";
}

// The SHA instructions and the portable code agree on every tail length, across
// block boundaries, at unaligned addresses, and from arbitrary chaining states.
TEST(Sha256, BothPathsAgree) {
  // This skip also covers the direct calls to sha256_blocks_sha_ni further down, which do no check
  // of their own here.
  if (!sha256_path_available(Sha256Path::ShaInstructions)) GTEST_SKIP() << "no SHA instructions here";
  std::mt19937 random(20240611);
  std::vector<size_t> sizes;
  // 0 to 255 already gives each tail length from 0 to 63 behind zero, one, two and three full
  // blocks.
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  // After 65536 bytes, which are 1024 full blocks, a tail of 55 is the longest that still fits its
  // 9 bytes of padding into the same block (55 + 9 = 64); 56 needs one more.
  for (size_t n : {4095, 4096, 4097, 65536 + 55, 65536 + 56}) sizes.push_back(n);
  for (size_t n : sizes) {
    // One byte more than n, so that dropping the first still leaves n bytes to hash.
    const std::string s = random_bytes(random, n + 1);
    const std::string data = s.substr(1);  // also read from s + 1, unaligned
    EXPECT_EQ(sha256_hex(Sha256Path::ShaInstructions, data), sha256_hex(Sha256Path::Portable, data)) << n;
    uint8_t a[kSha256Size], b[kSha256Size];
    // The same n bytes again, now read in place one byte past the start of the buffer. Code that
    // assumed aligned 16-byte loads would fault or differ here but could pass on the copy in data.
    sha256_on(Sha256Path::ShaInstructions, bytes(s) + 1, n, a);
    sha256_on(Sha256Path::Portable, bytes(s) + 1, n, b);
    EXPECT_EQ(text(a, sizeof a), text(b, sizeof b)) << n;
  }
  for (int round = 0; round < 50; ++round) {
    uint32_t x[8], y[8];
    // Both states start equal and random. Whole-message hashing reaches the block functions only
    // from the fixed initial state or one derived from it, so an error in loading or storing the
    // eight words in some other state is looked for here.
    for (int i = 0; i < 8; ++i) x[i] = y[i] = uint32_t(random());
    // One to five blocks, so the step from one block to the next within a single call is covered
    // too.
    const size_t blocks = 1 + random() % 5;
    const std::string s = random_bytes(random, 64 * blocks);
    // The block functions update the state in place and take whole blocks only; no padding or
    // length is added, hence the exact multiple of 64 bytes.
    sha256_blocks_sha_ni(x, bytes(s), blocks);
    sha256_blocks_portable(y, bytes(s), blocks);
    // Copied into vectors because comparing the arrays themselves would compare their addresses.
    EXPECT_EQ(std::vector<uint32_t>(x, x + 8), std::vector<uint32_t>(y, y + 8)) << round;
  }
}

TEST(Sha1, FipsExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // SHA-1 shares SHA-256's block size and padding, so the same messages meet the same edges: one
  // block, a spilled padding, and a message that ends on a block border.
  for (const auto& c : cases) {
    uint8_t out[kSha1Size];
    sha1(bytes(c.first), c.first.size(), out);
    EXPECT_EQ(to_hex(text(out, sizeof out)), c.second) << c.first.size() << " bytes";
  }
}

TEST(Sha512, FipsExamplesOfTheFamily) {
  struct Case {
    Sha512Variant variant;
    // A reference to the constants above, so the table does not copy the million-byte message.
    const std::string& message;
    std::string digest;
  } cases[] = {
      {Sha512Variant::Sha512, kAbc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423"
       "643ce80e2a9ac94fa54ca49f"},
      {Sha512Variant::Sha512, k448,
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad8"
       "5c7"
       "a71dd70354ec631238ca3445"},
      {Sha512Variant::Sha512, k896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d32"
       "9ee"
       "b6dd26545e96e55b874be909"},
      {Sha512Variant::Sha512, kMillionA,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009"
       "c5c"
       "2c49aa2e4eadb217ad8cc09b"},
      {Sha512Variant::Sha384, kAbc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Sha512Variant::Sha512_224, kAbc, "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
      {Sha512Variant::Sha512_256, kAbc, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    sha512(c.variant, bytes(c.message), c.message.size(), out);
    // out has room for the longest variant, and sha512_size picks the part that counts: 48 bytes
    // for Sha384, 28 for Sha512_224, 32 for Sha512_256. The shorter variants are not cut from the
    // SHA-512 digest, since each has its own initial state: abc gives ddaf35a1... for Sha512 but
    // cb00753f... for Sha384.
    EXPECT_EQ(to_hex(text(out, sha512_size(c.variant))), c.digest)
        << "variant " << int(c.variant) << ", " << c.message.size() << " bytes";
  }
}

TEST(Blake2, PublishedVectors) {
  struct Case {
    bool s;  // BLAKE2s rather than BLAKE2b
    std::string message;
    // Output length in bytes. BLAKE2 mixes it into the initial state, so a shorter digest is not a
    // prefix of a longer one: BLAKE2b of abc starts with ba80a53f at 64 bytes and with bddd813c at
    // 32.
    size_t size;
    std::string digest;
  } cases[] = {
      // RFC 7693, appendix A and appendix B
      {false, kAbc, 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38"
       "aa8"
       "dbf1925ab92386edd4009923"},
      {true, kAbc, 32, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      // the reference implementation's keyless vectors
      {false, "", 64,
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a6"
       "85b"
       "1448b755d56f701afe9be2ce"},
      {false, kAbc, 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {false, "", 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {true, "", 32, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    if (c.s)
      blake2s(bytes(c.message), c.message.size(), out, c.size);
    else
      blake2b(bytes(c.message), c.message.size(), out, c.size);
    EXPECT_EQ(to_hex(text(out, c.size)), c.digest) << (c.s ? "blake2s-" : "blake2b-") << 8 * c.size;
  }
}

// BLAKE2's last block is the one holding the final byte, never an empty block after
// a full one: the digests of n and n + 1 bytes around the block size differ, and
// the multihash codes reach the same function as the direct call.
TEST(Blake2, BlockEdgesAndCodes) {
  std::mt19937 random(5);
  const std::string s = random_bytes(random, 300);
  std::vector<std::string> seen;
  // 63 to 65 straddle the 64-byte block of BLAKE2s and 127 to 129 the 128-byte block of BLAKE2b.
  // 256 fills whole blocks of both, and 257 puts a single byte into a new one.
  for (size_t n : {63, 64, 65, 127, 128, 129, 256, 257}) {
    uint8_t b[32], t[32];
    blake2b(bytes(s), n, b, 32);
    blake2s(bytes(s), n, t, 32);
    EXPECT_EQ(digest_hex(kBlake2b256Code, s.substr(0, n)), to_hex(text(b, 32)));
    EXPECT_EQ(digest_hex(kBlake2s256Code, s.substr(0, n)), to_hex(text(t, 32)));
    // The inputs are prefixes of one string, so equal digests would mean that a length or a
    // trailing byte was lost at a block edge.
    for (const std::string& d : seen) EXPECT_NE(d, to_hex(text(b, 32)));
    seen.push_back(to_hex(text(b, 32)));
  }
}

// For the hashes of fixed output a shorter digest matches as a prefix, and a longer one never
// does. Identity compares the whole data, so ab does not match abc. For BLAKE2 the code fixes the
// length, so 32 bytes cut from the 64-byte digest are no match under 0xb220.
TEST(Multihash, CheckDigest) {
  const std::string sha256_abc = from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string blake2b256_abc =
      from_hex("bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  const std::string blake2b512_abc = from_hex(
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38a"
      "a8"
      "dbf1925ab92386edd4009923");
  std::string flipped = sha256_abc;
  // Changes the lowest bit of the last byte, ad to ac, so the digest differs only at index 31.
  // That is why its first 31 bytes must still match.
  flipped[31] = char(flipped[31] ^ 1);
  // Short names keep each row of the table on one line.
  const DigestCheck M = DigestCheck::Match, X = DigestCheck::Mismatch, U = DigestCheck::Unsupported;
  struct Case {
    uint64_t code;
    std::string data, digest;
    DigestCheck expected;
  } cases[] = {
      {0x12, kAbc, sha256_abc, M},
      {0x12, kAbc, sha256_abc.substr(0, 20), M},  // truncated
      {0x12, kAbc, sha256_abc.substr(0, 1), M},
      {0x12, kAbc, "", M},  // an empty digest names nothing in particular
      {0x12, kAbc, flipped, X},
      {0x12, kAbc, flipped.substr(0, 31), M},  // the flip is cut off
      {0x12, kAbc, sha256_abc + '\0', X},      // longer than the hash's output
      {0x12, "abd", sha256_abc, X},
      {0x12, "", sha256_abc, X},
      {0x11, kAbc, from_hex("a9993e364706816aba3e25717850c26c9cd0d89d"), M},
      {0x56, kAbc, from_hex("4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"), M},
      {0x56, kAbc, sha256_abc, X},
      {0x13, kAbc, from_hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"), M},
      {0x20, kAbc, from_hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"), M},
      {0x1014, kAbc, from_hex("4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"), M},
      {0x1015, kAbc, from_hex("53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"), M},
      {0xb220, kAbc, blake2b256_abc, M},
      {0xb220, kAbc, blake2b512_abc.substr(0, 32), X},  // the length is a parameter of BLAKE2
      {0xb240, kAbc, blake2b512_abc, M},
      {0xb260, kAbc, from_hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"), M},
      {0xb201, kAbc, std::string(2, '\0'), X},  // blake2b-8 gives one byte
      {0x00, kAbc, kAbc, M},
      {0x00, "", "", M},
      {0x00, kAbc, "ab", X},
      {0x00, kAbc, "abcd", X},
      {0x00, kAbc, "abd", X},
      {0x16, kAbc, sha256_abc, U},  // sha3-256
      {0x1b, kAbc, sha256_abc, U},  // keccak-256
      {0x22, kAbc, "", U},          // murmur3-x64-64
      {0x1012, kAbc, sha256_abc, U},
      {0xb200, kAbc, "", U},
      {0xb261, kAbc, "", U},
      {0x9999, kAbc, "", U},
  };
  for (const Case& c : cases) {
    // The enum values are cast to int so that a failure prints them as numbers.
    EXPECT_EQ(int(check_digest(c.code, bytes(c.data), c.data.size(), bytes(c.digest), c.digest.size())),
              int(c.expected))
        << std::hex << "code 0x" << c.code << ", digest " << to_hex(c.digest);
    // can_check has to agree with check_digest on each code. The Unsupported rows with an empty
    // digest show that an unknown code is reported before the rule that an empty digest matches;
    // 0xb200 and 0xb261 lie just outside the BLAKE2 codes.
    EXPECT_EQ(can_check(c.code), c.expected != U) << std::hex << c.code;
  }
}

TEST(Multihash, NamesAndSizes) {
  const std::pair<uint64_t, const char*> named[] = {
      {0x00, "identity"},
      {0x11, "sha1"},
      {0x12, "sha2-256"},
      {0x13, "sha2-512"},
      {0x14, "sha3-512"},
      {0x17, "sha3-224"},
      {0x1b, "keccak-256"},
      {0x20, "sha2-384"},
      {0x22, "murmur3-x64-64"},
      {0x56, "dbl-sha2-256"},
      {0x1012, "sha2-256-trunc254-padded"},
      {0xb201, "blake2b-8"},
      {0xb220, "blake2b-256"},
      {0xb240, "blake2b-512"},
      {0xb241, "blake2s-8"},
      {0xb260, "blake2s-256"},
      {0xb3e0, "skein1024-1024"},
      {0xb401, "poseidon-bls12_381-a2-fc1"},
  };
  for (const auto& c : named) {
    const char* name = hash_name(c.first);
    EXPECT_STREQ(name ? name : "(none)", c.second) << std::hex << c.first;
  }
  // 0x55 and 0x71 are codec codes, named raw and dag-cbor in the codec table; the hash table must
  // not answer for them.
  for (uint64_t code : {0x01, 0x21, 0x55, 0x71, 0xb200, 0xb3e1, 0x9999})
    EXPECT_EQ(hash_name(code), nullptr) << code;
  // Every hash that can be checked is named, and the BLAKE2 names state the output.
  for (uint64_t code = 0; code < 0x10000; ++code) {
    if (!can_check(code)) continue;
    // An ASSERT, because the next line builds a std::string from the pointer, which is undefined
    // for null.
    ASSERT_NE(hash_name(code), nullptr) << std::hex << code;
    const std::string name = hash_name(code);
    if (name.compare(0, 5, "blake") == 0) {
      // The prefix "blake2b-" or "blake2s-" is 8 characters long, so blake2b-256 leaves 256, which
      // must equal 8 times an output of 32 bytes.
      EXPECT_EQ(name.substr(8), std::to_string(8 * hash_output_size(code)));
    }
  }
}

TEST(CodecName, Table) {
  const std::pair<uint64_t, const char*> named[] = {
      {0x51, "cbor"},
      {0x55, "raw"},
      {0x70, "dag-pb"},
      {0x71, "dag-cbor"},
      {0x72, "libp2p-key"},
      {0x78, "git-raw"},
      {0x85, "dag-jose"},
      {0x86, "dag-cose"},
      {0x90, "eth-block"},
      {0xb0, "bitcoin-block"},
      {0xc0, "zcash-block"},
      {0x0129, "dag-json"},
      {0x0200, "json"},
      {0xf101, "fil-commitment-unsealed"},
      {0xf102, "fil-commitment-sealed"},
  };
  for (const auto& c : named) {
    const char* name = codec_name(c.first);
    EXPECT_STREQ(name ? name : "(none)", c.second) << std::hex << c.first;
  }
  // The reverse of the check on hash_name: 0x12, 0x56 and 0xb220 are hash codes and must have no
  // codec name.
  for (uint64_t code : {0x00, 0x12, 0x56, 0xb220, 0x9999}) EXPECT_EQ(codec_name(code), nullptr) << code;
}

// The codec fixtures are named by the CIDv1 sha2-256 of their bytes.
TEST(HashFixtures, CodecFixturesMatchTheirNames) {
  const fs::path dir = fixtures_root() / "dag-cbor" / "fixtures";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  // The extension decides which codec the CID in the file name must carry.
  const std::pair<std::string, uint64_t> kinds[] = {{".dag-cbor", 0x71}, {".dag-json", 0x0129}};
  size_t checked = 0;
  for (const auto& folder : fs::directory_iterator(dir)) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      for (const auto& kind : kinds) {
        if (file.path().extension() != kind.first) continue;
        // stem drops only the last extension, which leaves the CID text.
        const std::string stem = file.path().stem().string();
        Cid cid;
        ASSERT_EQ(parse_cid_text(stem.data(), stem.size(), cid), CidError::None) << stem;
        EXPECT_EQ(cid.codec, kind.second) << stem;
        EXPECT_EQ(cid.hash_code, kSha2_256Code) << stem;
        std::string data = read_file(file.path());
        EXPECT_EQ(int(check_digest(cid.hash_code, bytes(data), data.size(), cid.digest, cid.digest_size)),
                  int(DigestCheck::Match))
            << file.path();
        // One byte more must turn the match into a mismatch; a check that accepted anything would
        // pass the first comparison but not this one.
        data.push_back(' ');
        EXPECT_EQ(int(check_digest(cid.hash_code, bytes(data), data.size(), cid.digest, cid.digest_size)),
                  int(DigestCheck::Mismatch))
            << file.path();
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 256u);  // 128 folders, each with one file of either kind
}

// Every block of sample-v1.car matches its CID; the blocks per codec and per hash,
// counted by name, are the ones its inspection listing gives.
TEST(HashFixtures, SampleArchiveBlocksMatch) {
  const fs::path car = fixtures_root() / "car" / "sample-v1.car";
  const fs::path listing = fixtures_root() / "car" / "sample-v1.inspect-expected.txt";
  if (!fs::exists(car) || !fs::exists(listing)) GTEST_SKIP() << "no fixtures at " << car;
  const std::string archive = read_file(car);
  CarFileReader reader;
  ASSERT_TRUE(open_car(bytes(archive), archive.size(), reader).ok());
  CarBlock block;
  std::map<std::string, int> per_codec, per_hash;
  CarReadError error;
  // The loop ends both at the end of the archive and on a failure. The error object tells them
  // apart and is checked after the loop, so a damaged archive cannot pass on its first few blocks.
  while (next_car_block(reader, block, &error) == CarStep::Block) {
    const Cid& cid = block.cid;
    EXPECT_EQ(
        int(check_digest(cid.hash_code, block.data.data(), block.data.size(), cid.digest, cid.digest_size)),
        int(DigestCheck::Match));
    // A null name cannot become a map key, so a code without a name is counted under "?" and then
    // fails the comparison with the listing unless that has the same entry.
    ++per_codec[codec_name(cid.codec) ? codec_name(cid.codec) : "?"];
    ++per_hash[hash_name(cid.hash_code) ? hash_name(cid.hash_code) : "?"];
    // An empty block has no byte to change. For the others one flipped bit in the data, with the
    // CID left alone, must break the match.
    if (!block.data.empty()) {
      block.data[0] ^= 0x80;
      EXPECT_EQ(
          int(check_digest(cid.hash_code, block.data.data(), block.data.size(), cid.digest, cid.digest_size)),
          int(DigestCheck::Mismatch));
    }
  }
  ASSERT_TRUE(error.ok()) << error.message();
  // The listing's "\t<name>: <count>" lines under its two headings.
  std::map<std::string, int> listed_codec, listed_hash, *into = nullptr;
  std::istringstream lines(read_file(listing));
  // into points at the map for the heading last seen and is null outside the two sections, so
  // indented lines under other headings are not counted.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Block count per codec", 0) == 0) {
      into = &listed_codec;
    } else if (line.rfind("CID count per multihash", 0) == 0) {
      into = &listed_hash;
    } else if (into != nullptr && !line.empty() && line[0] == '\t') {
      // For a line of tab, "raw: 5" the colon is at 4, so the name is the 3 characters from index
      // 1 and the count is read from " 5"; stoi skips the blank.
      const size_t colon = line.find(':');
      (*into)[line.substr(1, colon - 1)] = std::stoi(line.substr(colon + 1));
    } else {
      // Any other line, an empty one included, closes the section.
      into = nullptr;
    }
  }
  // Catches a listing whose headings were not recognised before the maps are compared as a whole,
  // names and counts together.
  EXPECT_FALSE(listed_hash.empty());
  EXPECT_EQ(per_codec, listed_codec);
  EXPECT_EQ(per_hash, listed_hash);
}

// The other archives' blocks (dag-pb under CIDv0, raw, dag-cbor) match too.
TEST(HashFixtures, OtherArchivesBlocksMatch) {
  const fs::path dir = fixtures_root() / "car";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  size_t checked = 0;
  for (const char* name : {"carv1-basic.car", "simple-unixfs.car"}) {
    const std::string archive = read_file(dir / name);
    CarFileReader reader;
    ASSERT_TRUE(open_car(bytes(archive), archive.size(), reader).ok()) << name;
    CarBlock block;
    // No error object is passed here, so a read failure simply ends the loop early; the total at
    // the end is what reveals it.
    while (next_car_block(reader, block) == CarStep::Block) {
      const Cid& cid = block.cid;
      EXPECT_EQ(
          int(check_digest(cid.hash_code, block.data.data(), block.data.size(), cid.digest, cid.digest_size)),
          int(DigestCheck::Match))
          << name;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 8u + 22u);  // as the fixtures' notes count them
}
