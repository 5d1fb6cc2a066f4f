// zlib streams (RFC 1950) for tests: made by zlib with the settings a case needs, or wrapped around
// deflate data made by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unres::test {

// One complete zlib stream of `data`.
std::string ZlibCompress(std::string_view data, int level = 6);

// One zlib stream of `data` in blocks of at most 2^(memLevel + 6) symbols each (zlib's memLevel,
// 1-9): many blocks of a small input.
std::string ZlibOfSmallBlocks(std::string_view data, int memLevel);

// The deflate data of `data` alone (RFC 1951): no zlib header, no Adler-32 trailer.
std::string RawDeflate(std::string_view data);

// A zlib stream of `data` that needs the preset dictionary `dictionary` to be inflated.
std::string ZlibWithDictionary(std::string_view data, std::string_view dictionary);

// The zlib stream of `size` zero bytes, made without holding them all.
std::string ZlibOfZeros(std::size_t size);

// The deflate data `deflate` with a zlib header in front and the Adler-32 of `content` behind.
std::string ZlibWrap(std::string_view deflate, std::string_view content);

}  // namespace unres::test
