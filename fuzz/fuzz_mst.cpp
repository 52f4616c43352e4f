// The search-tree walk over trees made from the input: a small archive of node
// blocks under CIDs of a pool of eight, the walk starting at the first. Nodes
// link to each other through the pool, so subtrees repeat, cycles come up and
// blocks go missing; entries take their keys from a handful (some not
// `collection/rkey`) with prefix lengths that mostly fit, so keys come out of
// order, too long a prefix or malformed. A block is a node, a node with a
// field wrong, or bytes of the input.
//
// The walk must end (libFuzzer's timeout), and then: keys given out strictly
// increasing and well formed; every problem of a known kind with its fixed text
// (NodeUndecodable with the decoder's reason behind it); node problems name a
// node of the pool and, with the keys, stay in key order; no more nodes read
// than blocks held; and a second walk gives the same.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "atproto/mst.hpp"
#include "cbor_writer.hpp"
#include "fuzz_support.hpp"
#include "r_input.hpp"

using namespace quarn;

namespace {

const std::vector<Cid>& node_pool() {
  static const std::vector<Cid> pool = [] {
    std::vector<Cid> p;
    for (uint8_t k = 0; k < 8; ++k)
      p.push_back(fuzz::pool_cid(1, 0x71, 0x12, 32, static_cast<uint8_t>(10 + k)));
    return p;
  }();
  return pool;
}

// Record CIDs: one of the node pool now and then, so that a record is a node.
Cid record_cid(fuzz::Picks& picks) {
  const uint8_t b = picks.byte();
  if (b % 8 == 0) return node_pool()[b / 8 % 8];
  return fuzz::pool_cid(1, 0x71, 0x12, 32, static_cast<uint8_t>(100 + b % 16));
}

struct Archive : BlockLookup {
  std::map<std::string, std::string> blocks;  // binary CID to bytes; the first one filed wins
  bool find(const Cid& cid, const uint8_t*& data, size_t& size) const override {
    auto it = blocks.find(cid_to_bytes(cid));
    if (it == blocks.end()) return false;
    data = reinterpret_cast<const uint8_t*>(it->second.data());
    size = it->second.size();
    return true;
  }
};

std::string link_or_null(fuzz::Picks& picks) {
  const uint8_t b = picks.byte();
  if (b < 96) return "\xf6";
  return cbor::link(cid_to_bytes(node_pool()[b % 8]));
}

const char* const kKeys[] = {"app.bsky.feed.post/3k2a",
                             "app.bsky.feed.post/3k2b",
                             "app.bsky.feed.like/a",
                             "app.bsky.graph.follow/z",
                             "com.example.record/1",
                             "com.example.record/10",
                             "nocollection",
                             "a.b/c",
                             "app.bsky.feed.post/..",
                             "app.bsky.feed.post/x/y",
                             ""};

size_t shared_prefix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

std::string make_node(fuzz::Picks& picks) {
  const uint8_t shape = picks.byte();
  std::vector<std::string> entries;
  std::string previous;
  const size_t count = picks.below(6);
  for (size_t i = 0; i < count; ++i) {
    std::string key = kKeys[picks.below(sizeof kKeys / sizeof kKeys[0])];
    const uint8_t how = picks.byte();
    if (how % 8 == 0) key += static_cast<char>('a' + how / 8 % 26);  // a key of its own
    size_t p = shared_prefix(previous, key);
    if (how % 16 == 1) p = picks.below(40);  // any prefix length, often too long
    const std::string suffix = key.substr(std::min(p, key.size()));
    std::vector<std::pair<std::string, std::string>> fields = {
        {"k", cbor::bytes(suffix)},
        {"p", cbor::uint(p)},
        {"t", link_or_null(picks)},
        {"v", cbor::link(cid_to_bytes(record_cid(picks)))}};
    if (how % 32 == 2) fields[1].second = cbor::nint(0);       // a negative prefix
    if (how % 32 == 3) fields[0].second = cbor::text(suffix);  // a text key
    if (how % 32 == 4) fields.pop_back();                      // no record
    if (how % 32 == 5) fields[3].second = "\xf6";              // a null record
    entries.push_back(cbor::map(fields));
    previous = p <= previous.size() ? previous.substr(0, p) + suffix : suffix;
  }
  std::vector<std::pair<std::string, std::string>> node = {{"e", cbor::array(entries)},
                                                           {"l", link_or_null(picks)}};
  switch (shape % 16) {
    case 0: node.pop_back(); break;                                // no `l`
    case 1: node[0].second = cbor::uint(1); break;                 // `e` not a list
    case 2: node.push_back({"x", "\xf6"}); break;                  // a third field
    case 3: return cbor::array({cbor::map(node)});                 // not a map
    case 4: return cbor::map(node) + "\x00";                       // bytes behind it
    case 5: return cbor::map(node).substr(0, picks.below(8) + 1);  // cut short
    default: break;
  }
  return cbor::map(node);
}

void check_walk(const MstWalk& walk, size_t blocks) {
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    FUZZ_CHECK(mst_key_well_formed(walk.entries[i].key));
    if (i > 0) FUZZ_CHECK(walk.entries[i - 1].key < walk.entries[i].key);
  }
  FUZZ_CHECK(walk.nodes <= blocks);
  for (const MstProblem& p : walk.problems) {
    FUZZ_CHECK(p.has_cid);
    const std::string text = mst_problem_text(p.kind);
    FUZZ_CHECK(!text.empty());
    const std::string message = p.message();
    switch (p.kind) {
      case MstProblemKind::NodeUndecodable:
        FUZZ_CHECK(!p.detail.empty() && message == text + ": " + p.detail);
        break;
      default: FUZZ_CHECK(p.detail.empty() && message == text); break;
    }
    switch (p.kind) {
      case MstProblemKind::NodeMissing:
      case MstProblemKind::NodeUndecodable:
      case MstProblemKind::NotTreeNode:
      case MstProblemKind::NodeRevisited:
      case MstProblemKind::TooDeep: {
        bool pooled = false;
        for (const Cid& c : node_pool()) pooled = pooled || c == p.cid;
        FUZZ_CHECK(pooled);
        // The key it is placed behind is one the walk gave out or skipped as
        // malformed before it, or none.
        bool placed = p.key.empty();
        for (const MstEntry& e : walk.entries) placed = placed || e.key == p.key;
        for (const MstProblem& q : walk.problems)
          placed = placed || (q.kind == MstProblemKind::BadKey && q.key == p.key);
        FUZZ_CHECK(placed);
        break;
      }
      case MstProblemKind::PrefixTooLong:
      case MstProblemKind::KeyOutOfOrder:
      case MstProblemKind::BadKey: break;
    }
  }
}

bool same_walk(const MstWalk& a, const MstWalk& b) {
  if (a.nodes != b.nodes || a.entries.size() != b.entries.size() || a.problems.size() != b.problems.size())
    return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].key != b.entries[i].key || !(a.entries[i].value == b.entries[i].value)) return false;
  }
  for (size_t i = 0; i < a.problems.size(); ++i) {
    const MstProblem &x = a.problems[i], &y = b.problems[i];
    if (x.kind != y.kind || x.key != y.key || !(x.cid == y.cid) || x.detail != y.detail) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Picks picks(data, size);
  Archive archive;
  for (int k = 0; k < 24 && !picks.empty(); ++k) {
    const uint8_t b = picks.byte();
    const std::string name = cid_to_bytes(node_pool()[b % 8]);
    const std::string bytes = b >= 240 ? picks.bytes(picks.below(16)) : make_node(picks);
    archive.blocks.emplace(name, bytes);
  }
  const MstWalk walk = walk_mst(node_pool()[0], archive);
  check_walk(walk, archive.blocks.size());
  for (const MstProblem& p : walk.problems) {
    const uint8_t* d;
    size_t n;
    if (p.kind == MstProblemKind::NodeMissing) FUZZ_CHECK(!archive.find(p.cid, d, n));
  }
  // Records the archive does not hold are exactly those it cannot find.
  const std::vector<size_t> missing = mst_missing_records(walk, archive);
  size_t m = 0;
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    const uint8_t* d;
    size_t n;
    const bool held = archive.find(walk.entries[i].value, d, n);
    if (!held) {
      FUZZ_CHECK(m < missing.size() && missing[m] == i);
      ++m;
    }
  }
  FUZZ_CHECK(m == missing.size());
  FUZZ_CHECK(same_walk(walk, walk_mst(node_pool()[0], archive)));
  return 0;
}
