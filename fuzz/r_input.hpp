// Inputs for the R harness made from the fuzzer's bytes: DAG-CBOR values and CAR
// archives built from small pools, so that what the conversion to R has to get
// right comes up in most inputs rather than once in a long while: every value
// kind, integers at the edges of R's integer range, texts with a NUL or past the
// recent-string cache's length, map keys that repeat, and, in archives, CIDs
// that repeat, so that later blocks replace earlier ones (with null, with a
// value that does not decode, with one that R cannot hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes/varint.hpp"
#include "cbor_writer.hpp"
#include "cid/cid.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

// The fuzzer's bytes, taken one at a time; zeros once they run out, which the
// makers below turn into the smallest choices (null, empty), so every input ends.
class Picks {
 public:
  Picks(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  size_t below(size_t n) { return byte() % n; }
  std::string bytes(size_t count) {
    std::string out;
    while (count-- > 0 && n_ > 0) out.push_back(static_cast<char>(byte()));
    return out;
  }
  bool empty() const { return n_ == 0; }

 private:
  const uint8_t* p_;
  size_t n_;
};

inline quarn::Cid pool_cid(uint8_t version, uint64_t codec, uint64_t hash_code, uint8_t size, uint8_t seed) {
  quarn::Cid cid;
  cid.version = version;
  cid.codec = codec;
  cid.hash_code = hash_code;
  cid.digest_size = size;
  for (uint8_t i = 0; i < size; ++i) cid.digest[i] = static_cast<uint8_t>(seed + 37 * i);
  return cid;
}

// Few CIDs, so that blocks and links share them often: both versions, a codec
// and a hash code of two-byte varints, an empty digest.
inline const std::vector<quarn::Cid>& cid_pool() {
  static const std::vector<quarn::Cid> pool = {
      pool_cid(1, 0x71, 0x12, 32, 1), pool_cid(1, 0x71, 0x12, 32, 2),     pool_cid(0, 0x70, 0x12, 32, 3),
      pool_cid(1, 0x55, 0x00, 4, 4),  pool_cid(1, 0x0129, 0xb220, 32, 5), pool_cid(1, 0x55, 0x00, 0, 0),
  };
  return pool;
}

class ValueMaker {
 public:
  explicit ValueMaker(Picks& picks) : picks_(picks) {}

  // One DAG-CBOR value (sometimes one that does not decode), nested at most
  // kMaxDepth deep.
  std::string value(int depth = 0) {
    const size_t kinds = depth >= kMaxDepth ? 8 : 12;
    switch (picks_.below(kinds)) {
      case 0: return "\xf6";  // null
      case 1: return picks_.byte() & 1 ? "\xf5" : "\xf4";
      case 2: return integer();
      case 3: return cbor::f64(float_value());
      case 4: return cbor::text(text());
      case 5: return cbor::bytes(picks_.bytes(picks_.below(12)));
      case 6: return cbor::link(quarn::cid_to_bytes(cid_pool()[picks_.below(cid_pool().size())]));
      case 7: return raw();
      case 8:
      case 9: {
        std::vector<std::string> items(picks_.below(5));
        for (std::string& item : items) item = value(depth + 1);
        return cbor::array(items);
      }
      default: {
        std::vector<std::pair<std::string, std::string>> entries(picks_.below(5));
        for (auto& entry : entries) {
          entry.first = key();
          entry.second = value(depth + 1);
        }
        return cbor::map(entries);
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 5;

  std::string integer() {
    // Around R's integer range (-2^31 is NA in R, so a double), 2^53 and 64 bits.
    static const uint64_t kEdges[] = {0,          1,          23,         24,         255,
                                      256,        65535,      65536,      2147483646, 2147483647,
                                      2147483648, 4294967295, 4294967296, 1ull << 53, (1ull << 53) + 1,
                                      1ull << 63, ~0ull >> 1, ~0ull,      ~0ull - 1};
    const uint8_t pick = picks_.byte();
    uint64_t n = kEdges[(pick >> 1) % (sizeof kEdges / sizeof kEdges[0])];
    if (pick % 7 == 0) n = picks_.byte() | (static_cast<uint64_t>(picks_.byte()) << 24);
    return pick & 1 ? cbor::nint(n) : cbor::uint(n);
  }

  double float_value() {
    static const double kFloats[] = {0.0,   -0.0,     1.5,          -2.25,
                                     1e300, 4.9e-324, 2147483647.0, 9007199254740993.0};
    return kFloats[picks_.below(sizeof kFloats / sizeof kFloats[0])];
  }

  // Texts: short ones (which go through the recent-string cache), ones of 64 and
  // 65 bytes (its limit), non-ASCII ones (marked UTF-8 in R), ones with a NUL
  // (which R refuses), and bytes of the input (often not UTF-8).
  std::string text() {
    static const char* const kTexts[] = {"", "a", "b", "key", "h\xc3\xa9", "\xe2\x82\xac", "Qm"};
    switch (picks_.below(6)) {
      case 0:
      case 1: return kTexts[picks_.below(sizeof kTexts / sizeof kTexts[0])];
      case 2: return std::string(64 + picks_.below(2), 'x');
      case 3: {
        std::string t = picks_.below(2) ? std::string(70, 'y') : std::string("a");
        t.insert(picks_.below(t.size() + 1), 1, '\0');
        return t;
      }
      case 4: return std::string(1 + picks_.below(80), 'k');
      default: return picks_.bytes(picks_.below(10));
    }
  }

  // Map keys from a handful, so that keys repeat (a duplicate key does not decode).
  std::string key() {
    static const char* const kKeys[] = {"a", "b", "ab", "", "\xc3\xa9", "z"};
    const size_t pick = picks_.below(sizeof kKeys / sizeof kKeys[0] + 2);
    if (pick == sizeof kKeys / sizeof kKeys[0]) return std::string("k\0", 2);
    if (pick > sizeof kKeys / sizeof kKeys[0]) return std::string(65, 'q');
    return kKeys[pick];
  }

  // Bytes of the input as they are: heads, tags, floats of other widths, junk.
  std::string raw() { return picks_.bytes(1 + picks_.below(6)); }

  Picks& picks_;
};

inline void append_section(std::string& out, const std::string& content) {
  quarn::append_uvarint(out, content.size());
  out += content;
}

// A CAR archive: a header with roots from the pool (now and then another value
// in its place), then blocks under CIDs of the pool; a block's data is a value,
// or bytes of the input, and the archive may end inside a section.
inline std::string make_archive(Picks& picks) {
  ValueMaker values(picks);
  std::string out;
  const auto& pool = cid_pool();
  if (picks.below(16) == 0) {
    append_section(out, values.value());
  } else {
    std::vector<std::string> roots(1 + picks.below(3));
    for (std::string& root : roots) root = cbor::link(quarn::cid_to_bytes(pool[picks.below(pool.size())]));
    append_section(out, cbor::map({{"roots", cbor::array(roots)}, {"version", cbor::uint(1)}}));
  }
  for (int k = 0; k < 24 && !picks.empty(); ++k) {
    const uint8_t pick = picks.byte();
    std::string content = quarn::cid_to_bytes(pool[pick % pool.size()]);
    if (pick >= 240) {
      out += picks.bytes(1 + picks.below(8));  // a broken section, or a section length and no more
      break;
    }
    content += pick >= 200 ? picks.bytes(picks.below(8)) : values.value();
    append_section(out, content);
  }
  return out;
}

// Values back to back, as decode_dag_cbor_multi reads them; now and then bytes
// of the input behind them.
inline std::string make_stream(Picks& picks) {
  ValueMaker values(picks);
  std::string out;
  const size_t count = 1 + picks.below(6);
  for (size_t k = 0; k < count; ++k) out += values.value();
  return out + picks.bytes(picks.below(4));
}

}  // namespace fuzz
