// SHA-256's compression function on the x86 SHA instructions. Only this file's
// functions are compiled for them (target attributes), so the rest of the build
// needs no flags, and they run only when cpuid says the processor has them.
// Elsewhere (other processors, other compilers) the portable path stands in.
#include "hash/sha256.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quarn {

#ifdef QUARN_SHA_NI

#define QUARN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Four rounds on the message words `w` (W[4g..4g+3]); `abef` and `cdgh` hold the
// working variables in the order the instructions use.
QUARN_SHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, int g) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * g));
  __m128i m = _mm_add_epi32(w, k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
  m = _mm_shuffle_epi32(m, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
}

// W[4g+16..4g+19] from the four groups before it.
QUARN_SHA_TARGET inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

}  // namespace

QUARN_SHA_TARGET void sha256_blocks_sha_ni(uint32_t state[8], const uint8_t* blocks, size_t count) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    const __m128i* p = reinterpret_cast<const __m128i*>(blocks);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(p), swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), swap);
    for (int g = 0; g < 16; g += 4) {
      four_rounds(abef, cdgh, w0, g);
      if (g < 12) w0 = next_words(w0, w1, w2, w3);
      four_rounds(abef, cdgh, w1, g + 1);
      if (g < 12) w1 = next_words(w1, w2, w3, w0);
      four_rounds(abef, cdgh, w2, g + 2);
      if (g < 12) w2 = next_words(w2, w3, w0, w1);
      four_rounds(abef, cdgh, w3, g + 3);
      if (g < 12) w3 = next_words(w3, w0, w1, w2);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Back to a..d and e..h.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool sha256_sha_ni_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41 || __get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 29)) != 0;
}

#else

void sha256_blocks_sha_ni(uint32_t state[8], const uint8_t* blocks, size_t count) {
  sha256_blocks_portable(state, blocks, count);
}

bool sha256_sha_ni_available() { return false; }

#endif

}  // namespace quarn
