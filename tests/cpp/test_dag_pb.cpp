// The DAG-PB reader: hand-written nodes and every failure with its position,
// the DAG-PB data models of the shared codec fixtures through a test-only
// encoder and back, and the DAG-PB blocks of the shared archives.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "dag_pb_writer.hpp"
#include "fixtures.hpp"
#include "hex.hpp"
#include "ipld/dag_pb.hpp"
#include "ipld/reader.hpp"
#include "json.hpp"

using namespace quarn;
using namespace test_json;
namespace fs = std::filesystem;

namespace {

// A value as text, maps in their key order: {k:v,...}, [..], "text", h'hex',
// links as CID text, integers in decimal.
std::string render(const IpldValue& v, uint64_t i) {
  const IpldNode& n = v.nodes[i];
  switch (n.kind()) {
    case IpldKind::Null: return "null";
    // The sign is printed apart from the bits, so the full unsigned 64-bit range survives: the
    // largest Tsize tested below must read 18446744073709551615, which a signed conversion would
    // turn into -1.
    case IpldKind::Integer: return (n.negative() ? "-" : "") + std::to_string(n.bits());
    case IpldKind::String: return "\"" + dag_pb_writer::content(v, i) + "\"";
    case IpldKind::Bytes: return "h'" + to_hex(dag_pb_writer::content(v, i)) + "'";
    case IpldKind::Link: return cid_to_text(v.cids[n.cid_index()]);
    case IpldKind::List: {
      std::string out = "[";
      // The first item follows the list node directly, and each later one starts where the subtree
      // before it ends. Adding 1 instead would land inside an item that has children, such as a
      // link's map.
      uint64_t item = i + 1;
      for (uint64_t k = 0; k < v.count(i); ++k, item = v.subtree_end(item)) {
        out += (k ? "," : "") + render(v, item);
      }
      // The walk must stop exactly at the list's recorded end; for an empty list that is i + 1. A
      // wrong subtree size shows up here even when the text looks right.
      EXPECT_EQ(item, n.end());
      return out + "]";
    }
    case IpldKind::Map: {
      std::string out = "{";
      for (uint64_t k = 0; k < v.count(i); ++k) {
        const uint64_t key = v.map_key(i, k);
        out += (k ? "," : "") + dag_pb_writer::content(v, key) + ":" + render(v, key + 1);
      }
      return out + "}";
    }
    default: return "?";
  }
}

DagPbError decode(const std::string& bytes, IpldValue& out) {
  return read_dag_pb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

// The decoded model, or the failure's text and position.
std::string outcome(const std::string& bytes) {
  IpldValue v;
  const DagPbError e = decode(bytes, v);
  if (!e.ok()) return e.message() + " @" + std::to_string(e.offset);
  // The root has to span the whole node array, so nodes left over behind it are caught although
  // render would never reach them.
  EXPECT_EQ(v.subtree_end(0), v.nodes.size());
  return render(v, 0);
}

// A node's fields, however the model holds them (an absent optional field and
// null alike): Data, then per link its Hash, Name and Tsize.
std::string fields_of(const IpldValue& v) {
  using dag_pb_writer::entry;
  // entry gives UINT64_MAX when the map lacks the key. Folding that into null lets a model that
  // omits Name compare equal to the reader's, which holds Name:null.
  auto or_null = [&](uint64_t node) { return node == UINT64_MAX ? std::string("null") : render(v, node); };
  std::string out = "Data=" + or_null(entry(v, 0, "Data")) + " Links=";
  const uint64_t links = entry(v, 0, "Links");
  // A missing Links stays distinct from an empty list: the first gives "Links=none", the second
  // "Links=". A node whose one link is named abc with Tsize 5 gives: Data=null Links=(bafkqaaa
  // "abc" 5).
  if (links == UINT64_MAX) return out + "none";
  uint64_t item = links + 1;
  for (uint64_t k = 0; k < v.count(links); ++k, item = v.subtree_end(item)) {
    out += "(" + or_null(entry(v, item, "Hash")) + " " + or_null(entry(v, item, "Name")) + " " +
           or_null(entry(v, item, "Tsize")) + ")";
  }
  return out;
}

// The same from a block's content in DAG-JSON.
std::string fields_of(const Json& node) {
  // The caller names the expected form, since DAG-JSON wraps links and bytes alike in an object
  // with the key "/": a link holds its CID text there, bytes hold a further object with base64.
  // YWJj decodes to abc and prints as h'616263', the form render uses.
  auto or_null = [](const Json* j, const std::string& as) {
    if (j == nullptr || j->type == Json::Null) return std::string("null");
    if (as == "link") return j->member("/")->text;
    if (as == "bytes") return "h'" + to_hex(base64_decode(j->member("/")->member("bytes")->text)) + "'";
    if (as == "text") return "\"" + j->text + "\"";
    return j->text;
  };
  std::string out = "Data=" + or_null(node.member("Data"), "bytes") + " Links=";
  const Json* links = node.member("Links");
  if (links == nullptr) return out + "none";
  for (const Json& l : links->items) {
    out += "(" + or_null(l.member("Hash"), "link") + " " + or_null(l.member("Name"), "text") + " " +
           or_null(l.member("Tsize"), "number") + ")";
  }
  return out;
}

// A link's Hash field holding the CID 01 55 00 00 (raw, identity hash of no
// bytes), whose text is bafkqaaa.
const std::string kHash = "0a0401550000";

// kHash is six bytes: tag 0a, length 04 and the four CID bytes. Link lengths build on that, so
// 120d covers 6 for Hash, 5 for the Name abc and 2 for Tsize 5. Links stand before Data on the
// wire while the model lists Data first, and a Data, Name or Tsize left out of the input becomes
// null.
TEST(DagPb, DecodesNodes) {
  struct Case {
    std::string hex, model;
  } cases[] = {
      {"", "{Data:null,Links:[]}"},
      {"0a00", "{Data:h'',Links:[]}"},
      {"0a03616263", "{Data:h'616263',Links:[]}"},
      {"1206" + kHash, "{Data:null,Links:[{Hash:bafkqaaa,Name:null,Tsize:null}]}"},
      {"120d" + kHash + "1203616263 1805", "{Data:null,Links:[{Hash:bafkqaaa,Name:\"abc\",Tsize:5}]}"},
      {"1208" + kHash + "1200", "{Data:null,Links:[{Hash:bafkqaaa,Name:\"\",Tsize:null}]}"},
      {"1208" + kHash + "1800", "{Data:null,Links:[{Hash:bafkqaaa,Name:null,Tsize:0}]}"},
      {"1211" + kHash + "18ffffffffffffffffff01",
       "{Data:null,Links:[{Hash:bafkqaaa,Name:null,Tsize:18446744073709551615}]}"},
      {"1206" + kHash + "120a" + kHash + "1202c3a9 0a01ff",
       "{Data:h'ff',Links:[{Hash:bafkqaaa,Name:null,Tsize:null},{Hash:bafkqaaa,Name:\"\xc3\xa9\",Tsize:null}]"
       "}"},
      // A version-0 CID: the bare sha2-256 multihash.
      {"1224 0a22 1220" + std::string(64, '0'),
       "{Data:null,Links:[{Hash:QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51,Name:null,Tsize:null}]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(from_hex(c.hex)), c.model) << c.hex;
}

// Positions count from the start of the whole block, also inside a link. A bad tag, order or
// repetition is placed at the field's tag, a missing Hash at the link's tag, a bad varint at its
// first byte, a truncated field at the end of the input or link. In a link at 0 with kHash, the
// CID starts at 4 and the next field at 8, so a Name's text starts at 10 and the broken c3 of 61
// c3 28 is at 11.
TEST(DagPb, FailuresAndWhereTheyAre) {
  struct Case {
    // A tag is the field number times 8 plus the wire type: 1a is field 3 with type 2, unknown in
    // a node but a wrongly typed Tsize in a link. The tenth byte of a varint can add just one bit,
    // so a final 02 overflows, and 81 is refused at once instead of asking for an eleventh byte.
    std::string hex, failure;
  } cases[] = {
      {"0a", "DAG-PB: unexpected end of input @1"},
      {"8a", "DAG-PB: unexpected end of input @1"},
      {"0a056162", "DAG-PB: unexpected end of input @4"},
      {"12ff", "DAG-PB: unexpected end of input @2"},
      {"8a0000", "DAG-PB: varint not minimal or too long @0"},
      {"0a8000", "DAG-PB: varint not minimal or too long @1"},
      {"0affffffffffffffffff02", "DAG-PB: varint not minimal or too long @1"},
      {"0affffffffffffffffff81", "DAG-PB: varint not minimal or too long @1"},
      {"1a00", "DAG-PB: unknown field @0"},
      {"0200", "DAG-PB: unknown field @0"},
      {"0800", "DAG-PB: wrong wire type @0"},
      {"1500000000", "DAG-PB: wrong wire type @0"},
      {"0a00 1206" + kHash, "DAG-PB: fields out of order @2"},
      {"0a00 0a00", "DAG-PB: duplicate Data @2"},
      {"1200", "DAG-PB: link has no Hash @0"},
      {"0a00 1200", "DAG-PB: fields out of order @2"},
      {"1206" + kHash + "1204 12026162", "DAG-PB: link has no Hash @8"},
      {"120c" + kHash + kHash, "DAG-PB: duplicate field in link @8"},
      {"120a" + kHash + "1801 1200", "DAG-PB: fields out of order @10"},
      {"1208" + kHash + "1a00", "DAG-PB: wrong wire type @8"},
      {"1208" + kHash + "1000", "DAG-PB: wrong wire type @8"},
      {"1208" + kHash + "2000", "DAG-PB: unknown field @8"},
      {"1207" + kHash + "12", "DAG-PB: link ends inside a field @9"},
      {"1208" + kHash + "1205 0a00", "DAG-PB: link ends inside a field @10"},
      {"1208" + kHash + "1880 0a00", "DAG-PB: link ends inside a field @10"},
      {"1209" + kHash + "188000", "DAG-PB: varint not minimal or too long @9"},
      {"1202 0a00", "DAG-PB: bad CID in link Hash: unexpected end of file @4"},
      {"1206 0a0400550000", "DAG-PB: bad CID in link Hash: CIDv0 cannot be specified in CIDv1 format @4"},
      {"1206 0a0401550001", "DAG-PB: bad CID in link Hash: Failed to parse multihash @8"},
      {"1203 0a0112", "DAG-PB: bad CID in link Hash: unexpected end of file @5"},
      {"1207 0a050155000000", "DAG-PB: bytes after the CID in link Hash @8"},
      {"120a" + kHash + "1202c328", "DAG-PB: Name is not valid UTF-8 @10"},
      {"120b" + kHash + "120361c328", "DAG-PB: Name is not valid UTF-8 @11"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(from_hex(c.hex)), c.failure) << c.hex;
}

// The second block has no links, so the first one's Hash must vanish. render cannot show a
// leftover CID that no node points to, which is why cids is checked on its own.
TEST(DagPb, ReusedValueIsClearedFirst) {
  IpldValue v;
  ASSERT_TRUE(decode(from_hex("120d" + kHash + "1203616263 1805 0a0101"), v).ok());
  ASSERT_TRUE(decode(from_hex("0a0102"), v).ok());
  EXPECT_EQ(render(v, 0), "{Data:h'02',Links:[]}");
  EXPECT_TRUE(v.cids.empty());
}

const fs::path kFixtures = fixtures_root();

// The codec fixtures hold DAG-PB data models written as DAG-CBOR: encoded as
// DAG-PB and read back, each must give its own fields, and the reader's model
// must encode to the same bytes again.
TEST(DagPb, CodecFixtureModelsRoundTrip) {
  const fs::path dir = kFixtures / "dag-cbor" / "fixtures";
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  size_t seen = 0;
  for (const auto& folder : fs::directory_iterator(dir)) {
    if (folder.path().filename().string().rfind("dagpb_", 0) != 0) continue;
    for (const auto& f : fs::directory_iterator(folder.path())) {
      if (f.path().extension() != ".dag-cbor") continue;
      const std::string cbor = read_file(f.path());
      MemorySource src(reinterpret_cast<const uint8_t*>(cbor.data()), cbor.size());
      IpldValue model;
      ASSERT_TRUE(read_dag_cbor_value(src, model).ok()) << f.path();
      const std::string bytes = dag_pb_writer::encode(model);
      IpldValue decoded;
      const DagPbError e = decode(bytes, decoded);
      ASSERT_TRUE(e.ok()) << f.path() << ": " << e.message();
      // Compared with fields_of rather than render, because the two models may differ in which
      // optional fields they spell out as null.
      EXPECT_EQ(fields_of(decoded), fields_of(model)) << f.path();
      EXPECT_EQ(to_hex(dag_pb_writer::encode(decoded)), to_hex(bytes)) << f.path();
      ++seen;
    }
  }
  // Without this the test would pass on a directory that has no dagpb_ folder.
  EXPECT_GT(seen, 0u);
}

// Every DAG-PB block of an archive, decoded, then encoded again to its own
// bytes. Sections are read one by one, past the header unchecked: one of the
// archives has no roots, which open_car refuses.
std::vector<std::pair<Cid, IpldValue>> dag_pb_blocks(const fs::path& path) {
  std::vector<std::pair<Cid, IpldValue>> out;
  const std::string bytes = read_file(path);
  CarFileReader reader;
  reader.input = reinterpret_cast<const uint8_t*>(bytes.data());
  reader.size = bytes.size();
  const uint8_t* section = nullptr;
  size_t length = 0;
  CarReadError error;
  // The first section is the header, read only to move past it. The checks here are EXPECT because
  // ASSERT needs a function that returns void.
  EXPECT_EQ(read_car_section(reader, section, length, error), CarSection::Read) << path;
  CarSection step;
  while ((step = read_car_section(reader, section, length, error)) == CarSection::Read) {
    MemorySource src(section, length);
    Cid cid;
    EXPECT_EQ(read_cid(src, cid), CidError::None) << path;
    if (cid.codec != kDagPbCodec) continue;
    // A section is a CID followed by the content, and read_cid leaves the source at the border.
    // After a 34-byte CIDv0 the block runs from byte 34 to the section's end.
    const std::string block(reinterpret_cast<const char*>(section) + src.position(), src.remaining());
    IpldValue v;
    const DagPbError e = decode(block, v);
    EXPECT_TRUE(e.ok()) << path << " " << cid_to_text(cid) << ": " << e.message() << " @" << e.offset;
    // A block that fails is left out of the result, so a caller that checks the count fails as
    // well.
    if (!e.ok()) continue;
    EXPECT_EQ(to_hex(dag_pb_writer::encode(v)), to_hex(block)) << cid_to_text(cid);
    // Callers use the values after block and bytes are gone, so a value must not point into
    // either.
    out.emplace_back(cid, std::move(v));
  }
  EXPECT_EQ(step, CarSection::NoSection) << path << ": " << error.message();
  return out;
}

TEST(DagPb, BasicArchiveBlocksMatchTheirDagJson) {
  const fs::path car = kFixtures / "car" / "carv1-basic.car";
  if (!fs::exists(car)) GTEST_SKIP() << "no fixture " << car;
  const Json doc = parse_json(read_file(kFixtures / "car" / "carv1-basic.json"));
  // The map points into doc, which therefore has to live as long as the map.
  std::map<std::string, const Json*> content;
  for (const Json& b : doc.member("blocks")->items)
    content[b.member("cid")->member("/")->text] = b.member("content");
  const auto blocks = dag_pb_blocks(car);
  EXPECT_EQ(blocks.size(), 3u);
  for (const auto& [cid, value] : blocks) {
    const auto it = content.find(cid_to_text(cid));
    ASSERT_NE(it, content.end()) << cid_to_text(cid);
    EXPECT_EQ(fields_of(value), fields_of(*it->second)) << cid_to_text(cid);
  }
}

TEST(DagPb, EveryBlockOfTheUnixfsArchiveDecodes) {
  const fs::path car = kFixtures / "car" / "simple-unixfs.car";
  if (!fs::exists(car)) GTEST_SKIP() << "no fixture " << car;
  EXPECT_EQ(dag_pb_blocks(car).size(), 22u);
}

// The codec fixtures' archive holds the same nodes as the dagpb_ folders, as DAG-PB.
TEST(DagPb, CodecArchiveBlocksAreTheFixtureModels) {
  const fs::path car = kFixtures / "car" / "codec-fixtures.car";
  const fs::path dir = kFixtures / "dag-cbor" / "fixtures";
  if (!fs::exists(car) || !fs::exists(dir)) GTEST_SKIP() << "no fixtures at " << kFixtures;
  std::map<std::string, std::string> models;  // fields -> folder
  for (const auto& folder : fs::directory_iterator(dir)) {
    if (folder.path().filename().string().rfind("dagpb_", 0) != 0) continue;
    for (const auto& f : fs::directory_iterator(folder.path())) {
      if (f.path().extension() != ".dag-cbor") continue;
      const std::string cbor = read_file(f.path());
      MemorySource src(reinterpret_cast<const uint8_t*>(cbor.data()), cbor.size());
      IpldValue model;
      ASSERT_TRUE(read_dag_cbor_value(src, model).ok()) << f.path();
      models[fields_of(model)] = folder.path().filename().string();
    }
  }
  const auto blocks = dag_pb_blocks(car);
  EXPECT_EQ(blocks.size(), 17u);
  for (const auto& [cid, value] : blocks) {
    // Checked in one direction: each archive block must be a known model, but a model that the
    // archive lacks is no failure. Models with equal fields share one entry.
    EXPECT_TRUE(models.count(fields_of(value))) << cid_to_text(cid) << ": " << fields_of(value);
  }
}

}  // namespace
