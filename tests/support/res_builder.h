// Writes resource archives for tests, fuzz corpora and benchmarks, from a table of entries. Any
// field can be overridden, so the same builder makes valid archives and malformed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unres::test {

// 2020-06-15 12:34:56.7890123 as a file time (100-ns ticks since 1601).
inline constexpr std::uint64_t kDefaultTime = 132367124967890123ULL;

struct TTestEntry {
  TTestEntry() = default;
  TTestEntry(std::u16string entryName, std::string entryContent, std::int32_t code = 0)
      : name(std::move(entryName)), content(std::move(entryContent)), compression(code) {}

  std::u16string name;
  std::string content;  // what the extracted file holds
  std::int32_t compression = 0;
  std::uint64_t time = kDefaultTime;
  std::int32_t spare = 0;
  // Overrides of what the builder would compute.
  std::optional<std::string> payload;  // stored bytes; default: content, zlib-compressed for code 2
  std::optional<std::int32_t> offset;
  std::optional<std::int32_t> size;
  std::optional<std::int32_t> packedSize;
};

struct TTestArchive {
  std::vector<TTestEntry> entries;
  std::optional<std::string> signature;  // the 82 signature bytes
  std::optional<std::int32_t> entryCount;
  std::optional<std::int32_t> dirOffset;
  bool directoryFirst = false;  // directory right after the header, payloads after it
};

// The archive's bytes: header, then payloads and directory (in the order asked for).
std::string BuildArchive(const TTestArchive& archive);

// The 82 bytes of a valid signature.
std::string ValidSignature();

// One complete zlib stream (RFC 1950) of `data`.
std::string ZlibCompress(std::string_view data, int level = 6);

// UTF-8 to UTF-16, for writing names in tests.
std::u16string Utf16(std::string_view utf8);

std::string LE32(std::uint32_t value);

}  // namespace unres::test
