// Adler-32 where the processor has no vector form of its own here.
#include "inflate/adler32.h"

namespace unres::decoders {

std::uint32_t Adler32(std::uint32_t adler, const unsigned char* data, std::size_t size) {
  return Adler32Portable(adler, data, size);
}

}  // namespace unres::decoders
