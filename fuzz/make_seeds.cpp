// Writes the starting corpora of the fuzz harnesses: small hand-built cases, and
// the shared fixtures when a folder of them is given. The fixtures are only read
// here, at run time; nothing of them is kept in the repository.
//
// Usage: make_seeds OUT_DIR [FIXTURES_DIR]
// Writes OUT_DIR/{cid_text,dag_cbor,dag_cbor_stream,car,dag_pb,r,hash,mst,decompress}/.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "car/car_reader.hpp"
#include "cbor_writer.hpp"
#include "cid/cid.hpp"
#include "compress.hpp"
#include "hex.hpp"
#include "multibase_text.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using fuzz::Base;
using fuzz::kBases;
using fuzz::multibase;
using quarn::Cid;

namespace {

// One output folder of numbered seed files. Seeds are named in the order they are added, so
// inserting one earlier renames those after it, and a rerun overwrites files of the same name.
class Corpus {
 public:
  Corpus(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }
  // Binary mode keeps the bytes exact. The counter moves on after the name is built, so the first
  // file is seed-0.
  void add(const std::string& bytes) {
    std::ofstream(dir_ / ("seed-" + std::to_string(count_++)), std::ios::binary) << bytes;
  }
  // DAG-CBOR harnesses take one control byte first: where the buffer edge falls.
  void add_cbor(const std::string& bytes) { add(std::string(1, static_cast<char>(count_ * 37)) + bytes); }
  size_t count() const { return count_; }

 private:
  fs::path dir_;
  // Number of the next file, and the source of add_cbor's control byte: times 37, modulo 256.
  // Because 37 is odd, 256 seeds in a row get 256 different bytes; seed 7 gets 259 - 256 = 3.
  size_t count_ = 0;
};

// Gives an empty string when the file cannot be opened, so lines_of then yields no lines and a
// missing fixture adds nothing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searches subfolders too; the extension includes its dot. A root that is not a directory gives an
// empty list.
std::vector<fs::path> files_with(const fs::path& root, const std::string& extension) {
  std::vector<fs::path> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the seed numbers the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

// Splits at '\n' alone, so a '\r' before it stays in the line.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- Hand-built values ----

std::string cid_v1(uint64_t codec, uint64_t hash_code, const std::string& digest) {
  Cid cid;
  cid.version = 1;
  cid.codec = codec;
  cid.hash_code = hash_code;
  // The digest may be at most 64 bytes, the limit check_cid enforces; the callers here stay within
  // it.
  cid.digest_size = static_cast<uint8_t>(digest.size());
  std::copy(digest.begin(), digest.end(), cid.digest);
  return quarn::cid_to_bytes(cid);
}

// A repeatable byte pattern, not a hash of anything: digest(5, 0) is 0, 31, 62, 93, 124. Sums past
// 255 wrap.
std::string digest(size_t n, uint8_t seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(seed + 31 * i));
  return out;
}

// Covers an empty digest, the longest one, and codec and hash codes whose varints take ten bytes.
// The last two are version 0 CIDs written out directly: 0x12, the length 0x20, then 32 digest
// bytes.
std::vector<std::string> binary_cids() {
  return {cid_v1(0x71, 0x12, digest(32, 1)),        cid_v1(0x55, 0x00, ""),
          cid_v1(0x55, 0x00, digest(5, 0)),         cid_v1(0x70, 0xb220, digest(32, 9)),
          cid_v1(~0ull, 1ull << 63, digest(64, 3)), "\x12\x20" + digest(32, 7),
          "\x12\x20" + std::string(32, '\0')};
}

// Wide maps: keys in length-first order (merged by runs of equal length), in byte
// order, and shuffled (sorted), each with more than 64 entries.
std::vector<std::string> wide_maps() {
  // Built in length-first order: 26 keys of one letter, 36 of two, and 20 of four characters (k100
  // to k233), 82 in all.
  std::vector<std::string> keys;
  for (char a = 'a'; a <= 'z'; ++a) keys.push_back(std::string(1, a));
  for (char a = 'a'; a <= 'f'; ++a) {
    for (char b = 'a'; b <= 'f'; ++b) keys.push_back(std::string{a, b});
  }
  for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(100 + i * 7));
  std::vector<std::pair<std::string, std::string>> length_first, bytewise, shuffled;
  for (size_t i = 0; i < keys.size(); ++i) length_first.emplace_back(keys[i], cbor::uint(i));
  bytewise = length_first;
  // The pairs sort by key, and each value moves with its key, so "aa" now comes before "b".
  std::sort(bytewise.begin(), bytewise.end());
  // 37 and 82 have no common factor, so the index (0, 37, 74, 29, ...) reaches every key once. A
  // key count divisible by 37 would repeat keys.
  for (size_t i = 0; i < keys.size(); ++i) shuffled.push_back(length_first[(i * 37) % keys.size()]);
  return {cbor::map(length_first), cbor::map(bytewise), cbor::map(shuffled)};
}

std::vector<std::string> hand_values() {
  using namespace cbor;
  const std::string link1 = link(cid_v1(0x71, 0x12, digest(32, 1)));
  const std::string link0 = link("\x12\x20" + digest(32, 7));
  std::string deep;
  // 0x81 opens an array of one item, so this is 1030 arrays nested around a single 0.
  for (int i = 0; i < 1030; ++i) deep += "\x81";
  deep += cbor::uint(0);
  // The integers sit on both sides of the points where a CBOR head grows, such as 23 and 24.
  // Malformed cases are mixed in: a repeated key, an array of five holding one item, a byte string
  // announcing 100000 bytes with three present, 23 in a needlessly long form, and broken UTF-8.
  // Literals containing a zero byte need the s suffix, or they would end there.
  return {
      cbor::uint(0),
      cbor::uint(23),
      cbor::uint(24),
      cbor::uint(255),
      cbor::uint(256),
      cbor::uint(65536),
      cbor::uint(1ull << 32),
      cbor::uint(~0ull),
      nint(0),
      nint(~0ull),
      "\xf4",
      "\xf5",
      "\xf6",
      f64(1.5),
      f64(-0.0),
      "\xfa\x3f\xc0\x00\x00"s,
      "\xfa\x7f\x80\x00\x01"s,
      bytes(""),
      bytes(digest(40, 2)),
      text(""),
      text("h\xc3\xa9llo \xf0\x9f\x98\x80"),
      array({}),
      array({cbor::uint(1), text("a"), array({f64(2.0)})}),
      map({}),
      map({{"a", cbor::uint(1)}, {"b", cbor::uint(2)}}),
      map({{"b", cbor::uint(1)}, {"a", cbor::uint(2)}}),
      map({{"aa", cbor::uint(1)}, {"b", cbor::uint(2)}}),
      map({{"a", cbor::uint(1)}, {"a", cbor::uint(2)}}),
      map({{"c", cbor::uint(1)}, {"a", cbor::uint(2)}, {"b", map({{"x", link1}})}}),
      link1,
      link0,
      array({link0, link1, map({{"/", link1}})}),
      deep,
      bytes(std::string(20000, 'q')),
      text(std::string(9000, 'z')),
      head(4, 5) + cbor::uint(1),
      head(2, 100000) + "abc",
      "\xc1\x00"s,
      array({"\xc1\x00"s}),
      "\x5f",
      "\xff",
      "\xf9\x3c\x00"s,
      "\x18\x17",
      "\x62\xc3\x28",
      "\x61\xc3",
  };
}

// The length is a varint counting the CID and data together; empty content gives a lone zero byte.
std::string car_section(const std::string& content) {
  std::string out;
  quarn::append_uvarint(out, content.size());
  return out + content;
}

std::vector<std::string> hand_cars() {
  using namespace cbor;
  const std::string root = cid_v1(0x71, 0x12, digest(32, 1));
  const std::string header = map({{"roots", array({link(root)})}, {"version", cbor::uint(1)}});
  // The first and last blocks share the root CID but hold different values, so a reader meets a
  // repeated CID.
  const std::string blocks = car_section(root + map({{"a", cbor::uint(1)}})) +
                             car_section(cid_v1(0x55, 0x00, digest(3, 4)) + cbor::uint(7)) +
                             car_section("\x12\x20" + digest(32, 7) + array({text("x")})) +
                             car_section(root + text("again"));
  const std::string reversed = map({{"version", cbor::uint(1)}, {"roots", array({link(root), link(root)})}});
  // After the plain archive come variants: a trailing 0x80, which is a varint that promises
  // another byte; an empty section in the middle; a header with its keys swapped and its root
  // listed twice; no blocks; and no roots.
  return {car_section(header) + blocks,
          car_section(header) + blocks + "\x80",
          car_section(header) + blocks + car_section("") + blocks,
          car_section(reversed) + blocks,
          car_section(header),
          car_section(map({{"roots", array({})}, {"version", cbor::uint(1)}}))};
}

// ---- Fixtures ----

void add_fixture_cids(Corpus& corpus, const fs::path& fixtures) {
  // Captures the first field and the third from the end, which must be at least eight lowercase
  // hex digits. The middle may contain commas. Rows without that shape, such as a title row, are
  // skipped.
  const std::regex row("^([^,]+),.*,([0-9a-f]{8,}),[^,]*,[^,]*$");
  for (const std::string& line : lines_of(fixtures / "multibase" / "cid-text-vectors.csv")) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    corpus.add(m[1]);
    corpus.add(from_hex(m[2]));
  }
  for (const auto& p : files_with(fixtures / "multibase", ".txt")) {
    for (const std::string& line : lines_of(p)) {
      if (!line.empty() && line[0] != '#') corpus.add(line);
    }
  }
}

std::vector<std::string> fixture_values(const fs::path& fixtures) {
  std::vector<std::string> out;
  for (const auto& p : files_with(fixtures / "dag-cbor" / "fixtures", ".dag-cbor"))
    out.push_back(read_file(p));
  for (const auto& p : files_with(fixtures / "real-world", ".cbor")) out.push_back(read_file(p));
  // Matches the raw text instead of parsing the JSON, so a "data" or "hex" field is found at any
  // nesting depth.
  const std::regex hex_field("\"(data|hex)\": *\"([0-9a-fA-F]*)\"");
  for (const auto& p : files_with(fixtures / "dag-cbor", ".json")) {
    // Needs a name of its own: the regex iterator and its matches point into this string.
    const std::string json = read_file(p);
    for (std::sregex_iterator it(json.begin(), json.end(), hex_field), end; it != end; ++it) {
      out.push_back(from_hex((*it)[2]));
    }
  }
  return out;
}

// The data of the first blocks of every archive: real-world values.
void add_block_data(std::vector<std::string>& values, const std::vector<std::string>& cars) {
  for (const std::string& car : cars) {
    quarn::CarFileReader reader;
    // The reader gets a pointer to the bytes of car, which stays alive for the whole loop body.
    // Archives that do not open are skipped.
    if (!quarn::open_car(reinterpret_cast<const uint8_t*>(car.data()), car.size(), reader).ok()) continue;
    quarn::CarBlock block;
    // Stops after 40 blocks, or sooner at the first step that does not yield a block.
    for (int i = 0; i < 40 && quarn::next_car_block(reader, block) == quarn::CarStep::Block; ++i) {
      values.emplace_back(block.data.begin(), block.data.end());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_seeds OUT_DIR [FIXTURES_DIR]\n";
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path fixtures = argc > 2 ? fs::path(argv[2]) : fs::path();
  const bool have_fixtures = !fixtures.empty() && fs::is_directory(fixtures);

  Corpus cid_text(out / "cid_text");
  for (const std::string& binary : binary_cids()) {
    cid_text.add(binary);
    cid_text.add(std::string(1, '\0') + binary);
    for (const Base& base : kBases) cid_text.add(multibase(base, binary));
  }
  for (const char* text : {"QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51", "bafkqaaa", "/ipfs/bafkqaaa",
                           "x/ipfs//ipfs/bafkqaaa", "ipfs://bafkqaaa", "b", ""}) {
    cid_text.add(text);
  }
  // Long big-number texts reach the split conversion and the Karatsuba products.
  const std::string long_bytes = std::string(3, '\0') + digest(1200, 5);
  for (const Base& base : kBases) {
    if (base.bits == 0) cid_text.add(multibase(base, long_bytes));
  }

  std::vector<std::string> values = hand_values();
  for (const std::string& m : wide_maps()) values.push_back(m);
  std::vector<std::string> cars = hand_cars();
  if (have_fixtures) {
    add_fixture_cids(cid_text, fixtures);
    for (const std::string& v : fixture_values(fixtures)) values.push_back(v);
    for (const auto& p : files_with(fixtures, ".car")) cars.push_back(read_file(p));
  }
  add_block_data(values, cars);

  Corpus dag_cbor(out / "dag_cbor");
  for (const std::string& v : values) dag_cbor.add_cbor(v);

  Corpus stream(out / "dag_cbor_stream");
  for (size_t i = 0; i < values.size(); i += 6) {
    std::string joined;
    for (size_t k = i; k < std::min(values.size(), i + 6); ++k) joined += values[k];
    stream.add_cbor(joined);
  }
  std::string small_values;
  for (int i = 0; i < 5000; ++i) small_values += cbor::uint(static_cast<uint64_t>(i) * 977);
  stream.add_cbor(small_values);

  Corpus car(out / "car");
  for (const std::string& c : cars) car.add(c);

  // DAG-PB: a few hand-written nodes, and the DAG-PB blocks of the archives.
  Corpus dag_pb(out / "dag_pb");
  for (const char* hex : {"", "0a03616263", "120d0a04015500001203616263 1805",
                          "12060a0401550000 120a0a0401550000 1202c3a9 0a01ff"}) {
    dag_pb.add(from_hex(hex));
  }
  for (const std::string& c : cars) {
    quarn::CarFileReader reader;
    if (!quarn::open_car(reinterpret_cast<const uint8_t*>(c.data()), c.size(), reader).ok()) continue;
    quarn::CarBlock block;
    while (quarn::next_car_block(reader, block) == quarn::CarStep::Block) {
      if (block.cid.codec == quarn::kDagPbCodec)
        dag_pb.add(std::string(block.data.begin(), block.data.end()));
    }
  }

  // fuzz_r: a first byte that picks the routine (and whether the rest is taken
  // as it is or made into a value, a stream or an archive), then the bytes.
  Corpus r(out / "r");
  for (size_t i = 0; i < values.size(); ++i) {
    r.add("\x00"s + values[i]);
    if (i % 6 == 0)
      r.add("\x01"s + values[i] + values[(i + 1) % values.size()] + values[(i + 2) % values.size()]);
  }
  for (const std::string& c : cars) r.add("\x02"s + c);
  uint32_t state = 1;
  for (int k = 0; k < 48; ++k) {
    std::string bytes(1, static_cast<char>(3 + k % 3));
    for (int i = 0; i < 16 + k * 4; ++i) {
      state = state * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(state >> 23));
    }
    r.add(bytes);
  }
  // The quarnreaders routines (first byte 192 and up): for cid_table, texts
  // line by line (its maker's form byte 0), or texts it makes itself.
  std::string lines = "\xc0\x00"s;
  for (const std::string& binary : binary_cids()) {
    for (const Base& base : kBases) lines += multibase(base, binary) + "\n";
  }
  r.add(lines + "NA\n\nQmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51\n/ipfs/bafkqaaa\nb\xc3\xa9");
  for (int k = 0; k < 16; ++k) {
    std::string bytes = "\xc0"s + static_cast<char>(1 + k);
    for (int i = 0; i < 64 + k * 16; ++i) {
      state = state * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(state >> 23));
    }
    r.add(bytes);
  }

  // fuzz_hash: data around the 64- and 128-byte block edges; fuzz_mst: bytes
  // that its maker turns into archives of tree nodes.
  Corpus hash(out / "hash"), mst(out / "mst");
  for (size_t n : {0, 1, 31, 55, 56, 63, 64, 111, 112, 127, 128, 129, 1000}) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) {
      state = state * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(state >> 23));
    }
    hash.add(bytes);
    mst.add(bytes);
  }

  // fuzz_decompress: a first byte that picks the format (byte % 3) and how the
  // data goes in and out (byte / 3), then whole members made with the libraries
  // the build found: one, two joined, and xz with zero padding between and after.
  Corpus decompress(out / "decompress");
  std::vector<std::string> payloads = {"", "hello\n", std::string(20000, 'a')};
  std::string noise, text;
  for (int i = 0; i < 1000; ++i) {
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 23));
  }
  for (int i = 0; i < 400; ++i) text += "record " + std::to_string(i * 7919) + " of the archive\n";
  payloads.push_back(noise);
  payloads.push_back(text);
  if (!cars.empty()) payloads.push_back(cars.front().substr(0, 12000));
  unsigned choice = 0;
  for (unsigned f = 0; f < 3; ++f) {
    const auto format = static_cast<quarn::CompressionFormat>(f);
    if (!fuzz::has_compressor(format)) continue;
    for (size_t i = 0; i < payloads.size(); ++i) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(payloads[i].data());
      const size_t n = payloads[i].size();
      for (int joined = 0; joined < 2; ++joined) {
        std::vector<uint8_t> packed;
        if (!fuzz::compress_member(format, bytes, n / (joined + 1), static_cast<unsigned>(i + joined),
                                   packed))
          continue;
        if (joined) {
          if (f == 2) packed.insert(packed.end(), 8, 0);
          fuzz::compress_member(format, bytes + n / 2, n - n / 2, static_cast<unsigned>(i), packed);
          if (f == 2) packed.insert(packed.end(), 4, 0);
        }
        const char first = static_cast<char>(f + 3 * (choice++ % 85));
        decompress.add(std::string(1, first) + std::string(packed.begin(), packed.end()));
      }
    }
  }

#ifdef QUARN_HAVE_XZ
  // An xz block header changed and its CRC-32 made again, for what a mutation
  // seldom gets past the check: a dictionary of 4 GiB (more memory than the
  // harness lets the library have) and a filter the decoder does not know.
  std::vector<uint8_t> xz;
  fuzz::compress_member(quarn::CompressionFormat::Xz, reinterpret_cast<const uint8_t*>(text.data()), 2000, 0,
                        xz);
  // The block header after the 12-byte stream header: its size, its flags
  // (one filter; the sizes as varints when the flags say so), then the filter:
  // its ID (LZMA2, 0x21), its properties' size and byte.
  size_t at = 14;
  const uint8_t flags = xz.size() > 24 ? xz[13] : 0xff;
  for (int field = 0; field < 2; ++field) {
    if (flags & (0x40 << field)) {
      while (at < xz.size() && (xz[at] & 0x80)) ++at;
      ++at;
    }
  }
  if ((flags & 0x3f) == 0 && at + 2 < xz.size() && xz[at] == 0x21 && xz[at + 1] == 1) {
    const size_t header = (xz[12] + 1u) * 4u;
    for (const auto& change :
         {std::pair<size_t, uint8_t>{at + 2, 40}, std::pair<size_t, uint8_t>{at, 0x7f}}) {
      std::vector<uint8_t> changed = xz;
      changed[change.first] = change.second;
      const uint32_t crc = lzma_crc32(changed.data() + 12, header - 4, 0);
      for (int k = 0; k < 4; ++k) changed[12 + header - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
      decompress.add(std::string(1, '\x02') + std::string(changed.begin(), changed.end()));
    }
  }
#endif

  std::cout << "seeds: cid_text " << cid_text.count() << ", dag_cbor " << dag_cbor.count()
            << ", dag_cbor_stream " << stream.count() << ", car " << car.count() << ", dag_pb "
            << dag_pb.count() << ", r " << r.count() << ", hash " << hash.count() << ", mst " << mst.count()
            << ", decompress " << decompress.count() << (have_fixtures ? "" : " (no fixtures)") << "\n";
  return 0;
}
