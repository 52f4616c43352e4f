// SHA-256: the portable compression function, the padding and the choice of path.
#include "hash/sha256.hpp"

#include <cstring>

#include "hash/endian.hpp"

namespace quarn {

// The `extern` declaration in the header gives this table external linkage, which a
// namespace-scope const would otherwise lack. The SHA instruction path loads it four entries at a
// time, so the order matters to both paths.
const uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Blocks = void (*)(uint32_t*, const uint8_t*, size_t);

void run(Blocks blocks, const uint8_t* data, size_t size, uint8_t out[kSha256Size]) {
  uint32_t state[8];
  std::memcpy(state, kInitial, sizeof state);
  const size_t whole = size / 64;
  if (whole > 0) blocks(state, data, whole);
  // The rest, the 0x80 byte and the bit length fill one block or two.
  uint8_t tail[128] = {};
  const size_t rest = size - whole * 64;
  if (rest > 0) std::memcpy(tail, data + whole * 64, rest);
  tail[rest] = 0x80;
  // For 120 bytes, `whole` is 1 and `rest` is 56; 56 + 1 + 8 exceeds 64, so two tail blocks follow
  // and the length starts at tail byte 120.
  const size_t tail_blocks = rest < 56 ? 1 : 2;
  store_be64(tail + tail_blocks * 64 - 8, uint64_t(size) << 3);
  blocks(state, tail, tail_blocks);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
}

}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
        const uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
        // The addition is in place because the slot still holds the word from sixteen rounds
        // before. At t = 16 the sum takes slots 1, 9 and 14 and adds them into slot 0.
        w[t & 15] += s0 + w[(t - 7) & 15] + s1;
      }
      const uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) +
                          kSha256Round[t] + w[t & 15];
      const uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from h down to a so that each variable is read before it is overwritten;
      // `e` in particular needs the old `d`, and t1 and t2 were taken from the old values.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool sha256_path_available(Sha256Path path) {
  if (path == Sha256Path::Portable) return true;
  // The processor is queried on the first call that asks about a path other than Portable; later
  // calls reuse the answer.
  static const bool has = sha256_sha_ni_available();
  return has;
}

void sha256_on(Sha256Path path, const uint8_t* data, size_t size, uint8_t out[kSha256Size]) {
  // Availability is not checked here: asking for ShaInstructions on a processor without them would
  // execute instructions it does not have.
  run(path == Sha256Path::ShaInstructions ? sha256_blocks_sha_ni : sha256_blocks_portable, data, size, out);
}

void sha256(const uint8_t* data, size_t size, uint8_t out[kSha256Size]) {
  // Chosen once, on the first call, and kept for the life of the process. Where
  // sha256_sha_ni_available() returns false, this settles on the portable function.
  static const Blocks best =
      sha256_path_available(Sha256Path::ShaInstructions) ? sha256_blocks_sha_ni : sha256_blocks_portable;
  run(best, data, size, out);
}

}  // namespace quarn
