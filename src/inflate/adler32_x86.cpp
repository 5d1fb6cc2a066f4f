// Adler-32 on x86: sixteen bytes at a time in SSE2, which every x86-64 processor has and the
// 32-bit build asks the processor for; and the x86 processor's features.
#include <emmintrin.h>

#include "inflate/adler32.h"

namespace unres::decoders {
namespace {

__attribute__((target("sse2"))) std::uint64_t LaneTotal(__m128i x) {
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), x);
  return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

// The byte sums by psadbw, the weighted sums by pmaddwd, and the sums of a before each group of
// 16 kept apart, to be multiplied by 16 once per chunk.
__attribute__((target("sse2"))) std::uint32_t Adler32Sse2(std::uint32_t adler,
                                                          const unsigned char* data,
                                                          std::size_t size) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (size >= 16) {
    std::size_t groups = (size < kAdlerChunk ? size : kAdlerChunk) / 16;
    size -= groups * 16;
    __m128i sums = zero;      // bytes, per 64-bit half
    __m128i before = zero;    // sums before each group
    __m128i weighted = zero;  // bytes by their weights, per 32-bit lane
    std::uint64_t aStart = a;
    for (std::size_t g = 0; g < groups; ++g) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      data += 16;
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh));
    }
    std::uint64_t b64 = b + aStart * 16 * groups + 16 * LaneTotal(before) + LaneTotal(weighted);
    a = static_cast<std::uint32_t>((aStart + LaneTotal(sums)) % kAdlerBase);
    b = static_cast<std::uint32_t>(b64 % kAdlerBase);
  }
  return Adler32Portable(b << 16 | a, data, size);
}

}  // namespace

TCpuFeatures ProcessorFeatures() { return {__builtin_cpu_supports("sse2") != 0}; }

TAdler32 Adler32For(TCpuFeatures features) { return features.sse2 ? Adler32Sse2 : Adler32Portable; }

}  // namespace unres::decoders
