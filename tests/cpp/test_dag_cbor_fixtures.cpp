// The reader against data written by other projects: every codec fixture must
// decode to the data model of its DAG-JSON twin, and the shared accept/reject
// cases must come out as this reader intends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bytes/byte_source.hpp"
#include "fixtures.hpp"
#include "hex.hpp"
#include "ipld/reader.hpp"
#include "json.hpp"

using namespace quarn;
using namespace test_json;
namespace fs = std::filesystem;

namespace {

// Initialised during static initialisation, before gtest runs a test, so the tests can share it.
// Each test checks that its own path below this root exists and skips if it does not.
const fs::path kFixtures = fixtures_root();

// Digits are collected lowest first and reversed at the end. The value is never negated as a
// whole, since the smallest Int128 has no positive counterpart; only single remainders are. For
// -120 the remainders 0, -2, -1 give "021", the sign makes it "021-", and reversing yields "-120".
std::string int128_text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  for (; v != 0; v /= 10) digits += static_cast<char>('0' + (negative ? -(v % 10) : v % 10));
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

// How the JSON side writes links and bytes.
struct Convention {
  // DAG-JSON: {"/": cid} and {"/": {"bytes": b64}}. ATProto: {"$link": cid}, {"$bytes": b64}.
  bool atproto;
  // Returns the CID string, or null when j is not a link. The String check matters for DAG-JSON,
  // where bytes also sit under "/" but as an object, so such a value falls through to bytes().
  const Json* link(const Json& j) const {
    const Json* m = j.keys.size() == 1 ? j.member(atproto ? "$link" : "/") : nullptr;
    return m && m->type == Json::String ? m : nullptr;
  }
  const Json* bytes(const Json& j) const {
    if (j.keys.size() != 1) return nullptr;
    if (atproto) return j.member("$bytes");
    const Json* slash = j.member("/");
    if (!slash || slash->type != Json::Object || slash->keys.size() != 1) return nullptr;
    return slash->member("bytes");
  }
};

// "" when node i of v holds the data model of j, else where and how they differ.
std::string mismatch(const IpldValue& v, uint64_t i, const Json& j, const Convention& conv,
                     const std::string& path) {
  const IpldNode& n = v.nodes[i];
  auto differ = [&](const std::string& what) { return path + ": " + what; };
  // Built from pointer and length, so zero bytes inside a string or byte string are kept. Other
  // kinds leave it empty.
  std::string content = (n.kind() == IpldKind::String || n.kind() == IpldKind::Bytes)
                            ? std::string(v.content(i), n.length())
                            : std::string();
  switch (j.type) {
    case Json::Null: return n.kind() == IpldKind::Null ? "" : differ("expected null");
    case Json::Bool:
      return n.kind() == IpldKind::Bool && (n.bits() != 0) == j.flag ? "" : differ("expected a boolean");
    case Json::String:
      return n.kind() == IpldKind::String && content == j.text ? "" : differ("expected \"" + j.text + "\"");
    case Json::Number:
      if (n.kind() == IpldKind::Integer) {
        // Integers are compared as decimal text, which keeps values beyond 2^53 exact where a
        // double would round them. The JSON must therefore spell the number plainly: 1000 matches,
        // 1e3 does not.
        return int128_text(v.integer(i)) == j.text ? "" : differ("expected integer " + j.text);
      }
      if (n.kind() == IpldKind::Float) {
        double d;
        const uint64_t bits = n.bits();
        // Copying the stored bits reinterprets them as a double without breaking the aliasing
        // rules.
        std::memcpy(&d, &bits, 8);
        return d == std::strtod(j.text.c_str(), nullptr) ? "" : differ("expected float " + j.text);
      }
      return differ("expected a number");
    case Json::Array: {
      if (n.kind() != IpldKind::List || v.count(i) != j.items.size()) return differ("expected a list");
      // Nodes lie in depth-first order: the first item directly follows its list, and subtree_end
      // skips everything nested in an item. For [[1,2],3] with the outer list at 0, the inner list
      // is node 1 and its items are 2 and 3, so the next item is node 4.
      uint64_t item = i + 1;
      for (size_t k = 0; k < j.items.size(); ++k) {
        std::string m = mismatch(v, item, j.items[k], conv, path + "[" + std::to_string(k) + "]");
        if (!m.empty()) return m;
        item = v.subtree_end(item);
      }
      return "";
    }
    case Json::Object: {
      // Links and bytes must be tried before maps, because in JSON both look like ordinary one-key
      // objects.
      if (const Json* link = conv.link(j)) {
        if (n.kind() != IpldKind::Link) return differ("expected a link");
        return cid_to_text(v.cids[n.cid_index()]) == link->text ? "" : differ("expected link " + link->text);
      }
      if (const Json* b64 = conv.bytes(j)) {
        return n.kind() == IpldKind::Bytes && content == base64_decode(b64->text) ? ""
                                                                                  : differ("expected bytes");
      }
      // Equal counts, strictly rising keys and a successful lookup of each key together show that
      // no JSON key is missing from the node, without a second pass over j.
      if (n.kind() != IpldKind::Map || v.count(i) != j.keys.size()) return differ("expected a map");
      std::string previous;
      for (uint64_t k = 0; k < v.count(i); ++k) {
        uint64_t key = v.map_key(i, k);
        std::string name(v.content(key), v.length(key));
        // The strict comparison also catches a repeated key. The order is plain bytewise, not
        // shortest key first, so "aa" comes before "b".
        if (k != 0 && !(previous < name)) return differ("keys out of byte order at " + name);
        previous = name;
        const Json* expected = j.member(name);
        if (!expected) return differ("unexpected key " + name);
        // A map value's node directly follows its key's node.
        std::string m = mismatch(v, key + 1, *expected, conv, path + "." + name);
        if (!m.empty()) return m;
      }
      return "";
    }
  }
  return differ("?");
}

struct Decoded {
  DagCborError error;
  IpldValue value;
  size_t left = 0;
};

// The remaining count is taken after the read, so callers can tell whether the value used up the
// whole input.
Decoded decode(const std::string& bytes) {
  Decoded d;
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  d.error = read_dag_cbor_value(src, d.value);
  d.left = src.remaining();
  return d;
}

}  // namespace

TEST(DagCborFixtures, CodecFixturesMatchTheirDagJsonTwins) {
  const fs::path dir = kFixtures / "dag-cbor" / "fixtures";
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  int folders = 0;
  for (const auto& folder : fs::directory_iterator(dir)) {
    fs::path cbor_file, json_file;
    // Files are picked by extension, so neither their names nor the directory's listing order
    // matters.
    for (const auto& f : fs::directory_iterator(folder.path())) {
      if (f.path().extension() == ".dag-cbor") cbor_file = f.path();
      if (f.path().extension() == ".dag-json") json_file = f.path();
    }
    ASSERT_FALSE(cbor_file.empty() || json_file.empty()) << folder.path();
    const std::string name = folder.path().filename().string();
    Decoded d = decode(read_file(cbor_file));
    // Fatal on failure, because the comparison below starts at node 0 and needs a value that was
    // read completely.
    ASSERT_TRUE(d.error.ok()) << name << ": " << d.error.message();
    EXPECT_EQ(d.left, 0u) << name;
    EXPECT_EQ(mismatch(d.value, 0, parse_json(read_file(json_file)), Convention{false}, name), "");
    ++folders;
  }
  // The exact count keeps an incomplete fixture directory from passing unnoticed; adding or
  // removing a folder means changing it.
  EXPECT_EQ(folders, 128);
}

TEST(DagCborFixtures, AtprotoDataModelCases) {
  const fs::path file = kFixtures / "real-world" / "atproto-interop" / "data-model-fixtures.json";
  if (!fs::exists(file)) GTEST_SKIP() << "no fixtures at " << file;
  Json cases = parse_json(read_file(file));
  ASSERT_EQ(cases.items.size(), 3u);
  for (size_t k = 0; k < cases.items.size(); ++k) {
    const Json& c = cases.items[k];
    Decoded d = decode(base64_decode(c.member("cbor_base64")->text));
    ASSERT_TRUE(d.error.ok()) << k << ": " << d.error.message();
    EXPECT_EQ(d.left, 0u);
    EXPECT_EQ(mismatch(d.value, 0, *c.member("json"), Convention{true}, "case" + std::to_string(k)), "");
  }
}

TEST(DagCborFixtures, DuplicateKeysNegativeFixture) {
  const fs::path file =
      kFixtures / "dag-cbor" / "negative-fixtures" / "dag-cbor" / "decode" / "duplicate-keys.json";
  if (!fs::exists(file)) GTEST_SKIP() << "no fixtures at " << file;
  Json cases = parse_json(read_file(file));
  ASSERT_EQ(cases.items.size(), 1u);
  Decoded d = decode(from_hex(cases.items[0].member("hex")->text));
  EXPECT_EQ(d.error.kind, DagCborErrorKind::DuplicateMapKey);
  // The wording is checked as well as the kind, so rephrasing the message breaks this test.
  EXPECT_EQ(d.error.message(), "Duplicate map key.");
}

// Cases that other DAG-CBOR decoders must reject but this one accepts on purpose.
TEST(DagCborFixtures, DaslCasesForDagCbor) {
  const fs::path dir = kFixtures / "dag-cbor" / "dasl-testing";
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  // Keyed by the exact hex text of the case's data field. The second string is the reason for a
  // reader and takes no part in the checks.
  const std::map<std::string, std::string> accepted_by_design = {
      {"a2616201616100", "map keys may come in any order; entries are sorted on reading"},
      {"fb7ff8000000000000", "NaN is a float like any other and keeps its bits"},
      {"fb8000000000000000", "negative zero is an ordinary binary64 value"},
      {"fa7f800000", "32-bit floats are widened, infinities accepted"},
      {"faff800000", "32-bit floats are widened, infinities accepted"},
      {"fb7ff0000000000000", "infinities are accepted"},
      {"fbfff0000000000000", "infinities are accepted"},
      {"0000", "one value is read; bytes after it are left to the caller"},
  };
  int roundtrip = 0, rejected = 0, accepted = 0;
  std::set<std::string> accepted_seen;
  for (const auto& f : fs::directory_iterator(dir)) {
    Json cases = parse_json(read_file(f.path()));
    for (const Json& c : cases.items) {
      bool relevant = false;
      for (const Json& tag : c.member("tags")->items)
        relevant = relevant || tag.text == "dag-cbor" || tag.text == "basic";
      const std::string type = c.member("type")->text;
      // Only decoding is exercised here, so cases about invalid output are skipped.
      if (!relevant || type == "invalid_out") continue;
      const std::string hex = c.member("data")->text;
      const std::string what = f.path().filename().string() + " " + c.member("name")->text + " " + hex;
      Decoded d = decode(from_hex(hex));
      if (type == "roundtrip") {
        ++roundtrip;
        EXPECT_TRUE(d.error.ok()) << what << ": " << d.error.message();
        EXPECT_EQ(d.left, 0u) << what;
      } else if (accepted_by_design.count(hex)) {
        // A set, so an input found in several files counts once here but each time in accepted.
        accepted_seen.insert(hex);
        ++accepted;
        // The bytes left over are not checked, since "0000" is expected to leave one.
        EXPECT_TRUE(d.error.ok()) << what << ": " << d.error.message();
      } else {
        ++rejected;
        EXPECT_FALSE(d.error.ok()) << what;
      }
    }
  }
  EXPECT_EQ(roundtrip, 22);
  // The sum stays the same when a case moves between rejected and accepted, so only a change in
  // the fixtures alters it.
  EXPECT_EQ(rejected + accepted, 54);
  // Fails when a listed exception no longer occurs in the fixtures, which keeps stale entries out
  // of the table.
  EXPECT_EQ(accepted_seen.size(), accepted_by_design.size());
}
