// Writes resource archives for tests, fuzz corpora and benchmarks, from a table of entries. Any
// field can be overridden, so the same builder makes valid archives and malformed ones; the parts
// it is made of (header, directory entry, names) serve tests that lay out bytes by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unres::test {

// File times: 100-ns ticks since 1601, the entry's local time.
// 2020-06-15 12:34:56.7890123, the time of every entry unless a test sets one.
inline constexpr std::uint64_t kDefaultTime = 132367124967890123ULL;
// 2000-01-01 00:00:00.1234567; kY2KUnix is the same instant in Unix seconds when local time is UTC.
inline constexpr std::uint64_t kY2KTicks = (946684800ULL + 11644473600ULL) * 10000000ULL + 1234567;
inline constexpr std::int64_t kY2KUnix = 946684800;

std::string LE32(std::uint32_t value);

// UTF-8 to UTF-16, for writing names in tests.
std::u16string Utf16(std::string_view utf8);

// The 82 bytes of a valid signature.
std::string ValidSignature();

// The 90-byte header: a signature (by default the valid one), the entry count and the directory
// offset.
std::string Header(std::int32_t entryCount, std::int32_t dirOffset);
std::string Header(std::string_view signature, std::int32_t entryCount, std::int32_t dirOffset);

// One directory entry, field by field as the format stores it.
struct TDirEntry {
  std::u16string name = {};
  std::uint64_t time = kDefaultTime;
  std::int32_t compression = 0;
  std::int32_t offset = 0;
  std::int32_t size = 0;
  std::int32_t packedSize = 0;
  std::int32_t spare = 0;
};

// The entry's bytes: its name in UTF-16LE with the terminating 0 unit, then the 28-byte fixed part.
std::string DirEntry(const TDirEntry& entry);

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

// An entry stored as it is (code 0), and one zlib-compressed (code 2).
TTestEntry Stored(std::u16string name, std::string content, std::uint64_t time = kDefaultTime);
TTestEntry Zlib(std::u16string name, std::string content, std::uint64_t time = kDefaultTime);

struct TTestArchive {
  std::vector<TTestEntry> entries = {};
  std::optional<std::string> signature = {};  // the 82 signature bytes
  std::optional<std::int32_t> entryCount = {};
  std::optional<std::int32_t> dirOffset = {};
  bool directoryFirst = false;  // directory right after the header, payloads after it
};

// The archive's bytes: header, then payloads and directory (in the order asked for).
std::string BuildArchive(const TTestArchive& archive);

}  // namespace unres::test
