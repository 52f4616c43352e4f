// SHA-1: eighty rounds over a sixteen-word rolling schedule.
#include "hash/sha1.hpp"

#include <cstring>

#include "hash/endian.hpp"

namespace quarn {

namespace {

void compress(uint32_t state[5], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
      // The sixteen slots form a ring: slot t & 15 still holds the word from sixteen rounds
      // earlier, the schedule's last term, until this line overwrites it. At t = 16 it reads slots
      // 13, 8, 2 and 0, then replaces slot 0.
      if (t >= 16) w[t & 15] = rotl32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t next = rotl32(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = rotl32(b, 30);
      b = a;
      a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

}  // namespace

void sha1(const uint8_t* data, size_t size, uint8_t out[kSha1Size]) {
  uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const size_t whole = size / 64;
  if (whole > 0) compress(state, data, whole);
  uint8_t tail[128] = {};
  const size_t rest = size - whole * 64;
  // With nothing left over the copy is skipped, so a null `data` of size 0 never reaches memcpy.
  if (rest > 0) std::memcpy(tail, data + whole * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the eight-byte length need nine bytes after the rest: 55 + 9 = 64 fills one
  // block, while a rest of 56 takes two and puts the length in bytes 120 to 127.
  const size_t tail_blocks = rest < 56 ? 1 : 2;
  store_be64(tail + tail_blocks * 64 - 8, uint64_t(size) << 3);
  compress(state, tail, tail_blocks);
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, state[i]);
}

}  // namespace quarn
