#include "cid/cid_text.hpp"

#include <string>
#include <string_view>

#include "cid/byte_source.hpp"
#include "cid/multibase.hpp"

namespace quarn {

namespace {

constexpr std::string_view kIpfsPath = "/ipfs/";
constexpr size_t kVersionZeroTextSize = 46;
// The most bytes read_cid ever reads: four varints of at most ten bytes (version,
// codec, hash code, digest size) and a digest of at most 64. The rest of a longer
// decoded text is never looked at, so it need not be decoded in full.
constexpr size_t kMaxCidBytes = 4 * 10 + 64;

// Only what follows the first "/ipfs/" counts; nothing else of a path or URL is removed.
std::string_view after_ipfs_path(std::string_view text) {
  const size_t at = text.find(kIpfsPath);
  return at == std::string_view::npos ? text : text.substr(at + kIpfsPath.size());
}

// A version-0 CID is written as bare base58btc, which always comes out 46 characters
// long and starting "Qm"; anything else carries a multibase prefix.
bool decode_cid_text(std::string_view text, std::string& bytes) {
  if (text.size() == kVersionZeroTextSize && text.substr(0, 2) == "Qm") {
    return decode_in_base(MultibaseBase::Base58Btc, text.data(), text.size(), bytes,
                          kMaxCidBytes);
  }
  return decode_multibase(text.data(), text.size(), bytes, kMaxCidBytes);
}

}  // namespace

CidError parse_cid_text(const char* text, size_t n, Cid& out) {
  const std::string_view kept = after_ipfs_path(std::string_view(text, n));
  if (kept.size() < 2) return CidError::CidTextTooShort;
  std::string bytes;
  if (!decode_cid_text(kept, bytes)) return CidError::MultihashUnreadable;
  MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return read_cid(source, out);
}

}  // namespace quarn
