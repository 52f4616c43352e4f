// BLAKE2s: BLAKE2b's scheme on 32-bit words, ten rounds per 64-byte block.
#include "hash/blake2s.hpp"

#include <cstring>

#include "hash/endian.hpp"

namespace quarn {

namespace {

// Hashes a whole in-memory message in one call. The eight-word state starts from kIv with the
// digest length folded in, compress absorbs one 64-byte block at a time in message order, and the
// state is then written out little-endian and cut to the requested length. No state survives
// between calls.
const uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

const uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The four indices pick a column or a diagonal of the 4x4 state v; x and y are the two message
// words fed in. Sums wrap modulo 2^32, as the hash requires.
inline void mix(uint32_t v[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr32(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr32(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr32(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr32(v[b] ^ v[c], 7);
}

// `counted`: the input bytes up to the block's end, split over two words.
void compress(uint32_t h[8], const uint8_t block[64], uint64_t counted, bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= uint32_t(counted);
  v[13] ^= uint32_t(counted >> 32);
  // Inverting this word sets the final block apart, so it must happen for exactly one block per
  // message.
  if (last) v[14] = ~v[14];
  for (int r = 0; r < 10; ++r) {
    const uint8_t* s = kSigma[r];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    // The first four mixes worked on columns; these four take the diagonals, so that every column
    // affects the others by the next round.
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

void blake2s(const uint8_t* data, size_t size, uint8_t* out, size_t out_size) {
  uint32_t h[8];
  std::memcpy(h, kIv, sizeof h);
  // The parameter block's first word: fanout 1, depth 1, no key, and the digest length in the low
  // byte. This is why different lengths give unrelated digests.
  h[0] ^= 0x01010000 ^ uint32_t(out_size);
  size_t done = 0;
  // Strictly greater, so a full final block is left for the last call: 128 bytes run this loop
  // once, and the second 64 go in below with a count of 128.
  while (size - done > 64) {
    compress(h, data + done, uint64_t(done) + 64, false);
    done += 64;
  }
  uint8_t last[64] = {};
  // Empty input skips the copy, so data may be null then; one all-zero block is still compressed,
  // with a count of 0.
  if (size > done) std::memcpy(last, data + done, size - done);
  compress(h, last, size, true);
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) store_le32(full + 4 * i, h[i]);
  std::memcpy(out, full, out_size);
}

}  // namespace quarn
