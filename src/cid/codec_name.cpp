// The codec names: the multicodec table's ipld and serialization codes that CIDs
// name, and the blockchain formats stored as IPLD blocks.
#include "cid/codec_name.hpp"

namespace quarn {

namespace {

// The names are string literals, so a pointer handed out by codec_name stays valid for the whole
// run and is never freed.
struct NamedCodec {
  uint64_t code;
  const char* name;
};

// Rows ascend by code for reading only, since the lookup does not rely on the order; of two rows
// with the same code, the first would win.
const NamedCodec kCodecs[] = {
    {0x50, "protobuf"},
    {0x51, "cbor"},
    {0x55, "raw"},
    {0x60, "rlp"},
    {0x63, "bencode"},
    {0x70, "dag-pb"},
    {0x71, "dag-cbor"},
    {0x72, "libp2p-key"},
    {0x78, "git-raw"},
    {0x7b, "torrent-info"},
    {0x7c, "torrent-file"},
    {0x81, "leofcoin-block"},
    {0x82, "leofcoin-tx"},
    {0x83, "leofcoin-pr"},
    {0x85, "dag-jose"},
    {0x86, "dag-cose"},
    {0x90, "eth-block"},
    {0x91, "eth-block-list"},
    {0x92, "eth-tx-trie"},
    {0x93, "eth-tx"},
    {0x94, "eth-tx-receipt-trie"},
    {0x95, "eth-tx-receipt"},
    {0x96, "eth-state-trie"},
    {0x97, "eth-account-snapshot"},
    {0x98, "eth-storage-trie"},
    {0x99, "eth-receipt-log-trie"},
    {0x9a, "eth-receipt-log"},
    {0xb0, "bitcoin-block"},
    {0xb1, "bitcoin-tx"},
    {0xb2, "bitcoin-witness-commitment"},
    {0xc0, "zcash-block"},
    {0xc1, "zcash-tx"},
    {0xd0, "stellar-block"},
    {0xd1, "stellar-tx"},
    {0xe0, "decred-block"},
    {0xe1, "decred-tx"},
    {0xf0, "dash-block"},
    {0xf1, "dash-tx"},
    {0xfa, "swarm-manifest"},
    {0xfb, "swarm-feed"},
    {0x0129, "dag-json"},
    {0x0200, "json"},
    {0x0201, "messagepack"},
    {0x0202, "car"},
    {0x0300, "ipns-record"},
    {0xf101, "fil-commitment-unsealed"},
    {0xf102, "fil-commitment-sealed"},
};

}  // namespace

// Scans the table from the top for an exact match: 0x71 passes six rows and returns "dag-cbor"
// from the seventh. Version-0 CIDs, to which read_cid gives codec 0x70, come out as "dag-pb".
const char* codec_name(uint64_t codec) {
  for (const NamedCodec& c : kCodecs)
    if (c.code == codec) return c.name;
  // A code between two rows, such as 0x52, ends here, so callers must test for null before using
  // the name.
  return nullptr;
}

}  // namespace quarn
