// Adler-32 (RFC 1950) for the own decoder. CMake builds one of adler32_x86.cpp (an SSE2 form)
// and adler32_any.cpp; both use the portable sum in adler32.cpp for what they leave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inflate/cpu_features.h"

namespace unres::decoders {

// `adler` continued over `size` bytes; 1 is the value of no bytes.
using TAdler32 = std::uint32_t (*)(std::uint32_t adler, const unsigned char* data,
                                   std::size_t size);

// The form for these features.
TAdler32 Adler32For(TCpuFeatures features);

std::uint32_t Adler32Portable(std::uint32_t adler, const unsigned char* data, std::size_t size);

inline constexpr std::uint32_t kAdlerBase = 65521;
// The most bytes whose sums cannot overflow 32 bits before they are reduced.
inline constexpr std::size_t kAdlerChunk = 5552;

}  // namespace unres::decoders
