// Adler-32 (RFC 1950) for the own decoder. CMake builds one of adler32_x86.cpp (SSE2 where the
// processor has it) and adler32_any.cpp; both use the portable sum in adler32.cpp for what they
// leave.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unres::decoders {

// `adler` continued over `size` bytes; 1 is the value of no bytes.
std::uint32_t Adler32(std::uint32_t adler, const unsigned char* data, std::size_t size);

std::uint32_t Adler32Portable(std::uint32_t adler, const unsigned char* data, std::size_t size);

inline constexpr std::uint32_t kAdlerBase = 65521;
// The most bytes whose sums cannot overflow 32 bits before they are reduced.
inline constexpr std::size_t kAdlerChunk = 5552;

}  // namespace unres::decoders
