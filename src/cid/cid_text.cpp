#include "cid/cid_text.hpp"

#include <string>
#include <string_view>

#include "bytes/byte_source.hpp"
#include "cid/multibase.hpp"

namespace quarn {

namespace {

constexpr std::string_view kIpfsPath = "/ipfs/";
constexpr size_t kVersionZeroTextSize = 46;
// The most bytes read_cid ever reads: four varints of at most ten bytes (version,
// codec, hash code, digest size) and a digest of at most 64. The rest of a longer
// decoded text is never looked at, so it need not be decoded in full.
constexpr size_t kMaxCidBytes = 4 * 10 + 64;

// Only what follows the first "/ipfs/" counts; nothing else of a path or URL is
// removed. Returns the offset of the kept text in `text`.
size_t after_ipfs_path(std::string_view text) {
  const size_t at = text.find(kIpfsPath);
  return at == std::string_view::npos ? 0 : at + kIpfsPath.size();
}

// A version-0 CID is written as bare base58btc, which always comes out 46 characters
// long and starting "Qm"; anything else carries a multibase prefix. `symbols_at` is
// where the symbols begin in `text` and `bits` what each carries (0 for a base read
// as one big number); `failed_at` is where a failure was found.
bool decode_cid_text(std::string_view text, std::string& bytes, size_t& symbols_at, unsigned& bits,
                     size_t& failed_at) {
  MultibaseBase base = MultibaseBase::Base58Btc;
  symbols_at = 0;
  if (text.size() == kVersionZeroTextSize && text.substr(0, 2) == "Qm") {
    bits = 0;
    return decode_in_base(base, text.data(), text.size(), bytes, kMaxCidBytes, &failed_at);
  }
  if (!decode_multibase(text.data(), text.size(), bytes, kMaxCidBytes, &failed_at)) return false;
  multibase_base_of(text[0], base);
  symbols_at = 1;
  bits = multibase_symbol_bits(base);
  return true;
}

}  // namespace

CidError parse_cid_text(const char* text, size_t n, Cid& out, size_t* failed_at) {
  size_t where = kNoTextPosition;
  const size_t kept_at = after_ipfs_path(std::string_view(text, n));
  const std::string_view kept(text + kept_at, n - kept_at);
  CidError error = CidError::None;
  std::string bytes;
  size_t symbols_at = 0;
  unsigned bits = 0;
  size_t decode_failed_at = 0;
  if (kept.size() < 2) {
    error = CidError::CidTextTooShort;
    where = n;
  } else if (!decode_cid_text(kept, bytes, symbols_at, bits, decode_failed_at)) {
    error = CidError::MultihashUnreadable;
    where = kept_at + decode_failed_at;
  } else {
    MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint64_t byte = 0;
    error = read_cid(source, out, byte);
    if (error == CidError::None) return error;
    // Bytes that end too soon end with the text. Another failing byte is found
    // at the symbol that holds its first bit; a big number has no such symbol.
    if (byte == bytes.size()) {
      where = n;
    } else if (bits != 0) {
      where = kept_at + symbols_at + static_cast<size_t>(byte * 8 / bits);
    }
  }
  if (failed_at) *failed_at = where;
  return error;
}

}  // namespace quarn
