// The resource archive format and the loading of its header and directory.
//
// Layout (all integers little-endian, 32-bit signed unless noted):
//   header, 90 bytes at offset 0: Signature (41 UTF-16LE code units), EntryCount, DirOffset
//   directory at DirOffset, EntryCount entries back to back, each:
//     Name: UTF-16LE code units ending in a 0 unit
//     fixed part, 28 bytes: Time (64-bit unsigned, low half first), Compression, Offset, Size,
//                           PackedSize, Spare
//   payloads: PackedSize bytes at Offset, anywhere in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/memory.h"
#include "platform/platform.h"

namespace unres {

inline constexpr std::int32_t ctStored = 0;
inline constexpr std::int32_t ctZlib = 2;

inline constexpr std::size_t kHeaderSize = 90;
inline constexpr std::size_t kSignatureUnits = 41;
inline constexpr std::size_t kFixedPartSize = 28;
// The text a valid signature holds; its 41st code unit must be 0.
inline constexpr std::u16string_view RESSignature = u"Dravonik Production Resource File 3.10\n\n";

struct TRESHeader {
  std::int32_t EntryCount = 0;
  std::int32_t DirOffset = 0;
};

struct TRESEntry {
  std::u16string Name;
  std::uint64_t Time = 0;
  std::int32_t Compression = 0;
  std::int32_t Offset = 0;
  std::int32_t Size = 0;
  std::int32_t PackedSize = 0;
  std::int32_t Spare = 0;
};

using TRESEntries = std::vector<TRESEntry, TCheckedAllocator<TRESEntry>>;

inline std::uint32_t ReadLE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t ReadLE32Signed(const unsigned char* p) {
  return static_cast<std::int32_t>(ReadLE32(p));
}
inline std::uint64_t ReadLE64(const unsigned char* p) {
  return static_cast<std::uint64_t>(ReadLE32(p)) |
         (static_cast<std::uint64_t>(ReadLE32(p + 4)) << 32);
}

// Reads the 90-byte header at offset 0. True when the file is an archive of this format. A read
// that fails outright (not an early end) throws TFatalError.
bool ReadHeader(const platform::TArchiveFile& archive, TRESHeader* header);

// Loads header.EntryCount entries from header.DirOffset into `entries`. On false it has already
// reported why. A negative EntryCount throws TFatalError.
bool ReadDirectory(const platform::TArchiveFile& archive, const TRESHeader& header,
                   TRESEntries* entries);

}  // namespace unres
