// Directory loading from arbitrary bytes: the header check and the directory load, against a
// byte-by-byte reading of the same file. A loaded directory holds exactly EntryCount entries, each
// as the bytes say; a failure reports exactly the one line its cause calls for; a negative count is
// the only fatal outcome.
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive/res_format.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "report/report.h"

namespace {

using namespace unres;
using fuzz::Check;
using fuzz::Field32;

// An allocation below this size must never fail: failing it would be a fault, not a limit.
constexpr std::uint64_t kSmallAllocation = 16ULL << 20;

// Compares bytes rather than char16_t units, low byte first, so the result depends on neither the
// host's byte order nor the alignment of the input.
bool ReferenceHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return false;
  for (std::size_t i = 0; i < kSignatureUnits; ++i) {
    // The signature field is kSignatureUnits wide. Units past the end of RESSignature must be
    // zero, so a file with the right text but junk in the padding is not valid.
    char16_t expected = i < RESSignature.size() ? RESSignature[i] : u'\0';
    if (static_cast<unsigned char>(bytes[2 * i]) != (expected & 0xFF) ||
        static_cast<unsigned char>(bytes[2 * i + 1]) != (expected >> 8)) {
      return false;
    }
  }
  return true;
}

// The directory as the format defines it, read directly from the bytes. False when the file ends
// before the last entry does.
bool ReferenceDirectory(std::string_view bytes, std::int32_t count, std::int32_t offset,
                        std::vector<TRESEntry>* entries) {
  // The offset must not be negative here; the caller has already returned for that case. One past
  // the end of the file is fine, as the loop below catches it.
  std::size_t at = static_cast<std::size_t>(offset);
  for (std::int32_t i = 0; i < count; ++i) {
    TRESEntry entry;
    for (;;) {
      // The order matters: the subtraction is unsigned, so with 100 bytes and an offset of 200 it
      // would wrap to a huge number and let the read through.
      if (at > bytes.size() || bytes.size() - at < 2) return false;
      char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                            (static_cast<unsigned char>(bytes[at + 1]) << 8));
      at += 2;
      if (unit == 0) break;
      entry.Name.push_back(unit);
    }
    // No test of `at` against the size is needed: the terminator just read lies inside the file,
    // so `at` is at most bytes.size().
    if (bytes.size() - at < kFixedPartSize) return false;
    // Each half becomes unsigned before it is widened, so a low half of 0x80000000 cannot spread
    // its sign bit over the high half.
    entry.Time =
        static_cast<std::uint32_t>(Field32(bytes, at)) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(Field32(bytes, at + 4))) << 32);
    entry.Compression = Field32(bytes, at + 8);
    entry.Offset = Field32(bytes, at + 12);
    entry.Size = Field32(bytes, at + 16);
    entry.PackedSize = Field32(bytes, at + 20);
    entry.Spare = Field32(bytes, at + 24);
    at += kFixedPartSize;
    entries->push_back(std::move(entry));
  }
  return true;
}

bool SameEntry(const TRESEntry& a, const TRESEntry& b) {
  return a.Name == b.Name && a.Time == b.Time && a.Compression == b.Compression &&
         a.Offset == b.Offset && a.Size == b.Size && a.PackedSize == b.PackedSize &&
         a.Spare == b.Spare;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path input = fuzz::ProcessScratch() / "input.res";
  fuzz::WriteFile(input, data, size);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  platform::TArchiveFile archive;
  Check(OpenArchive(input.string(), &archive), "cannot open the input");
  std::string report;
  // The report is a local, so each return below comes after CaptureReport(nullptr).
  CaptureReport(&report);

  TRESHeader header;
  bool valid = ReadHeader(archive, &header);
  Check(valid == ReferenceHeader(bytes), "header check disagrees with the bytes");
  Check(report.empty(), "the header check reported", report);
  if (!valid) {
    CaptureReport(nullptr);
    return 0;
  }
  Check(header.EntryCount == Field32(bytes, 82) && header.DirOffset == Field32(bytes, 86),
        "header fields read from the wrong place");

  TRESEntries entries;
  bool loaded = false;
  try {
    loaded = ReadDirectory(archive, header, &entries);
  } catch (const TFatalError&) {
    CaptureReport(nullptr);
    // A negative offset takes precedence over a negative count: with both at -1 the load must end
    // in the seek error line, not in a fatal error.
    Check(header.EntryCount < 0 && header.DirOffset >= 0, "fatal error for a loadable count");
    Check(report.empty(), "a fatal directory error also reported a line", report);
    return 0;
  }
  CaptureReport(nullptr);
  Check(header.EntryCount >= 0 || header.DirOffset < 0, "a negative count was not fatal");

  if (header.DirOffset < 0) {
    Check(!loaded && report == std::string(rlDirectorySeekError) + "\n",
          "negative directory offset without exactly the seek error line", report);
    return 0;
  }
  // The count cannot be negative by now, and it is widened before the multiplication so that the
  // product does not overflow 32 bits.
  std::uint64_t storage = static_cast<std::uint64_t>(header.EntryCount) * sizeof(TRESEntry);
  // Whether a large allocation succeeds depends on the machine, so this outcome is accepted before
  // the bytes are consulted, but only from kSmallAllocation up.
  if (!loaded && report == std::string(rlDirectoryNoMemory) + "\n") {
    Check(storage >= kSmallAllocation, "directory out of memory for a small count", report);
    Check(entries.empty(), "entries left after a failed load");
    return 0;
  }

  std::vector<TRESEntry> expected;
  // A huge count in a short file stays cheap, since the reference grows entry by entry and stops
  // where the bytes end.
  bool complete = ReferenceDirectory(bytes, header.EntryCount, header.DirOffset, &expected);
  if (!complete) {
    Check(!loaded && report == std::string(rlDirectoryReadError) + "\n",
          "truncated directory without exactly the read error line", report);
    Check(entries.empty(), "entries left after a failed load");
    return 0;
  }
  Check(loaded, "a complete directory failed to load", report);
  Check(report.empty(), "a successful load reported", report);
  Check(entries.size() == static_cast<std::size_t>(header.EntryCount),
        "loaded directory does not hold EntryCount entries");
  // Indexing `expected` is in range: a complete reference holds EntryCount entries, the size just
  // checked.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Check(SameEntry(entries[i], expected[i]), "an entry differs from its bytes");
  }
  return 0;
}
