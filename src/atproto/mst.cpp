/*
 * Walks a search tree held as DAG-CBOR blocks and gathers its keys, record CIDs and problems in
 * one pass. Walker::node looks a block up, decodes it into the shared value_, has read_node copy
 * the fields into a Node, and recurses into the subtrees before and between the entries. Prefixes
 * are undone within one node, while last_ spans all nodes, so that entry checks the order over the
 * whole tree. The functions for key form and layer keep no state and can be called without a walk.
 */
#include "atproto/mst.hpp"

#include <cstring>
#include <unordered_set>

#include "bytes/byte_source.hpp"
#include "hash/sha256.hpp"
#include "ipld/reader.hpp"
#include "ipld/value.hpp"

namespace quarn {

namespace {

constexpr uint64_t kNone = ~uint64_t{0};

// The value node of field `name` in the map at node `map`, or kNone.
uint64_t field(const IpldValue& v, uint64_t map, const char* name) {
  const size_t len = std::strlen(name);
  for (uint64_t k = 0; k < v.count(map); ++k) {
    const uint64_t key = v.map_key(map, k);
    // Nodes lie in document order and a key takes a single node, so the node right after a key is
    // its value.
    if (v.length(key) == len && std::memcmp(v.content(key), name, len) == 0) return key + 1;
  }
  return kNone;
}

struct Entry {
  uint64_t prefix = 0;
  std::string suffix;
  Cid value;
  bool has_subtree = false;
  Cid subtree;
};

struct Node {
  bool has_left = false;
  Cid left;
  std::vector<Entry> entries;
};

bool link_or_null(const IpldValue& v, uint64_t i, bool& has, Cid& out) {
  // An absent field fails here, which keeps it apart from a field that is present and null.
  if (i == kNone) return false;
  const IpldKind kind = v.nodes[i].kind();
  if (kind == IpldKind::Null) {
    has = false;
    return true;
  }
  if (kind != IpldKind::Link) return false;
  has = true;
  out = v.cids[v.nodes[i].cid_index()];
  return true;
}

// A tree node is a map of exactly `l` (link or null) and `e` (a list), each item
// of `e` a map of exactly `p` (a non-negative integer), `k` (bytes), `v` (a
// link) and `t` (link or null). Anything else is not a tree node as a whole.
bool read_node(const IpldValue& v, Node& out) {
  // The exact count does double duty: once both names are found among two entries, no other field
  // can be there. On failure `out` may be half filled and must not be used.
  if (v.nodes[0].kind() != IpldKind::Map || v.count(0) != 2) return false;
  if (!link_or_null(v, field(v, 0, "l"), out.has_left, out.left)) return false;
  const uint64_t list = field(v, 0, "e");
  if (list == kNone || v.nodes[list].kind() != IpldKind::List) return false;
  out.entries.resize(v.count(list));
  // The first item directly follows the list node; from there subtree_end steps over a whole item
  // to the next one.
  uint64_t item = list + 1;
  for (Entry& e : out.entries) {
    if (v.nodes[item].kind() != IpldKind::Map || v.count(item) != 4) return false;
    const uint64_t p = field(v, item, "p"), k = field(v, item, "k"), val = field(v, item, "v");
    if (p == kNone || v.nodes[p].kind() != IpldKind::Integer || v.nodes[p].negative()) return false;
    if (k == kNone || v.nodes[k].kind() != IpldKind::Bytes) return false;
    if (val == kNone || v.nodes[val].kind() != IpldKind::Link) return false;
    if (!link_or_null(v, field(v, item, "t"), e.has_subtree, e.subtree)) return false;
    e.prefix = v.nodes[p].bits();
    e.suffix.assign(v.content(k), static_cast<size_t>(v.length(k)));
    e.value = v.cids[v.nodes[val].cid_index()];
    item = v.subtree_end(item);
  }
  return true;
}

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool collection_well_formed(const char* s, size_t n) {
  if (n == 0 || n > 317) return false;
  size_t segments = 0, start = 0;
  // Runs one step past the last byte, so that the end closes a segment just as a '.' does. In
  // "a.b.c" segments close at i = 1, 3 and 5, which makes the required three; "a..b" fails on the
  // empty segment at i = 2.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && s[i] != '.') {
      if (!segment_char(s[i])) return false;
      continue;
    }
    const size_t len = i - start;
    if (len == 0 || len > 63) return false;
    ++segments;
    if (i == n) {  // the name segment: no '-'
      for (size_t j = start; j < n; ++j)
        if (s[j] == '-') return false;
    }
    start = i + 1;
  }
  return segments >= 3;
}

bool record_key_well_formed(const char* s, size_t n) {
  if (n == 0 || n > 512) return false;
  if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (!(segment_char(c) || c == '.' || c == '_' || c == ':' || c == '~')) return false;
  }
  return true;
}

class Walker {
 public:
  Walker(const BlockLookup& blocks, MstWalk& out) : blocks_(blocks), out_(out) {}

  void node(const Cid& cid, uint32_t depth) {
    // Comes before the lookup and bounds the recursion: a node at level 130 is reported without
    // being fetched or marked as seen.
    if (depth > kMaxMstDepth) return node_problem(MstProblemKind::TooDeep, cid);
    // Marked before the lookup, so a cycle ends on the second visit. A missing node that is linked
    // twice is reported as missing first and as revisited after that.
    if (!seen_.insert(cid_to_bytes(cid)).second) return node_problem(MstProblemKind::NodeRevisited, cid);
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!blocks_.find(cid, data, size)) return node_problem(MstProblemKind::NodeMissing, cid);
    MemorySource src(data, size);
    const DagCborError error = read_dag_cbor_value(src, value_);
    // A block must be one value and nothing more, so leftover bytes count as a decoding failure
    // even when the value itself was read.
    if (!error.ok() || src.remaining() != 0) {
      node_problem(MstProblemKind::NodeUndecodable, cid);
      out_.problems.back().detail = error.ok() ? "bytes follow the value" : error.message();
      return;
    }
    Node n;  // read out of value_, which the subtrees reuse
    if (!read_node(value_, n)) return node_problem(MstProblemKind::NotTreeNode, cid);
    ++out_.nodes;

    if (n.has_left) node(n.left, depth + 1);
    std::string key;  // the previous entry's key in this node
    for (const Entry& e : n.entries) {
      // Compared as 64 bits before the cast below, so the cast cannot cut a huge prefix down to a
      // plausible one. The first entry of a node has no previous key, so its prefix must be 0.
      if (e.prefix > key.size()) {
        entry_problem(MstProblemKind::PrefixTooLong, e.suffix, e.value);
        // The suffix stands in as the previous key for the next entry's prefix; last_ stays as it
        // was, since the real key is unknown.
        key = e.suffix;
      } else {
        // After "a.b.c/123", an entry with prefix 8 and suffix "45" keeps "a.b.c/12" and becomes
        // "a.b.c/1245".
        key.resize(static_cast<size_t>(e.prefix));
        key += e.suffix;
        entry(key, e.value);
      }
      // Followed even when the entry itself was refused, since the subtree's keys are judged on
      // their own.
      if (e.has_subtree) node(e.subtree, depth + 1);
    }
  }

 private:
  void entry(const std::string& key, const Cid& value) {
    // A refused key leaves last_ alone: after b, a, c only a is reported, because c is compared
    // with b. any_ lets the first key through even if it is empty, so it is reported as a bad key
    // and not as out of order.
    if (any_ && key <= last_) return entry_problem(MstProblemKind::KeyOutOfOrder, key, value);
    last_ = key;
    any_ = true;
    // Checked after last_ has moved, so a malformed key that is in order still sets the bound for
    // the keys that follow.
    if (!mst_key_well_formed(key)) return entry_problem(MstProblemKind::BadKey, key, value);
    out_.entries.push_back(MstEntry{key, value});
  }

  void node_problem(MstProblemKind kind, const Cid& cid) { problem(kind, last_, cid); }
  void entry_problem(MstProblemKind kind, const std::string& key, const Cid& cid) { problem(kind, key, cid); }
  void problem(MstProblemKind kind, const std::string& key, const Cid& cid) {
    MstProblem p;
    p.kind = kind;
    p.key = key;
    p.has_cid = true;
    p.cid = cid;
    out_.problems.push_back(std::move(p));
  }

  const BlockLookup& blocks_;
  MstWalk& out_;
  IpldValue value_;
  std::unordered_set<std::string> seen_;  // binary CIDs of the nodes reached
  std::string last_;                      // the last key given out (or skipped in order)
  bool any_ = false;
};

}  // namespace

const char* mst_problem_text(MstProblemKind kind) {
  switch (kind) {
    case MstProblemKind::NodeMissing: return "node missing";
    case MstProblemKind::NodeUndecodable: return "node does not decode";
    case MstProblemKind::NotTreeNode: return "not a tree node";
    case MstProblemKind::PrefixTooLong: return "prefix longer than the previous key";
    case MstProblemKind::KeyOutOfOrder: return "key out of order";
    case MstProblemKind::BadKey: return "key is not collection/rkey";
    case MstProblemKind::NodeRevisited: return "node reached twice";
    case MstProblemKind::TooDeep: return "tree too deep";
  }
  return "";
}

std::string MstProblem::message() const {
  std::string text = mst_problem_text(kind);
  if (kind == MstProblemKind::NodeUndecodable) text += ": " + detail;
  return text;
}

// Each call starts a new Walker, so keys and visited nodes are not compared with those an earlier
// call left in `out`.
void walk_mst(const Cid& root, const BlockLookup& blocks, MstWalk& out) { Walker(blocks, out).node(root, 1); }

MstWalk walk_mst(const Cid& root, const BlockLookup& blocks) {
  MstWalk out;
  walk_mst(root, blocks, out);
  return out;
}

bool mst_key_well_formed(const std::string& key) {
  const size_t slash = key.find('/');
  if (slash == std::string::npos || key.find('/', slash + 1) != std::string::npos) return false;
  return collection_well_formed(key.data(), slash) &&
         record_key_well_formed(key.data() + slash + 1, key.size() - slash - 1);
}

unsigned mst_layer_of_digest(const uint8_t digest[32]) {
  unsigned zeros = 0;
  for (int i = 0; i < 32; ++i) {
    const uint8_t b = digest[i];
    // A zero byte adds eight bits and the count goes on; the first other byte ends it. A digest
    // starting 00 1F has 8 + 3 = 11 leading zero bits, which gives layer 5. The mask loop stops
    // because b has a bit set.
    if (b == 0) {
      zeros += 8;
      continue;
    }
    for (uint8_t mask = 0x80; (b & mask) == 0; mask = static_cast<uint8_t>(mask >> 1)) ++zeros;
    break;
  }
  return zeros / 2;
}

unsigned mst_layer_of_key(std::string_view key) {
  uint8_t digest[kSha256Size];
  sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  return mst_layer_of_digest(digest);
}

std::vector<size_t> mst_missing_records(const MstWalk& walk, const BlockLookup& blocks) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Only the lookup's answer matters, not the bytes. Entries that share one absent record CID
    // are each listed.
    if (!blocks.find(walk.entries[i].value, data, size)) missing.push_back(i);
  }
  return missing;
}

}  // namespace quarn
