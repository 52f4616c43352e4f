// The names of the content codecs a CID may declare, as the multicodec table gives them.
#pragma once

#include <cstdint>

namespace quarn {

// "raw", "dag-pb", "dag-cbor", ... or nullptr when the code is not a known one.
const char* codec_name(uint64_t codec);

}  // namespace quarn
