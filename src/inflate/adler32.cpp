#include "inflate/adler32.h"

namespace unres::decoders {

std::uint32_t Adler32Portable(std::uint32_t adler, const unsigned char* data, std::size_t size) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (size != 0) {
    std::size_t chunk = size < kAdlerChunk ? size : kAdlerChunk;
    size -= chunk;
    // Eight bytes at a time, b taking eight times a plus the bytes weighted by their distance
    // from the end, so that the sums form short chains.
    while (chunk >= 8) {
      std::uint32_t d0 = data[0], d1 = data[1], d2 = data[2], d3 = data[3];
      std::uint32_t d4 = data[4], d5 = data[5], d6 = data[6], d7 = data[7];
      b += a * 8 + d0 * 8 + d1 * 7 + d2 * 6 + d3 * 5 + d4 * 4 + d5 * 3 + d6 * 2 + d7;
      a += d0 + d1 + d2 + d3 + d4 + d5 + d6 + d7;
      data += 8;
      chunk -= 8;
    }
    while (chunk-- != 0) {
      a += *data++;
      b += a;
    }
    a %= kAdlerBase;
    b %= kAdlerBase;
  }
  return b << 16 | a;
}

}  // namespace unres::decoders
