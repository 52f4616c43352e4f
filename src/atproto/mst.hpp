// The walk of an AT Protocol repository's search tree (MST): from the root
// node's CID, through nodes found by a caller-given lookup, to the records'
// keys and CIDs in key order, with every problem met on the way.
//
// A node is a DAG-CBOR map {l: link or null, e: [entry...]}, an entry a map
// {p: integer, k: bytes, v: link, t: link or null}. An entry's key is the first
// `p` bytes of the previous entry's key in the same node followed by `k`. The
// walk goes in order: subtree `l`, then per entry its key and its subtree `t`.
//
// The walk never stops at a problem: a node that is missing, does not decode or
// is not shaped as a tree node is skipped with everything below it, a bad entry
// is skipped alone, and the walk goes on with what follows. It needs no hashing:
// layers are not checked (see mst_layer_of_key for the rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cid/cid.hpp"

namespace quarn {

// Where the walk finds a node's bytes. Backed by the caller, for instance by an
// index over an archive's blocks; the bytes must stay valid during the walk.
struct BlockLookup {
  virtual ~BlockLookup() = default;
  // True, with the block's bytes, when the block named `cid` is held.
  virtual bool find(const Cid& cid, const uint8_t*& data, size_t& size) const = 0;
};

// Nodes lie at most this many levels deep, the root at level 1. A key's layer
// is 0..128 (half the leading zero bits of a 256-bit digest), and each level
// holds a lower layer than the one above it, so a tree of well-formed keys never
// goes deeper. The walk recurses once per level.
constexpr uint32_t kMaxMstDepth = 129;

enum class MstProblemKind : uint8_t {
  NodeMissing,      // the lookup does not hold the node
  NodeUndecodable,  // the node's bytes are not one DAG-CBOR value
  NotTreeNode,      // the value is not shaped as a tree node (see mst.cpp)
  PrefixTooLong,    // an entry's `p` exceeds the previous key's length
  KeyOutOfOrder,    // a key not above the last key the walk gave out
  BadKey,           // a key that is not `collection/rkey`
  NodeRevisited,    // a node reached a second time: a cycle or a shared subtree
  TooDeep,          // a node below level kMaxMstDepth
};

// The fixed text of a kind; NodeUndecodable's is followed by ": <reason>".
const char* mst_problem_text(MstProblemKind kind);

struct MstEntry {
  std::string key;  // `collection/rkey`, as bytes
  Cid value;        // the record's CID
};

// What went wrong and where:
//   node problems (NodeMissing, NodeUndecodable, NotTreeNode, NodeRevisited,
//   TooDeep): `cid` is the node's, `key` the last key the walk had given out
//   before reaching it (empty at the start), which places it in key order;
//   entry problems (PrefixTooLong, KeyOutOfOrder, BadKey): `cid` is the entry's
//   record CID (`v`), `key` the entry's key (for PrefixTooLong, which cannot
//   rebuild it, `k` alone).
// The walk sets has_cid on every problem; a caller adding problems of its own
// (a commit without a tree link, say) may leave it false.
struct MstProblem {
  MstProblemKind kind = MstProblemKind::NodeMissing;
  std::string key;
  bool has_cid = false;
  Cid cid;
  std::string detail;  // NodeUndecodable: the decoder's reason

  std::string message() const;
};

struct MstWalk {
  std::vector<MstEntry> entries;     // in walk order: strictly increasing keys
  std::vector<MstProblem> problems;  // in the order met
  size_t nodes = 0;                  // nodes read and shaped as tree nodes
};

// Walks the tree whose root node is `root`, appending to `out`.
void walk_mst(const Cid& root, const BlockLookup& blocks, MstWalk& out);
MstWalk walk_mst(const Cid& root, const BlockLookup& blocks);

// Whether `key` is `collection/rkey`: exactly one '/'; the collection dotted
// segments (at least three, each 1..63 of ASCII letters, digits and '-', the
// last one of letters and digits only), at most 317 bytes; the record key
// 1..512 bytes of ASCII letters, digits and ".-_:~", and neither "." nor "..".
bool mst_key_well_formed(const std::string& key);

// A key's layer from the SHA-256 digest of its bytes: the digest's leading zero
// bits, halved and rounded down (0..128).
unsigned mst_layer_of_digest(const uint8_t digest[32]);
// A key's layer: that of the SHA-256 digest of its bytes.
unsigned mst_layer_of_key(std::string_view key);

// Indices into walk.entries of the records whose blocks `blocks` does not hold.
std::vector<size_t> mst_missing_records(const MstWalk& walk, const BlockLookup& blocks);

}  // namespace quarn
