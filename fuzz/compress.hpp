// Compression with the libraries the readers decompress with, for the
// decompressor's harness (its round trip) and the seed builder: one whole gzip
// member, bzip2 stream or xz stream of the given bytes. Each format is there
// only when the build found its library (QUARN_HAVE_ZLIB, QUARN_HAVE_BZIP2,
// QUARN_HAVE_XZ); has_compressor() says which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef QUARN_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QUARN_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef QUARN_HAVE_XZ
#include <lzma.h>
#endif

#include "readers/decompress.hpp"

namespace fuzz {

inline bool has_compressor(quarn::CompressionFormat format) {
  switch (format) {
#ifdef QUARN_HAVE_ZLIB
    case quarn::CompressionFormat::Gzip: return true;
#endif
#ifdef QUARN_HAVE_BZIP2
    case quarn::CompressionFormat::Bzip2: return true;
#endif
#ifdef QUARN_HAVE_XZ
    case quarn::CompressionFormat::Xz: return true;
#endif
    default: return false;
  }
}

// One member of `format` holding the `n` bytes at `data`, appended to `out`.
// `level` (0 to 9) picks the compression level (bzip2: the block size, 1 to 9;
// xz: the preset, and with it the integrity check of the stream). False when
// the build has no compressor for the format or the library fails.
inline bool compress_member(quarn::CompressionFormat format, const uint8_t* data, size_t n, unsigned level,
                            std::vector<uint8_t>& out) {
  // libbz2 refuses a null source even for no bytes (an empty vector's data()).
  static const uint8_t none = 0;
  if (n == 0) data = &none;
  level %= 10;
  const size_t at = out.size();
  // Unused in a build without any of the libraries.
  static_cast<void>(data), static_cast<void>(n), static_cast<void>(level), static_cast<void>(at);
  switch (format) {
    case quarn::CompressionFormat::Gzip: {
#ifdef QUARN_HAVE_ZLIB
      z_stream z;
      std::memset(&z, 0, sizeof z);
      // 15 + 16: a gzip header and trailer around the deflate data.
      if (deflateInit2(&z, static_cast<int>(level), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
      out.resize(at + deflateBound(&z, static_cast<uLong>(n)) + 32);
      z.next_in = const_cast<Bytef*>(data);
      z.avail_in = static_cast<uInt>(n);
      z.next_out = out.data() + at;
      z.avail_out = static_cast<uInt>(out.size() - at);
      const int rc = deflate(&z, Z_FINISH);
      const size_t made = out.size() - at - z.avail_out;
      deflateEnd(&z);
      out.resize(at + made);
      return rc == Z_STREAM_END;
#else
      return false;
#endif
    }
    case quarn::CompressionFormat::Bzip2: {
#ifdef QUARN_HAVE_BZIP2
      unsigned int room = static_cast<unsigned int>(n + n / 100 + 600);
      out.resize(at + room);
      const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data() + at), &room,
                                              const_cast<char*>(reinterpret_cast<const char*>(data)),
                                              static_cast<unsigned int>(n),
                                              level == 0 ? 1 : static_cast<int>(level), 0, 0);
      out.resize(at + (rc == BZ_OK ? room : 0));
      return rc == BZ_OK;
#else
      return false;
#endif
    }
    case quarn::CompressionFormat::Xz: {
#ifdef QUARN_HAVE_XZ
      static const lzma_check checks[] = {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_NONE,
                                          LZMA_CHECK_SHA256};
      // Presets above 1 want tens of megabytes for the encoder, which only
      // slows the runs: 0 and 1 make the same stream layout.
      const size_t room = lzma_stream_buffer_bound(n);
      out.resize(at + room);
      size_t pos = 0;
      const lzma_ret rc = lzma_easy_buffer_encode(level % 2, checks[level % 4], nullptr, data, n,
                                                  out.data() + at, &pos, room);
      out.resize(at + (rc == LZMA_OK ? pos : 0));
      return rc == LZMA_OK;
#else
      return false;
#endif
    }
  }
  return false;
}

}  // namespace fuzz
