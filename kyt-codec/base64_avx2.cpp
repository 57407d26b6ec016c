#include "kyt-codec/base64_avx2.h"

#include <cpuid.h>
#include <immintrin.h>

namespace kyt::proto::base64_avx2 {

namespace {

// Spreads the 12 bytes at the front of each 128-bit lane into 16 six-bit
// values, one per byte.
__attribute__((target("avx2"))) __m256i split_sextets(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Six-bit values to their alphabet characters: each of the five ranges
// (A-Z, a-z, 0-9, '+', '/') is one offset, picked by a table lookup.
__attribute__((target("avx2"))) __m256i to_symbols(__m256i in) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, index));
}

// Packs the 32 six-bit values into 24 bytes at the front of the result.
__attribute__((target("avx2"))) __m256i join_sextets(__m256i in) {
  const __m256i pairs = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
  __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  out = _mm256_shuffle_epi8(out, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                  2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(out, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

}  // namespace

// Asked of the processor on first use. __builtin_cpu_supports would link in
// the compiler runtime's processor model, which is set up as every command
// starts: a dozen CPUID instructions, each a trap out of a virtual machine,
// for an answer most commands never need.
bool available() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    // The system saves and restores the SSE and AVX register state.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
  }();
  return yes;
}

__attribute__((target("avx2"))) std::size_t encode_blocks(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t done = 0;
  // Two 16-byte loads, 12 bytes apart, fill the lanes; the second reads 4
  // bytes past the block.
  for (; n - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), to_symbols(split_sextets(v)));
  }
  return done;
}

__attribute__((target("avx2"))) std::size_t decode_blocks(const char* in, std::size_t n, std::uint8_t* out,
                                                          std::size_t out_room) {
  // Per character, a class bit from its low nibble and one from its high
  // nibble: both set only outside the alphabet.
  const __m256i class_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A,  //
                                            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i class_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10,  //
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10);
  // The offset from a character to its value, by high nibble ('/' apart).
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  std::size_t done = 0;
  for (; n - done >= 32 && out_room >= 32; done += 32, out += 24, out_room -= 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(class_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(class_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(v, mask_2f);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(is_slash, hi_nibbles)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), join_sextets(v));
  }
  return done;
}

}  // namespace kyt::proto::base64_avx2
