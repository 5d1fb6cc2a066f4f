// Header check and directory loading, over archives written to disk by the test builder.
#include <gtest/gtest.h>

#include "archive/res_format.h"
#include "driver/report.h"
#include "support/res_builder.h"
#include "support/test_util.h"
#include "support/zlib_streams.h"

namespace unres {
namespace {

using test::BuildArchive;
using test::Header;
using test::LE32;
using test::TTestArchive;
using test::TTestEntry;

struct TLoad {
  bool header = false;
  bool directory = false;
  TRESEntries entries;
  std::string report;
};

TLoad Load(const std::string& bytes) {
  test::TScratchDir scratch;
  test::WriteBytes(scratch / "a.res", bytes);
  platform::TArchiveFile file;
  EXPECT_TRUE(file.Open((scratch / "a.res").string()));
  TLoad load;
  CaptureReport(&load.report);
  TRESHeader header;
  load.header = ReadHeader(file, &header);
  if (load.header) load.directory = ReadDirectory(file, header, &load.entries);
  CaptureReport(nullptr);
  return load;
}

std::string ReplaceUnit(std::string signature, std::size_t unit, char16_t value) {
  signature[2 * unit] = static_cast<char>(value & 0xFF);
  signature[2 * unit + 1] = static_cast<char>(value >> 8);
  return signature;
}

TEST(ReadHeader, RejectsWhatIsNotAnArchive) {
  std::string eightBit = std::string("Dravonik Production Resource File 3.10\n\n") +
                         std::string(41, '\0') + LE32(0) + LE32(90);
  std::string crlf;
  for (char c : std::string("Dravonik Production Resource File 3.10\r\n")) {
    crlf += c;
    crlf += '\0';
  }
  crlf += std::string(2, '\0');
  struct TCase {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"89 bytes", Header(0, 90).substr(0, 89)},
      {"41st unit not 0", ReplaceUnit(test::ValidSignature(), 40, u'x') + LE32(0) + LE32(90)},
      {"last signature character changed",
       ReplaceUnit(test::ValidSignature(), 37, u'1') + LE32(0) + LE32(90)},
      {"lower-case signature", ReplaceUnit(test::ValidSignature(), 0, u'd') + LE32(0) + LE32(90)},
      {"8-bit signature", eightBit},
      {"CR LF instead of two line feeds", crlf + LE32(0) + LE32(90)},
  };
  for (const TCase& c : cases) {
    TLoad load = Load(c.bytes);
    EXPECT_FALSE(load.header) << c.what;
    EXPECT_EQ(load.report, "") << c.what;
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

TEST(ReadDirectory, EmptyDirectoryReadsNothing) {
  for (std::int32_t dirOffset : {0, 90, 1000000, 0x7FFFFFFF}) {
    TLoad load = Load(Header(0, dirOffset));
    EXPECT_TRUE(load.directory) << dirOffset;
    EXPECT_TRUE(load.entries.empty());
    EXPECT_EQ(load.report, "");
  }
}

TEST(ReadDirectory, ReportsEachFailureOnce) {
  TTestArchive one;
  one.entries = {TTestEntry{u"name.bin", "payload"}};
  std::string whole = BuildArchive(one);
  std::size_t dirAt = 90 + 7;
  struct TCase {
    const char* what;
    std::string bytes;
    const char* report;
  } cases[] = {
      {"negative DirOffset", Header(1, -1), "  directory seek error\n"},
      {"negative DirOffset wins over a huge count", Header(0x7FFFFFFF, -5),
       "  directory seek error\n"},
      {"DirOffset at the end of the file", Header(1, 90), "directory read error\n"},
      {"DirOffset beyond the end", Header(1, 5000), "directory read error\n"},
      {"cut in the middle of a name", whole.substr(0, dirAt + 5), "directory read error\n"},
      {"cut after a name's last unit", whole.substr(0, dirAt + 16), "directory read error\n"},
      {"cut in the fixed part", whole.substr(0, whole.size() - 1), "directory read error\n"},
      {"one entry more than the file holds",
       Header(2, static_cast<std::int32_t>(dirAt)) + whole.substr(90), "directory read error\n"},
      {"huge count", Header(0x7FFFFFFF, 90), "  not enough memory to allocate directory\n"},
  };
  for (const TCase& c : cases) {
    TLoad load = Load(c.bytes);
    ASSERT_TRUE(load.header) << c.what;
    EXPECT_FALSE(load.directory) << c.what;
    EXPECT_TRUE(load.entries.empty()) << c.what;
    EXPECT_EQ(load.report, c.report) << c.what;
  }
}

TEST(ReadHeader, AReadThatFailsOutrightIsFatal) {
  // A directory opens for reading on POSIX, but every read of it fails.
  test::TScratchDir scratch;
  platform::TArchiveFile file;
  if (!file.Open(scratch.Path().string())) GTEST_SKIP() << "directories do not open here";
  TRESHeader header;
  EXPECT_THROW(ReadHeader(file, &header), TFatalError);
}

TEST(ReadDirectory, NegativeEntryCountIsFatal) {
  test::TScratchDir scratch;
  test::WriteBytes(scratch / "a.res", Header(-1, 90));
  platform::TArchiveFile file;
  ASSERT_TRUE(file.Open((scratch / "a.res").string()));
  TRESHeader header;
  ASSERT_TRUE(ReadHeader(file, &header));
  TRESEntries entries;
  EXPECT_THROW(ReadDirectory(file, header, &entries), TFatalError);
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

}  // namespace
}  // namespace unres
