// The search-tree walk: against trees written here from keys (with real layers
// and prefix compression), against damaged trees, and against real exports and
// firehose events.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "atproto/mst.hpp"
#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "cbor_writer.hpp"
#include "cid/cid_text.hpp"
#include "fixtures.hpp"
#include "hash/sha256.hpp"
#include "hex.hpp"
#include "ipld/reader.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

// ---- SHA-256 of a text, for CIDs in these tests ------------------------------

std::string sha256(const std::string& msg) {
  // The result is the raw 32-byte digest, not hex, so block_cid can append it as it stands and the
  // tests pass it through to_hex to compare it with printed values.
  uint8_t out[kSha256Size];
  quarn::sha256(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out);
  return std::string(reinterpret_cast<const char*>(out), kSha256Size);
}

// ---- blocks held in a map, named by binary CID --------------------------------

Cid cid_of(const std::string& binary) {
  MemorySource src(reinterpret_cast<const uint8_t*>(binary.data()), binary.size());
  Cid c;
  EXPECT_EQ(read_cid(src, c), CidError::None);
  return c;
}
// The four bytes in front are CID version 1, the dag-cbor codec, the sha2-256 code and the digest
// length, 0x20 = 32. This is the binary form that Store uses as its map key.
std::string block_cid(const std::string& data) { return std::string("\x01\x71\x12\x20", 4) + sha256(data); }
// A made-up name, for hand-made nodes: an identity-hash digest of `tag`.
std::string tag_cid(const std::string& tag) {
  // The explicit count of 3 keeps the zero byte, where a plain C string would end. The tag's
  // length goes into a single byte, which as a varint holds up to 127, so tags must stay short.
  // "root" gives 01 71 00 04 and then the four letters. As the name does not depend on the
  // content, a node can link to itself or to a block that does not exist, which hashed names do
  // not allow.
  return std::string("\x01\x71\x00", 3) + static_cast<char>(tag.size()) + tag;
}

struct Store : BlockLookup {
  std::map<std::string, std::string> blocks;  // binary CID -> bytes
  bool find(const Cid& cid, const uint8_t*& data, size_t& size) const override {
    // The lookup works because cid_to_bytes gives back the same bytes that cid_of read. The
    // pointer handed out points into the map's own string, so it holds until that block is
    // replaced or erased or the store goes away; adding other blocks does not move it.
    auto it = blocks.find(cid_to_bytes(cid));
    if (it == blocks.end()) return false;
    data = reinterpret_cast<const uint8_t*>(it->second.data());
    size = it->second.size();
    return true;
  }
  // Blocks are named by content, so putting the same bytes twice leaves one block and returns the
  // same CID.
  std::string put(const std::string& data) {
    const std::string cid = block_cid(data);
    blocks[cid] = data;
    return cid;
  }
};

// 0xf6 is CBOR's one-byte null. An empty string stands for "no subtree" throughout these helpers.
std::string link_or_null(const std::string& cid) {
  return cid.empty() ? std::string("\xf6") : cbor::link(cid);
}

// A node's bytes: `l`, then entries of (p, k, v, t); empty CIDs are nulls.
struct RawEntry {
  // `p` is the number of bytes shared with the previous key of the same node and `k` the rest of
  // the key. `v` is the record's binary CID and must not be empty, as it is written as a link
  // without the null case; `t` is the subtree to the right and may be empty.
  uint64_t p;
  std::string k, v, t;
};
std::string node_bytes(const std::string& left, const std::vector<RawEntry>& entries) {
  std::vector<std::string> items;
  for (const RawEntry& e : entries) {
    items.push_back(cbor::map(
        {{"k", cbor::bytes(e.k)}, {"p", cbor::uint(e.p)}, {"t", link_or_null(e.t)}, {"v", cbor::link(e.v)}}));
  }
  return cbor::map({{"e", cbor::array(items)}, {"l", link_or_null(left)}});
}

// ---- a tree written from keys, as a repository would hold it -----------------

struct Written {
  // Holds record blocks as well as nodes, so one lookup serves both walk_mst and
  // mst_missing_records.
  Store store;
  std::string root;
  std::vector<std::string> keys;  // sorted
  // Runs parallel to `keys`: values[i] is the binary CID of the record under keys[i].
  std::vector<std::string> values;
  // Nodes over different keys never share a CID, because the first key in a node is written in
  // full. So the size of this map is the number of nodes written. The root of an empty tree is not
  // entered here.
  std::map<std::string, std::vector<std::string>> below;  // node CID -> the keys in its subtree
};

size_t common_prefix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The node of layer `h` over keys [from, to), or "" when there are none.
std::string write_node(Written& w, const std::vector<unsigned>& layers, size_t from, size_t to, int h) {
  // This also ends the recursion. The keys in a range have layers of at most `h`, since write_tree
  // starts at the highest layer and the keys at `h` are taken out before going down. At layer 0
  // each key left is in `here`, so the child ranges are empty.
  if (from == to) return "";
  std::vector<size_t> here;
  for (size_t i = from; i < to; ++i)
    if (static_cast<int>(layers[i]) == h) here.push_back(i);
  // When no key in the range has layer `h`, the left child takes the whole range and this node has
  // no entries. Such nodes keep the layers without gaps: with keys at layers 0 and 2, the first
  // one sits under an entryless node at layer 1.
  const std::string left = write_node(w, layers, from, here.empty() ? to : here[0], h - 1);
  std::vector<RawEntry> entries;
  std::string prev;
  for (size_t j = 0; j < here.size(); ++j) {
    const size_t i = here[j];
    // The keys strictly between this entry and the next one of the same layer, or up to the end of
    // the range after the last entry.
    const std::string right = write_node(w, layers, i + 1, j + 1 < here.size() ? here[j + 1] : to, h - 1);
    // The prefix is measured against the previous key in this node, not the previous key in the
    // tree. `prev` starts empty, so the first entry has p = 0. After "app.bsky.feed.post/a", the
    // key "app.bsky.feed.post/b" is stored as p = 19, k = "b".
    const size_t p = common_prefix(prev, w.keys[i]);
    entries.push_back(RawEntry{p, w.keys[i].substr(p), w.values[i], right});
    prev = w.keys[i];
  }
  // Subtrees are stored before this point, because their CIDs are part of this node's bytes.
  const std::string cid = w.store.put(node_bytes(left, entries));
  w.below[cid] = std::vector<std::string>(w.keys.begin() + from, w.keys.begin() + to);
  return cid;
}

Written write_tree(std::vector<std::string> keys) {
  Written w;
  // write_node needs sorted keys without repeats: it splits by index range, and a repeated key
  // would make a tree that the walk reports as out of order.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  w.keys = keys;
  std::vector<unsigned> layers;
  int top = 0;
  for (const std::string& k : keys) {
    layers.push_back(mst_layer_of_key(k));
    top = std::max(top, static_cast<int>(layers.back()));
    // A record holds nothing but its collection as "$type", so keys of the same collection share
    // one record block.
    w.values.push_back(w.store.put(cbor::map({{"$type", cbor::text(k.substr(0, k.find('/')))}})));
  }
  // write_node returns "" for no keys, but a tree still needs a root block, so the empty node is
  // stored here directly.
  w.root = keys.empty() ? w.store.put(node_bytes("", {})) : write_node(w, layers, 0, keys.size(), top);
  return w;
}

std::vector<std::string> keys_of(const MstWalk& walk) {
  std::vector<std::string> out;
  for (const MstEntry& e : walk.entries) out.push_back(e.key);
  return out;
}

// Gives "message @key" for each problem, joined by "; ", and "" for a walk without problems, so
// one string comparison checks the number, order and place of the problems.
std::string problems_of(const MstWalk& walk) {
  std::string out;
  for (const MstProblem& p : walk.problems) out += (out.empty() ? "" : "; ") + p.message() + " @" + p.key;
  return out;
}

// Short record keys can repeat, so fewer than `n` distinct keys may come out. The generator's
// fixed seeds and the plain remainders make the keys the same on each run.
std::vector<std::string> random_keys(std::mt19937& rng, size_t n) {
  static const char* collections[] = {"app.bsky.feed.post", "app.bsky.feed.like", "app.bsky.graph.follow",
                                      "app.bsky.actor.profile", "com.example.x-y.thing"};
  static const char tid[] = "234567abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    std::string rkey;
    const size_t len = 1 + rng() % 14;
    for (size_t j = 0; j < len; ++j) rkey += tid[rng() % 32];
    keys.push_back(std::string(collections[rng() % 5]) + "/" + rkey);
  }
  return keys;
}

}  // namespace

TEST(Mst, Sha256AndLayers) {
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes no longer fit one 64-byte block together with the 0x80 byte and the 8-byte length (65
  // in all), so this covers padding that spills into a second block.
  EXPECT_EQ(to_hex(sha256(std::string(56, 'a'))).substr(0, 8), "b35439a4");
  const std::pair<const char*, unsigned> cases[] = {{"2653ae71", 0},
                                                    {"blue", 1},
                                                    {"app.bsky.feed.post/454397e440ec", 4},
                                                    {"app.bsky.feed.post/9adeb165882c", 8}};
  for (const auto& c : cases) EXPECT_EQ(mst_layer_of_key(c.first), c.second) << c.first;
  // A layer is the number of leading zero bits divided by two, rounded down: 256 / 2 = 128 for the
  // all-zero digest, and 8 + 2 = 10 bits give 5 once the second byte is 0x20.
  uint8_t digest[32] = {};
  EXPECT_EQ(mst_layer_of_digest(digest), 128u);
  digest[1] = 0x20;  // 10 zero bits
  EXPECT_EQ(mst_layer_of_digest(digest), 5u);
}

TEST(Mst, WalksWrittenTreesInKeyOrder) {
  std::mt19937 rng(7);
  // These are the sizes asked for. write_tree drops repeats, so the checks compare with w.keys and
  // w.values, not with `n`.
  for (size_t n : {0, 1, 2, 5, 40, 300, 1500}) {
    Written w = write_tree(random_keys(rng, n));
    const MstWalk walk = walk_mst(cid_of(w.root), w.store);
    EXPECT_EQ(problems_of(walk), "") << n;
    EXPECT_EQ(keys_of(walk), w.keys) << n;
    // Fatal, because the loop below indexes the entries by the positions in w.values.
    ASSERT_EQ(walk.entries.size(), w.values.size());
    for (size_t i = 0; i < w.values.size(); ++i) EXPECT_EQ(walk.entries[i].value, cid_of(w.values[i]));
    // The extra 1 is the empty tree's root, which the walk counts and `below` leaves out.
    EXPECT_EQ(walk.nodes, w.below.size() + (n == 0 ? 1 : 0));
    EXPECT_TRUE(mst_missing_records(walk, w.store).empty());
  }
}

TEST(Mst, DamagedSubtreesAreSkippedAndTheRestKept) {
  std::mt19937 rng(11);
  Written w = write_tree(random_keys(rng, 400));
  // Every node but the root in turn: missing, undecodable, not a tree node.
  const std::pair<std::string, std::string> damages[] = {
      {"", "node missing"},
      {"\xa2\x61", "node does not decode: Unexpected end of file."},
      {cbor::map({{"e", cbor::array({})}, {"l", "\xf6"}}) + std::string(1, '\0'),
       "node does not decode: bytes follow the value"},
      {cbor::map({{"e", cbor::uint(5)}, {"l", "\xf6"}}), "not a tree node"},
      {cbor::map({{"e", cbor::array({cbor::map({{"k", cbor::text("x")},
                                                {"p", cbor::uint(0)},
                                                {"t", "\xf6"},
                                                {"v", cbor::link(tag_cid("r"))}})})},
                  {"l", "\xf6"}}),
       "not a tree node"},
      {cbor::map({{"e", cbor::array({})}}), "not a tree node"},
      {cbor::array({}), "not a tree node"},
  };
  int tried = 0;
  for (const auto& node : w.below) {
    // The root is passed over before `tried` is raised, so `tried` counts the other nodes and
    // those numbered 0, 7, 14 and so on are damaged, each in all the ways listed.
    if (node.first == w.root || tried++ % 7 != 0) continue;
    for (const auto& d : damages) {
      // A fresh copy for each damage, so that a walk meets one damaged node and must report
      // exactly one problem.
      Store store = w.store;
      // An empty text stands for a missing block. Otherwise the bytes change while the CID stays,
      // and the messages expected above describe the content, not a digest that no longer matches.
      if (d.first.empty())
        store.blocks.erase(node.first);
      else
        store.blocks[node.first] = d.first;
      const MstWalk walk = walk_mst(cid_of(w.root), store);
      ASSERT_EQ(walk.problems.size(), 1u) << d.second;
      EXPECT_EQ(walk.problems[0].message(), d.second);
      EXPECT_TRUE(walk.problems[0].cid == cid_of(node.first));
      std::vector<std::string> expected;
      const std::vector<std::string>& gone = node.second;
      // set_difference needs both ranges sorted; `gone` is a slice of the sorted keys. It is never
      // empty, as write_node stores no node for an empty range, so gone.front() below has a key to
      // return.
      std::set_difference(w.keys.begin(), w.keys.end(), gone.begin(), gone.end(),
                          std::back_inserter(expected));
      EXPECT_EQ(keys_of(walk), expected) << d.second;
      // The problem's key is the last key before the skipped subtree.
      auto at = std::lower_bound(w.keys.begin(), w.keys.end(), gone.front());
      EXPECT_EQ(walk.problems[0].key, at == w.keys.begin() ? "" : *(at - 1));
    }
  }
  // More than seven nodes besides the root means that at least two, numbers 0 and 7, were damaged.
  EXPECT_GT(tried, 7);
}

TEST(Mst, HandMadeDamage) {
  // This record is in none of the stores, yet no expected problem mentions it: absent records are
  // the business of mst_missing_records, not of the walk.
  const std::string r = tag_cid("record");
  const std::string a = "app.bsky.feed.post/a", b = "app.bsky.feed.post/b", c = "app.bsky.feed.post/c";
  struct Case {
    const char* name;
    std::map<std::string, std::string> nodes;  // tag -> bytes; the root is "root"
    std::vector<std::string> keys;
    std::string problems;
  };
  // In the entries, 19 is the length of "app.bsky.feed.post/", and 20 with an empty rest repeats
  // the whole key before. Of two keys in the wrong order, the one the walk meets first stays and
  // the later one is reported. A malformed key still moves the order check on: after "zzz", key
  // `c` counts as out of order. A prefix that is too long is reported with the stored rest "x",
  // since no full key can be built.
  const Case cases[] = {
      {"out of order in a node",
       {{"root", node_bytes("", {{0, b, r, ""}, {19, "a", r, ""}, {19, "c", r, ""}})}},
       {b, c},
       "key out of order @" + a},
      {"repeated key",
       {{"root", node_bytes("", {{0, a, r, ""}, {20, "", r, ""}})}},
       {a},
       "key out of order @" + a},
      {"left subtree above the entry",
       {{"root", node_bytes(tag_cid("L"), {{0, b, r, ""}})}, {"L", node_bytes("", {{0, c, r, ""}})}},
       {c},
       "key out of order @" + b},
      {"right subtree below the entry",
       {{"root", node_bytes("", {{0, b, r, tag_cid("T")}})}, {"T", node_bytes("", {{0, a, r, ""}})}},
       {b},
       "key out of order @" + a},
      {"prefix too long",
       {{"root", node_bytes("", {{3, "x", r, ""}, {0, c, r, ""}})}},
       {c},
       "prefix longer than the previous key @x"},
      {"bad keys kept out, order still checked",
       {{"root", node_bytes("", {{0, a + "/x", r, ""},
                                 {0, b, r, ""},
                                 {0, "app.bsky/x", r, ""},
                                 {0, "zzz", r, ""},
                                 {0, c, r, ""}})}},
       {b},
       "key is not collection/rkey @" + a +
           "/x; key is not collection/rkey @app.bsky/x; key is not collection/rkey @zzz; key out of order @" +
           c},
      {"cycle", {{"root", node_bytes(tag_cid("root"), {{0, a, r, ""}})}}, {a}, "node reached twice @"},
      {"shared subtree",
       {{"root", node_bytes(tag_cid("S"), {{0, b, r, tag_cid("S")}})},
        {"S", node_bytes("", {{0, a, r, ""}})}},
       {a, b},
       "node reached twice @" + b},
      {"missing left, entries kept",
       {{"root", node_bytes(tag_cid("gone"), {{0, a, r, ""}})}},
       {a},
       "node missing @"},
      {"empty tree", {{"root", node_bytes("", {})}}, {}, ""},
  };
  // Inside this loop `c` is the case and hides the key string of the same name used in the table.
  for (const Case& c : cases) {
    Store store;
    for (const auto& n : c.nodes) store.blocks[tag_cid(n.first)] = n.second;
    const MstWalk walk = walk_mst(cid_of(tag_cid("root")), store);
    EXPECT_EQ(keys_of(walk), c.keys) << c.name;
    EXPECT_EQ(problems_of(walk), c.problems) << c.name;
    for (const MstProblem& p : walk.problems) EXPECT_TRUE(p.has_cid);
  }
}

TEST(Mst, DeepChainsStop) {
  Store store;
  const int n = 5000;  // far below the native stack's reach, far above the bound
  // Each node has no entries and links left to the next. The last link, n5000, has no block, so
  // `n` must stay above kMaxMstDepth for the walk to stop at the bound and not at a missing node.
  for (int i = 0; i < n; ++i)
    store.blocks[tag_cid("n" + std::to_string(i))] = node_bytes(tag_cid("n" + std::to_string(i + 1)), {});
  const MstWalk walk = walk_mst(cid_of(tag_cid("n0")), store);
  EXPECT_EQ(problems_of(walk), "tree too deep @");
  // Nodes n0 to n(kMaxMstDepth - 1) are walked, so the first one refused carries the bound itself
  // as its number.
  EXPECT_EQ(walk.problems[0].cid, cid_of(tag_cid("n" + std::to_string(kMaxMstDepth))));
  EXPECT_EQ(walk.nodes, kMaxMstDepth);
}

TEST(Mst, KeyForms) {
  // The pairs mark the edges of the rules: a record key of 512 characters passes and 513 fails, a
  // collection needs at least three parts, and a hyphen may stand in its earlier parts but not in
  // the last. The literal with \xa9 is split in two because the "ed" after it would be read as
  // more hex digits.
  const std::pair<std::string, bool> cases[] = {
      {"app.bsky.feed.post/3kdgyv2kcfu2u", true},
      {"app.bsky.actor.profile/self", true},
      {"com.example-x.fooBar/a.b_c:d~e-f", true},
      {"app.bsky.feed.post/" + std::string(512, 'a'), true},
      {"app.bsky.feed.post/" + std::string(513, 'a'), false},
      {"app.bsky.feed.post", false},
      {"app.bsky.feed.post/", false},
      {"/self", false},
      {"app.bsky.feed.post/a/b", false},
      {"app.bsky/self", false},
      {"app..feed/self", false},
      {".app.bsky.feed/self", false},
      {"app.bsky.feed-post/self", false},
      {"app.bsky.feed.post/.", false},
      {"app.bsky.feed.post/..", false},
      {"app.bsky.feed.post/a b", false},
      {"app.bsky.feed.post/\xc3\xa9", false},
      {"app.bsky.f\xc3\xa9"
       "ed.post/x",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(mst_key_well_formed(c.first), c.second) << c.first;
}

// ---- real data ---------------------------------------------------------------

namespace {

const fs::path kIndigo = fixtures_root() / "real-world" / "atproto-indigo";

std::string read_file(const fs::path& p) {
  // Binary mode keeps the archive bytes free of newline translation. A file that cannot be opened
  // gives an empty string, so the tests check for their fixtures first.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Archive : Store {
  Cid root;
  size_t count = 0;  // blocks, repeats included
};

Archive read_archive(const std::string& bytes) {
  Archive a;
  CarFileReader reader;
  EXPECT_TRUE(open_car(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader).ok());
  // The first root is taken as the commit. at() throws when the header lists none, which fails the
  // test.
  a.root = reader.header.roots.at(0);
  CarBlock b;
  CarReadError e;
  // The loop ends both at the end of the archive and on an error; the check of `e` after it tells
  // the two apart.
  while (next_car_block(reader, b, &e) == CarStep::Block) {
    a.blocks[cid_to_bytes(b.cid)] = std::string(b.data.begin(), b.data.end());
    ++a.count;
  }
  EXPECT_TRUE(e.ok()) << e.message();
  return a;
}

// A decoded block's text or link field, "" / false when it has none.
bool decode(const Store& s, const Cid& cid, IpldValue& v) {
  const uint8_t* data;
  size_t size;
  // An absent block and one that does not decode give the same answer, so callers cannot tell them
  // apart by the result.
  if (!s.find(cid, data, size)) return false;
  MemorySource src(data, size);
  return read_dag_cbor_value(src, v).ok();
}
// Returns the index of the field's value in v.nodes, which directly follows its key, hence key +
// 1. All ones means there is no such field or the block is not a map; 0 would not do, as it is the
// index of the outermost value.
uint64_t field_of(const IpldValue& v, const std::string& name) {
  if (v.nodes[0].kind() != IpldKind::Map) return ~uint64_t{0};
  for (uint64_t k = 0; k < v.count(0); ++k) {
    const uint64_t key = v.map_key(0, k);
    if (std::string(v.content(key), v.length(key)) == name) return key + 1;
  }
  return ~uint64_t{0};
}
Cid commit_data(const Archive& a, int64_t* version = nullptr) {
  IpldValue v;
  EXPECT_TRUE(decode(a, a.root, v));
  const uint64_t data = field_of(v, "data");
  // at() throws if "data" was not found, so the unchecked index in the return line is not reached
  // with the all-ones value.
  EXPECT_EQ(v.nodes.at(data).kind(), IpldKind::Link);
  if (version) *version = static_cast<int64_t>(v.integer(field_of(v, "version")));
  return v.cids[v.nodes[data].cid_index()];
}

// Checks that hold for any walk of real data; returns how many records are present.
size_t check_walk(const Archive& a, const MstWalk& walk) {
  size_t present = 0;
  IpldValue v;
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    const MstEntry& e = walk.entries[i];
    if (i > 0) {
      // Strictly less, so this rules out repeated keys as well as wrong order.
      EXPECT_LT(walk.entries[i - 1].key, e.key);
    }
    EXPECT_TRUE(mst_key_well_formed(e.key)) << e.key;
    // A record that is not there is no failure here, since partial archives lack some. The caller
    // compares the returned count with what it expects.
    if (!decode(a, e.value, v)) continue;
    ++present;
    const uint64_t type = field_of(v, "$type");
    EXPECT_NE(type, ~uint64_t{0}) << e.key;
    if (type == ~uint64_t{0}) continue;
    // The record's "$type" must equal the part of the key before the slash.
    EXPECT_EQ(std::string(v.content(type), v.length(type)), e.key.substr(0, e.key.find('/')));
    // The block is what its CID names.
    EXPECT_EQ(e.value.hash_code, kSha256Code);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.value.digest), 32),
              sha256(a.blocks.at(cid_to_bytes(e.value))));
  }
  return present;
}

}  // namespace

// A lookup that notes every block asked for.
struct Asked : BlockLookup {
  explicit Asked(const Store& s) : store(s) {}
  // Held by reference, so the store must outlive this object.
  const Store& store;
  // Mutable because find() is const in the interface but has to note the request. Blocks that turn
  // out to be absent are noted too.
  mutable std::set<std::string> asked;
  bool find(const Cid& cid, const uint8_t*& data, size_t& size) const override {
    asked.insert(cid_to_bytes(cid));
    return store.find(cid, data, size);
  }
};

// What a block of an export is: "commit", "node", "record" or "?".
std::string block_kind(const std::string& bytes) {
  // The kind is judged by the fields of the outermost map; field_of gives all ones for anything
  // that is not a map, which ends as "?".
  IpldValue v;
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!read_dag_cbor_value(src, v).ok()) return "?";
  if (field_of(v, "sig") != ~uint64_t{0} && field_of(v, "data") != ~uint64_t{0}) return "commit";
  if (field_of(v, "e") != ~uint64_t{0} && field_of(v, "l") != ~uint64_t{0}) return "node";
  return field_of(v, "$type") != ~uint64_t{0} ? "record" : "?";
}

TEST(MstFixtures, WholeExports) {
  struct Case {
    const char* file;
    int64_t version;
  };
  for (const Case& c :
       {Case{"greenground.repo.car", 3}, Case{"paul_staging.repo.car", 2}, Case{"fakermaker.repo.car", 2}}) {
    if (!fs::exists(kIndigo / c.file)) GTEST_SKIP() << "no fixtures";
    const Archive a = read_archive(read_file(kIndigo / c.file));
    int64_t version = 0;
    const MstWalk walk = walk_mst(commit_data(a, &version), a);
    EXPECT_EQ(version, c.version) << c.file;
    EXPECT_EQ(problems_of(walk), "") << c.file;
    EXPECT_GT(walk.entries.size(), 0u);
    EXPECT_EQ(check_walk(a, walk), walk.entries.size()) << c.file;  // every record present
    EXPECT_TRUE(mst_missing_records(walk, a).empty());

    // Older exports carry their history: earlier commits with their own trees.
    // The trees of all commits together reach every node and record block, and
    // each of them walks without a problem.
    std::map<std::string, std::set<std::string>> kinds;  // kind -> binary CIDs
    for (const auto& b : a.blocks) kinds[block_kind(b.second)].insert(b.first);
    EXPECT_EQ(kinds.count("?"), 0u) << c.file;
    Asked asked(a);
    std::set<std::string> records;
    for (const std::string& commit : kinds["commit"]) {
      // Holds the one commit block, enough for commit_data to read the tree's root. The nodes
      // themselves come through `asked`, which reads the full archive.
      Archive at;
      at.blocks[commit] = a.blocks.at(commit);
      at.root = cid_of(commit);
      const MstWalk w = walk_mst(commit_data(at), asked);
      EXPECT_EQ(problems_of(w), "") << c.file;
      for (const MstEntry& e : w.entries) records.insert(cid_to_bytes(e.value));
    }
    // Equality works both ways: no node block is left unvisited by the commits' trees, and the
    // walks asked for no record and no absent block.
    EXPECT_EQ(asked.asked, kinds["node"]) << c.file;
    EXPECT_EQ(records, kinds["record"]) << c.file;
    if (kinds["commit"].size() == 1) {
      // One commit, the nodes and one record per entry make up the archive. The sum needs a
      // separate block for each record, and with several commits the older nodes and records would
      // add to the total.
      EXPECT_EQ(1 + walk.nodes + walk.entries.size(), a.blocks.size()) << c.file;
    }
  }
}

TEST(MstFixtures, PartialExport) {
  if (!fs::exists(kIndigo / "repo_slice.car")) GTEST_SKIP() << "no fixtures";
  const Archive a = read_archive(read_file(kIndigo / "repo_slice.car"));
  const MstWalk walk = walk_mst(commit_data(a), a);
  ASSERT_FALSE(walk.problems.empty());
  for (const MstProblem& p : walk.problems) {
    EXPECT_EQ(p.message(), "node missing");
    const uint8_t* data;
    size_t size;
    // The reported CID must really be absent from the archive, not just fail to decode.
    EXPECT_FALSE(a.find(p.cid, data, size));
  }
  check_walk(a, walk);
  // Each entry's record is either missing or present and decodable, so the two counts must add up
  // to the number of entries.
  EXPECT_EQ(mst_missing_records(walk, a).size() + check_walk(a, walk), walk.entries.size());
}

TEST(MstFixtures, FirehoseCommits) {
  const fs::path dir = kIndigo / "firehose";
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures";
  int events = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() != ".json") continue;
    ++events;
    const std::string json = read_file(f.path());
    std::string car_name = f.path().filename().string();
    // Swaps the five characters of ".json" for ".blocks.car", the name of the archive beside each
    // event.
    car_name.replace(car_name.size() - 5, 5, ".blocks.car");
    const Archive a = read_archive(read_file(dir / car_name));
    // The ops, read from the JSON by their fields' texts: "cid": {"$link": ...}, "path": ...
    std::map<std::string, Cid> ops;
    // The search starts at "ops" and steps from one "action" to the next. It takes the first link
    // and path after each, so an op must list its action first and carry a CID. The offsets 10 and
    // 9 are the lengths of the searched texts, with one space after the colon, and lead to the
    // first character of the value.
    for (size_t at = json.find("\"ops\""); (at = json.find("\"action\"", at)) != std::string::npos; ++at) {
      const size_t link = json.find("\"$link\": \"", at) + 10, path = json.find("\"path\": \"", at) + 9;
      Cid cid;
      ASSERT_EQ(parse_cid_text(json.data() + link, json.find('"', link) - link, cid), CidError::None);
      ops[json.substr(path, json.find('"', path) - path)] = cid;
    }
    ASSERT_FALSE(ops.empty());
    // The blocks hold each new record, and the walk of the changed nodes finds it.
    const MstWalk walk = walk_mst(commit_data(a), a);
    check_walk(a, walk);
    // An event carries the changed part of the tree, so links to untouched subtrees lead nowhere.
    // Any other kind of problem is a failure.
    for (const MstProblem& p : walk.problems) EXPECT_EQ(p.message(), "node missing") << f.path();
    std::map<std::string, Cid> found;
    for (const MstEntry& e : walk.entries) found.emplace(e.key, e.value);
    for (const auto& op : ops) {
      const uint8_t* data;
      size_t size;
      EXPECT_TRUE(a.find(op.second, data, size)) << op.first;
      // Fatal, as found.at() on the next line would throw for a key the walk did not reach.
      ASSERT_TRUE(found.count(op.first)) << op.first;
      EXPECT_EQ(found.at(op.first), op.second) << op.first;
    }
  }
  // A fixed count, so that an empty or incomplete directory cannot pass by running no checks.
  EXPECT_EQ(events, 4);
}
