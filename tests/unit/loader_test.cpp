// Header check and directory loading, over archives written to disk by the test builder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/res_format.h"
#include "extract/entry_steps.h"
#include "report/report.h"
#include "support/case_tables.h"
#include "support/res_builder.h"
#include "support/test_util.h"
#include "support/zlib_streams.h"

namespace unres {
namespace {

using test::BuildArchive;
using test::TTestArchive;
using test::TTestEntry;

struct TLoad {
  bool header = false;
  bool directory = false;
  bool fatal = false;
  TRESEntries entries;
  std::string report;
};

TLoad Load(const std::string& bytes) {
  test::TScratchDir scratch;
  test::WriteBytes(scratch / "a.res", bytes);
  platform::TArchiveFile file;
  EXPECT_TRUE(platform::OpenArchive((scratch / "a.res").string(), &file));
  TLoad load;
  CaptureReport(&load.report);
  TRESHeader header;
  load.header = ReadHeader(file, &header);
  try {
    if (load.header) load.directory = ReadDirectory(file, header, &load.entries);
  } catch (const TFatalError&) {
    load.fatal = true;
  }
  CaptureReport(nullptr);
  return load;
}

// The header check refuses, or the directory loads or fails with exactly its one line (the
// driver writes the line of a refused header), and a failed load leaves no entries behind.
TEST(LoadArchive, EndsAtTheHeaderOrTheDirectoryAsItShould) {
  using enum test::TLoadOutcome;
  for (const test::TLoadCase& c : test::LoadCases()) {
    SCOPED_TRACE(c.id);
    TLoad load = Load(c.bytes);
    EXPECT_EQ(load.header, c.outcome != kNotAnArchive);
    EXPECT_EQ(load.directory, c.outcome == kEmpty);
    EXPECT_EQ(load.fatal, c.outcome == kFatal);
    EXPECT_TRUE(load.entries.empty());
    EXPECT_EQ(load.report, c.outcome == kNotAnArchive ? "" : test::ReportOf(c.outcome));
  }
}

TEST(ReadDirectory, LoadsEveryFieldFromItsExactPosition) {
  TTestArchive archive;
  // Names of odd and even length put the fixed parts at odd and even positions.
  TTestEntry first{u"snd\\a.wav", "abc", 0};
  first.time = 0x0123456789ABCDEFULL;
  first.spare = -7;
  TTestEntry second{u"x", "hello hello hello", 2};
  second.time = 0xFEDCBA9876543210ULL;
  TTestEntry third{std::u16string(5000, u'n'), "", 5};
  third.offset = -1;
  third.size = 0x7FFFFFFF;
  third.packedSize = -2147483647 - 1;
  archive.entries = {first, second, third};
  TLoad load = Load(BuildArchive(archive));
  ASSERT_TRUE(load.header);
  ASSERT_TRUE(load.directory);
  EXPECT_EQ(load.report, "");
  ASSERT_EQ(load.entries.size(), 3u);
  EXPECT_EQ(load.entries[0].Name, u"snd\\a.wav");
  EXPECT_EQ(load.entries[0].Time, 0x0123456789ABCDEFULL);
  EXPECT_EQ(load.entries[0].Compression, 0);
  EXPECT_EQ(load.entries[0].Offset, 90);
  EXPECT_EQ(load.entries[0].Size, 3);
  EXPECT_EQ(load.entries[0].PackedSize, 3);
  EXPECT_EQ(load.entries[0].Spare, -7);
  EXPECT_EQ(load.entries[1].Name, u"x");
  EXPECT_EQ(load.entries[1].Time, 0xFEDCBA9876543210ULL);
  EXPECT_EQ(load.entries[1].Compression, 2);
  EXPECT_EQ(load.entries[1].Offset, 93);
  EXPECT_EQ(load.entries[1].Size, 17);
  EXPECT_EQ(load.entries[1].PackedSize,
            static_cast<std::int32_t>(test::ZlibCompress(second.content).size()));
  EXPECT_EQ(load.entries[2].Name.size(), 5000u);
  EXPECT_EQ(load.entries[2].Compression, 5);
  EXPECT_EQ(load.entries[2].Offset, -1);
  EXPECT_EQ(load.entries[2].Size, 0x7FFFFFFF);
  EXPECT_EQ(load.entries[2].PackedSize, -2147483647 - 1);
}

TEST(ReadDirectory, EmptyNameLoadsAsAnEmptyEntry) {
  TTestArchive archive;
  archive.entries = {TTestEntry{u"", "data"}, TTestEntry{u"b", "x"}};
  TLoad load = Load(BuildArchive(archive));
  ASSERT_TRUE(load.directory);
  ASSERT_EQ(load.entries.size(), 2u);
  EXPECT_EQ(load.entries[0].Name, u"");
  EXPECT_EQ(load.entries[0].PackedSize, 4);
  EXPECT_EQ(load.entries[1].Name, u"b");
}

TEST(ReadHeader, AReadThatFailsOutrightIsFatal) {
  // On Linux the process's own memory is a regular file whose read at offset 0 fails (EIO): a
  // real failing read of a file that opens as an archive.
  platform::TArchiveFile file;
  if (!platform::OpenArchive("/proc/self/mem", &file)) {
    GTEST_SKIP() << "no regular file here whose reads fail";
  }
  TRESHeader header;
  EXPECT_THROW(ReadHeader(file, &header), TFatalError);
}

TEST(ReadDirectory, LoadsLargeDirectoriesWhole) {
  TTestArchive archive;
  for (int i = 0; i < 20000; ++i) {
    archive.entries.push_back(TTestEntry{test::Utf16("dir\\file" + std::to_string(i)), ""});
  }
  archive.directoryFirst = true;
  TLoad load = Load(BuildArchive(archive));
  ASSERT_TRUE(load.directory);
  ASSERT_EQ(load.entries.size(), 20000u);
  EXPECT_EQ(load.entries[12345].Name, u"dir\\file12345");
}

// Reads through the read-ahead give what reads of their own give, byte for byte and in success,
// wherever they fall: runs of consecutive entries across the window's end and the file's, jumps
// back and forth, reads too large to go through it, and reads that cannot be positioned.
TEST(ReadAhead, ReadsAsAReadOfItsOwnWould) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kFile = 300 * kKiB + 5;
  std::string bytes;
  for (std::int64_t i = 0; i < kFile; ++i) bytes += static_cast<char>((i * 7 + i / 251) & 0xFF);
  test::TScratchDir scratch;
  test::WriteBytes(scratch / "a.res", bytes);
  platform::TArchiveFile file;
  ASSERT_TRUE(platform::OpenArchive((scratch / "a.res").string(), &file));
  struct TRead {
    std::int64_t offset;
    std::size_t size;
  };
  std::vector<TRead> reads = {{0, 100}, {100, 4000}, {4100, 0}, {4100, 30 * kKiB}};
  // Consecutive entries of 7,000 bytes over the window's end (256 KiB from where it was read).
  for (std::int64_t at = 4100 + 30 * kKiB; at + 7000 < 290 * kKiB; at += 7000) {
    reads.push_back({at, 7000});
  }
  std::int64_t end = reads.back().offset + 7000;
  reads.push_back({end, static_cast<std::size_t>(kFile - end)});  // to the last byte
  reads.push_back({kFile, 0});
  reads.push_back({kFile, 1});               // past the end
  reads.push_back({kFile - 10, 20});         // across it
  reads.push_back({10, 50});                 // back, not following
  reads.push_back({60, 40 * kKiB});          // following, too large for the window
  reads.push_back({60 + 40 * kKiB, 100});    // following that one
  reads.push_back({200 * kKiB, 16 * kKiB});  // a jump
  reads.push_back({216 * kKiB, 16 * kKiB});  // following it
  reads.push_back({-5, 10});                 // cannot be positioned
  reads.push_back({5, 10});
  TReadAhead ahead;
  for (const TRead& read : reads) {
    SCOPED_TRACE(std::to_string(read.offset) + "+" + std::to_string(read.size));
    std::vector<char> own(read.size + 1, '\x55');
    std::vector<char> through(read.size + 1, '\x55');
    std::size_t got = 0;
    bool full = file.ReadAt(read.offset, own.data(), read.size, &got) == platform::rsFull;
    EXPECT_EQ(ahead.Read(file, read.offset, through.data(), read.size), full);
    if (full) {
      EXPECT_TRUE(own == through) << "other bytes";
    }
  }
}

}  // namespace
}  // namespace unres
