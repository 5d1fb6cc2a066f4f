// The bad-input catalogue: hostile archives, each run through the binary in a working directory of
// its own, with the exact report, exit status and files expected afterwards, and a time bound the
// harness enforces. Rows that only a POSIX system can run (UTF-8 names, paths beyond the Windows
// limits, file names holding line feeds, a file appended to while it is open) are kept apart, in
// the tests named Posix*.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/zlib_streams.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// One hostile archive and everything expected of its run.
struct TRow {
  std::string id = {};       // also the name of the row's directory
  std::string archive = {};  // written as <row>/a.res, outside the working directory <row>/work
  std::string report = {};   // the lines after "../a.res"
  TFiles files = {};         // everything in the working directory afterwards
  std::vector<std::pair<std::string, std::string>> contents = {};  // files and what they hold
  int status = 0;
  std::string err = {};
  seconds bound{20};
  // Makes what the working directory (or its row directory) holds before the run.
  std::function<void(const fs::path& work)> prepare = {};
};

class CatalogueTest : public E2ETest {
 protected:
  void RunRows(const std::vector<TRow>& rows) {
    for (const TRow& row : rows) RunRow(row);
  }

  void RunRow(const TRow& row) {
    SCOPED_TRACE(row.id);
    fs::path dir = scratch_ / row.id;
    work_ = dir / "work";
    fs::create_directories(work_);
    if (row.prepare) row.prepare(work_);
    WriteBytes(dir / "a.res", row.archive);
    TFiles outside = Outside(dir);

    TRunOptions options;
    options.timeout = row.bound;
    TRunResult result = Run({"../a.res"}, options);
    ASSERT_FALSE(result.timedOut) << "no end within " << row.bound.count() << " s";
    EXPECT_EQ(result.out, "../a.res\n" + row.report);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(Files(), row.files);
    for (const auto& [file, content] : row.contents) {
      EXPECT_EQ(Content(file), content) << file;
    }
    EXPECT_EQ(Outside(dir), outside) << "something changed outside the working directory";
    EXPECT_EQ(ReadBytes(dir / "a.res"), row.archive) << "the archive changed";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Everything in the row directory except the working directory's content.
  static TFiles Outside(const fs::path& dir) {
    TFiles all = ListTree(dir);
    std::erase_if(all, [](const std::string& path) { return path.rfind("work/", 0) == 0; });
    return all;
  }
};

// ---- Headers and directories --------------------------------------------------------------------

TEST_F(CatalogueTest, HeaderShapes) {
  std::string unterminated = ValidSignature();
  unterminated[80] = 'x';
  std::string narrow = "Dravonik Production Resource File 3.10\n\n";
  narrow.resize(82, '\0');
  std::string crlf = ValidSignature();
  crlf[76] = '\r';  // the first of the two line feeds
  std::string lowerCase = ValidSignature();
  lowerCase[0] = 'd';
  std::string notValid = "  not a valid RES file\n";
  RunRows({
      {.id = "last_unit_not_zero", .archive = Header(unterminated, 0, 90), .report = notValid},
      {.id = "signature_in_8_bits", .archive = Header(narrow, 0, 90), .report = notValid},
      {.id = "signature_with_cr_lf", .archive = Header(crlf, 0, 90), .report = notValid},
      {.id = "signature_lower_case", .archive = Header(lowerCase, 0, 90), .report = notValid},
      {.id = "header_alone", .archive = Header(0, 90)},
      {.id = "header_and_trailing_bytes", .archive = Header(0, 90) + "trailing"},
      {.id = "empty_directory_offset_past_end", .archive = Header(0, 1000000000)},
      {.id = "empty_directory_negative_offset",
       .archive = Header(0, -1),
       .report = "  directory seek error\n"},
      {.id = "negative_offset_before_negative_count",
       .archive = Header(-1, INT_MIN),
       .report = "  directory seek error\n"},
      {.id = "most_negative_count",
       .archive = Header(INT_MIN, 90),
       .status = 1,
       .err = "unres: negative directory entry count\n"},
  });
}

TEST_F(CatalogueTest, DirectoryShapes) {
  std::string one = DirEntry({.name = u"one.bin"});
  std::string two = DirEntry({.name = u"two.bin"});
  std::string cut = "directory read error\n";
  // Names of odd and even lengths after a payload of odd length: the fixed parts lie at odd
  // positions and still decode from their exact bytes.
  std::string payload = "abc";
  std::string odd = DirEntry({.name = u"odd", .offset = 90, .size = 3, .packedSize = 3}) +
                    DirEntry({.name = u"even", .offset = 91, .size = 1, .packedSize = 2}) +
                    DirEntry({.name = u"e", .offset = 92, .size = 0, .packedSize = 1});
  RunRows({
      {.id = "offset_at_end_of_file", .archive = Header(1, 90), .report = cut},
      {.id = "cut_in_a_name", .archive = Header(1, 90) + one.substr(0, 7), .report = cut},
      {.id = "name_ends_at_end_of_file",
       .archive = Header(1, 90) + one.substr(0, 14),
       .report = cut},
      {.id = "odd_byte_in_a_name", .archive = Header(1, 90) + one.substr(0, 5), .report = cut},
      {.id = "cut_in_a_fixed_part",
       .archive = Header(1, 90) + one.substr(0, one.size() - 1),
       .report = cut},
      {.id = "second_entry_missing", .archive = Header(2, 90) + one, .report = cut},
      {.id = "second_entry_cut", .archive = Header(2, 90) + one + two.substr(0, 20), .report = cut},
      {.id = "count_beyond_the_entries", .archive = Header(3, 90) + one + two, .report = cut},
      {.id = "fixed_parts_at_odd_positions",
       .archive = Header(3, 93) + payload + odd,
       .report = "  odd\n  even\n  e\n",
       .files = {"e", "even", "odd"},
       .contents = {{"odd", "abc"}, {"even", "bc"}, {"e", "c"}}},
      {.id = "entries_after_the_count_are_ignored",
       .archive = Header(1, 90) + one + two,
       .report = "  one.bin\n",
       .files = {"one.bin"}},
  });
}

// ---- Entry failures -----------------------------------------------------------------------------

TEST_F(CatalogueTest, EntryFailures) {
  std::string text = "zlib content, long enough to be compressed with real codes: abcabcabcabc";
  std::string stream = ZlibCompress(text);
  auto zlib = [&](std::u16string name, std::string payload, std::int32_t size) {
    TTestEntry entry = Zlib(std::move(name), text);
    entry.payload = std::move(payload);
    entry.size = size;
    return entry;
  };
  auto size = static_cast<std::int32_t>(text.size());
  std::string badAdler = stream;
  badAdler.back() = static_cast<char>(badAdler.back() ^ 1);
  std::string bigWindow = stream;
  bigWindow[0] = static_cast<char>(0x88);  // a 64 KiB window, beyond what the format allows
  bigWindow[1] = static_cast<char>(31 - (0x8800 % 31));
  TTestEntry maxCode = Stored(u"max.bin", "x");
  maxCode.compression = INT_MAX;
  TTestEntry minCode = Stored(u"min.bin", "x");
  minCode.compression = INT_MIN;
  TTestEntry codeThree = Zlib(u"three.bin", "x");
  codeThree.compression = 3;
  std::string bad = "    decompression error\n";
  RunRows({
      {.id = "decoding_failures",
       .archive = BuildArchive(
           {.entries =
                {zlib(u"raw.z", stream.substr(2, stream.size() - 6), size),
                 zlib(u"adler.z", badAdler, size), zlib(u"window.z", bigWindow, size),
                 zlib(u"one_more.z", stream, size + 1),
                 zlib(u"truncated.z", stream.substr(0, 20), size), zlib(u"empty_payload.z", "", 0),
                 zlib(u"dictionary.z", ZlibWithDictionary(text, "a preset dictionary"), size),
                 zlib(u"stored_block.z", ZlibCompress(text, 0), size + 1),
                 Stored(u"after.bin", "still extracted")}}),
       .report = "  raw.z\n" + bad + "  adler.z\n" + bad + "  window.z\n" + bad + "  one_more.z\n" +
                 bad + "  truncated.z\n" + bad + "  empty_payload.z\n" + bad + "  dictionary.z\n" +
                 bad + "  stored_block.z\n" + bad + "  after.bin\n",
       .files = {"after.bin"},
       .contents = {{"after.bin", "still extracted"}}},
      {.id = "decoding_successes",
       .archive =
           BuildArchive({.entries = {zlib(u"trailing.z", stream + "bytes after the stream", size),
                                     zlib(u"level0.z", ZlibCompress(text, 0), size),
                                     zlib(u"level9.z", ZlibCompress(text, 9), size)}}),
       .report = "  trailing.z\n  level0.z\n  level9.z\n",
       .files = {"level0.z", "level9.z", "trailing.z"},
       .contents = {{"trailing.z", text}, {"level0.z", text}, {"level9.z", text}}},
      {.id = "unsupported_codes",
       .archive = BuildArchive({.entries = {maxCode, minCode, codeThree, Stored(u"ok.bin", "ok")}}),
       .report = "  max.bin\n    unsupported compression type 2147483647\n"
                 "  min.bin\n    unsupported compression type -2147483648\n"
                 "  three.bin\n    unsupported compression type 3\n  ok.bin\n",
       .files = {"ok.bin"}},
      {.id = "same_name_twice",
       .archive = BuildArchive({.entries = {Stored(u"twice.bin", "first, longer content"),
                                            Zlib(u"twice.bin", "second")}}),
       .report = "  twice.bin\n  twice.bin\n",
       .files = {"twice.bin"},
       .contents = {{"twice.bin", "second"}}},
  });
}

// ---- Hostile names ------------------------------------------------------------------------------

TEST_F(CatalogueTest, HostileNames) {
  std::string refused = "    file creation error\n";
  auto names = [](std::vector<std::u16string> list) {
    TTestArchive archive;
    for (std::u16string& name : list) archive.entries.push_back(Stored(std::move(name), "x"));
    return BuildArchive(archive);
  };
  RunRows({
      {.id = "absolute",
       .archive = names({u"/abs.bin", u"\\abs.bin", u"//server/share/x", u"\\\\server\\x"}),
       .report = "  /abs.bin\n" + refused + "  \\abs.bin\n" + refused + "  //server/share/x\n" +
                 refused + "  \\\\server\\x\n" + refused},
      {.id = "drive",
       .archive = names({u"C:\\x.bin", u"c:x.bin", u"D:/x.bin", u"z:"}),
       .report = "  C:\\x.bin\n" + refused + "  c:x.bin\n" + refused + "  D:/x.bin\n" + refused +
                 "  z:\n" + refused},
      {.id = "climbing",
       .archive =
           names({u"..\\x.bin", u"a\\..\\..\\x.bin", u"a/b/../../../x.bin", u"..", u"../.."}),
       .report = "  ..\\x.bin\n" + refused + "  a\\..\\..\\x.bin\n" + refused +
                 "  a/b/../../../x.bin\n" + refused + "  ..\n" + refused + "  ../..\n" + refused},
      {.id = "the_working_directory_itself",
       .archive = names({u".", u"a\\..", u"..\\work", u"./", u"..\\work\\."}),
       .report = "  .\n" + refused + "  a\\..\n" + refused + "  ..\\work\n" + refused + "  ./\n" +
                 refused + "  ..\\work\\.\n" + refused},
      {.id = "sibling_with_a_common_prefix",
       .archive = names({u"..\\work-x\\f.bin", u"../workx/f.bin"}),
       .report = "  ..\\work-x\\f.bin\n" + refused + "  ../workx/f.bin\n" + refused,
       .prepare =
           [](const fs::path& work) {
             fs::create_directory(work.parent_path() / "work-x");
             fs::create_directory(work.parent_path() / "workx");
           }},
      {.id = "climbing_back_inside",
       .archive = names({u"..\\work\\in.bin", u"a\\..\\b.bin", u"p/./q\\..\\r.bin"}),
       .report = "  ..\\work\\in.bin\n  a\\..\\b.bin\n  p/./q\\..\\r.bin\n",
       .files = {"b.bin", "in.bin", "p/", "p/r.bin"}},
      {.id = "empty_and_separator_only",
       .archive = names({u"", u"\\", u"/", u"\\\\"}),
       .report = "  \n" + refused + "  \\\n" + refused + "  /\n" + refused + "  \\\\\n" + refused},
      {.id = "trailing_separator",
       .archive = names({u"sub\\"}),
       .report = "  sub\\\n" + refused,
       .files = {"sub/"}},
      {.id = "name_of_an_existing_directory",
       .archive = names({u"dir", u"dir\\"}),
       .report = "  dir\n" + refused + "  dir\\\n" + refused,
       .files = {"dir/", "dir/keep"},
       .prepare =
           [](const fs::path& work) {
             fs::create_directory(work / "dir");
             WriteBytes(work / "dir/keep", "kept");
           }},
      {.id = "file_where_a_directory_is_needed",
       .archive = names({u"f", u"f\\g.bin", u"f/g/h.bin"}),
       .report = "  f\n  f\\g.bin\n" + refused + "  f/g/h.bin\n" + refused,
       .files = {"f"}},
      {.id = "directory_where_a_file_is_needed",
       .archive = names({u"d\\x.bin", u"d"}),
       .report = "  d\\x.bin\n  d\n" + refused,
       .files = {"d/", "d/x.bin"}},
  });
}

// ---- Payloads -----------------------------------------------------------------------------------

TEST_F(CatalogueTest, PayloadPlacement) {
  // Overlapping payloads: the second lies inside the first, the third shares its start.
  TTestEntry whole = Stored(u"whole.bin", "0123456789");
  TTestEntry inner = Stored(u"inner.bin", "");
  inner.offset = 93;
  inner.packedSize = 4;
  TTestEntry prefix = Stored(u"prefix.bin", "");
  prefix.offset = 90;
  prefix.packedSize = 2;

  // Payloads stored in the reverse order of the directory.
  std::string later = "written after";
  std::string earlier = "written before";
  auto laterSize = static_cast<std::int32_t>(later.size());
  auto earlierSize = static_cast<std::int32_t>(earlier.size());
  std::string reversed = Header(2, 90 + laterSize + earlierSize) + later + earlier +
                         DirEntry({.name = u"first.bin",
                                   .offset = 90 + laterSize,
                                   .size = earlierSize,
                                   .packedSize = earlierSize}) +
                         DirEntry({.name = u"second.bin", .offset = 90, .packedSize = laterSize});

  // A payload that is the header itself, and one that is the directory itself.
  std::string inHeader = Header(1, 90) + DirEntry({.name = u"header.bin", .packedSize = 90});
  std::u16string name = u"directory.bin";
  auto directorySize = static_cast<std::int32_t>(2 * (name.size() + 1) + 28);
  std::string inDirectory =
      Header(1, 90) + DirEntry({.name = name, .offset = 90, .packedSize = directorySize});

  // A zlib payload made of the header's bytes cannot be a stream.
  std::string zlibInHeader =
      Header(1, 90) + DirEntry({.name = u"h.z", .compression = 2, .size = 10, .packedSize = 90});

  RunRows({
      {.id = "overlapping",
       .archive = BuildArchive({.entries = {whole, inner, prefix}}),
       .report = "  whole.bin\n  inner.bin\n  prefix.bin\n",
       .files = {"inner.bin", "prefix.bin", "whole.bin"},
       .contents = {{"whole.bin", "0123456789"}, {"inner.bin", "3456"}, {"prefix.bin", "01"}}},
      {.id = "out_of_order",
       .archive = reversed,
       .report = "  first.bin\n  second.bin\n",
       .files = {"first.bin", "second.bin"},
       .contents = {{"first.bin", earlier}, {"second.bin", later}}},
      {.id = "payload_is_the_header",
       .archive = inHeader,
       .report = "  header.bin\n",
       .files = {"header.bin"},
       .contents = {{"header.bin", inHeader.substr(0, 90)}}},
      {.id = "payload_is_the_directory",
       .archive = inDirectory,
       .report = "  directory.bin\n",
       .files = {"directory.bin"},
       .contents = {{"directory.bin", inDirectory.substr(90)}}},
      {.id = "zlib_payload_in_the_header",
       .archive = zlibInHeader,
       .report = "  h.z\n    decompression error\n"},
  });
}

// ---- Sizes that must not cost what they declare -------------------------------------------------

TEST_F(CatalogueTest, DeclaredSizes) {
  TTestEntry wraps = Stored(u"wraps.bin", "");
  wraps.offset = 95;
  wraps.packedSize = 0x7FFFFFF0;  // Offset + PackedSize passes 2^31 from inside the file
  TTestEntry twoGiB = Zlib(u"two_gib.z", "a few bytes");
  twoGiB.size = 0x7FFFFFFF;
  TTestEntry bomb = Zlib(u"bomb.z", "");
  bomb.payload = ZlibOfZeros(256u << 20);  // 256 MiB of zeros from a quarter of a megabyte
  bomb.size = 4096;
  TTestEntry exactBomb = Zlib(u"exact_bomb.z", "");
  exactBomb.payload = ZlibOfZeros(64u << 20);
  exactBomb.size = 64 << 20;
  RunRows({
      // A 32-bit Windows process cannot obtain the 2 GiB these declare, which ends the archive.
      {.id = "offset_plus_size_past_2_gib",
       .archive = BuildArchive({.entries = {wraps, Stored(u"never.bin", "x")}}),
       .report = WindowsTarget()
                     ? "  wraps.bin\n    not enough memory to allocate 2147483632 bytes\n"
                     : "  wraps.bin\n    file read error\n",
       .bound = seconds(30)},
      {.id = "zlib_declares_2_gib",
       .archive = BuildArchive({.entries = {twoGiB, Stored(u"after.bin", "x")}}),
       .report = WindowsTarget()
                     ? "  two_gib.z\n    not enough memory to allocate 2147483647 bytes\n"
                     : "  two_gib.z\n    decompression error\n  after.bin\n",
       .files = WindowsTarget() ? TFiles{} : TFiles{"after.bin"},
       .bound = seconds(30)},
      {.id = "bomb_inflates_past_its_size",
       .archive = BuildArchive({.entries = {bomb, Stored(u"after.bin", "x")}}),
       .report = "  bomb.z\n    decompression error\n  after.bin\n",
       .files = {"after.bin"},
       .bound = seconds(30)},
      {.id = "bomb_of_exactly_its_size",
       .archive = BuildArchive({.entries = {exactBomb}}),
       .report = "  exact_bomb.z\n",
       .files = {"exact_bomb.z"},
       .bound = seconds(60)},
  });
}

TEST_F(CatalogueTest, TenMillionEntries) {
  // The whole directory is loaded before extraction starts: 10 million entries (300 MB), of which
  // the first cannot be read, so that the run ends right after loading them.
  constexpr std::int32_t kCount = 10000000;
  std::string archive =
      Header(kCount, 90) + DirEntry({.name = u"first.bin", .offset = -1, .packedSize = 1});
  std::string rest = DirEntry({});
  archive.reserve(archive.size() + rest.size() * kCount);
  for (std::int32_t i = 1; i < kCount; ++i) archive += rest;
  RunRow({.id = "ten_million_entries",
          .archive = std::move(archive),
          .report = "  first.bin\n    file read error\n",
          .bound = seconds(180)});
}

// ---- POSIX only ---------------------------------------------------------------------------------

TEST_F(CatalogueTest, PosixNames) {
  if (WindowsTarget()) GTEST_SKIP() << "names in UTF-8 and paths beyond the Windows limits";
  std::string refused = "    file creation error\n";
  std::u16string lone = u"hi\xD800";
  std::u16string low = u"\xDC00lo";
  std::u16string reversed = u"r\xDC00\xD800";
  std::u16string pair = u"p\xD83D\xDE00";
  std::u16string longComponent(60000, u'n');
  std::string many;
  for (int i = 0; i < 500; ++i) many += "d\\";
  many += "leaf";
  // The paths of the files, with the separators of the system.
  auto local = [](std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  auto tree = [](const std::string& path) {
    TFiles files;
    std::size_t at = 0;
    while ((at = path.find('/', at)) != std::string::npos) files.emplace_back(path.substr(0, ++at));
    files.push_back(path);
    std::sort(files.begin(), files.end());
    return files;
  };
  TFiles manyFiles = tree(local(many));
  RunRows({
      {.id = "lone_surrogates",
       .archive = BuildArchive({.entries = {Stored(lone, "1"), Stored(low, "2"),
                                            Stored(reversed, "3"), Stored(pair, "4")}}),
       .report = "  hi?\n  ?lo\n  r??\n  p\xF0\x9F\x98\x80\n",
       .files = {"?lo", "hi?", "p\xF0\x9F\x98\x80", "r??"},
       .contents = {{"hi?", "1"}, {"?lo", "2"}, {"r??", "3"}, {"p\xF0\x9F\x98\x80", "4"}}},
      {.id = "component_of_60000_units",
       .archive = BuildArchive({.entries = {Stored(longComponent, "x"), Stored(u"after", "y")}}),
       .report = "  " + std::string(60000, 'n') + "\n" + refused + "  after\n",
       .files = {"after"}},
      {.id = "many_components",
       .archive = BuildArchive({.entries = {Stored(Utf16(many), "deep")}}),
       .report = "  " + many + "\n",
       .files = manyFiles,
       .contents = {{local(many), "deep"}}},
  });
}

TEST_F(CatalogueTest, PosixPathOf60000Units) {
  if (WindowsTarget()) GTEST_SKIP() << "a path far beyond the Windows limits";
  // 240 components of 249 units and their separators: far longer than PATH_MAX, so the result is
  // checked by walking down one descriptor at a time.
  std::vector<std::string> components;
  std::string name;
  for (int i = 0; i < 240; ++i) {
    components.emplace_back(249, static_cast<char>('a' + i % 26));
    name += components.back() + "\\";
  }
  name += "leaf";
  fs::path dir = scratch_ / "long_path";
  work_ = dir / "work";
  fs::create_directories(work_);
  WriteBytes(dir / "a.res",
             BuildArchive({.entries = {Stored(Utf16(name), "deep"), Stored(u"after", "x")}}));
  TRunOptions options;
  options.timeout = seconds(30);
  TRunResult result = Run({"../a.res"}, options);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.out, "../a.res\n  " + name + "\n  after\n");
  EXPECT_EQ(result.status, 0);
  auto names = [](const fs::path& path) {
    TFiles found;
    for (const auto& item : fs::directory_iterator(path)) found.push_back(item.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(names(dir), (TFiles{"a.res", "work"}));
  EXPECT_EQ(names(work_), (TFiles{components[0], "after"}));
  int fd = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (const std::string& component : components) {
    int child = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(fd);
    ASSERT_GE(child, 0) << component.substr(0, 3);
    fd = child;
  }
  char buffer[16] = {};
  int file = ::openat(fd, "leaf", O_RDONLY | O_NOFOLLOW);
  ::close(fd);
  ASSERT_GE(file, 0);
  EXPECT_EQ(::read(file, buffer, sizeof buffer), 4);
  ::close(file);
  EXPECT_STREQ(buffer, "deep");
  EXPECT_EQ(Content("after"), "x");
}

TEST_F(CatalogueTest, PosixNameFromTheHeader) {
  if (WindowsTarget()) GTEST_SKIP() << "a file name holding line feeds";
  // The directory starts at offset 0: the signature text becomes the name, EntryCount and DirOffset
  // become the time, and the bytes after the header complete the fixed part: a stored entry whose
  // payload is the first 8 bytes of the file.
  std::string archive = Header(1, 0) + LE32(0) + LE32(0) + LE32(0) + LE32(8) + LE32(0);
  std::string name = "Dravonik Production Resource File 3.10\n\n";
  RunRow({.id = "directory_is_the_header",
          .archive = archive,
          .report = "  " + name + "\n",
          .files = {name},
          .contents = {{name, archive.substr(0, 8)}}});
}

// f<i>, built by appending: g++ 12 warns falsely about "f" + std::to_string(i) at -O3.
std::string FileName(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

TEST_F(CatalogueTest, PosixArchiveGrowingDuringTheRun) {
  if (WindowsTarget()) GTEST_SKIP() << "the archive is open for reading only, others may write it";
  // While unres runs, another writer keeps appending to the archive. What was there when the run
  // began is extracted exactly as it would be otherwise, and the run ends in its own time.
  std::vector<TTestEntry> entries;
  std::string content(std::size_t{64} * 1024, 'c');
  for (int i = 0; i < 2000; ++i) {
    content[0] = static_cast<char>('a' + i % 26);
    entries.push_back(i % 2 ? Zlib(Utf16(FileName(i)), content)
                            : Stored(Utf16(FileName(i)), content));
  }
  std::string archive = BuildArchive({.entries = entries});
  fs::path dir = scratch_ / "growing";
  work_ = dir / "work";
  fs::create_directories(work_);
  WriteBytes(dir / "a.res", archive);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> appended{0};
  std::thread appender([&] {
    std::ofstream out(dir / "a.res", std::ios::binary | std::ios::app);
    std::string block(1 << 16, 'g');
    while (!stop && appended < (512u << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      out.flush();
      appended += block.size();
    }
  });
  TRunOptions options;
  options.timeout = seconds(120);
  TRunResult result = Run({"../a.res"}, options);
  stop = true;
  appender.join();

  ASSERT_FALSE(result.timedOut);
  std::string report = "../a.res\n";
  for (int i = 0; i < 2000; ++i) report += "  " + FileName(i) + "\n";
  EXPECT_EQ(result.out, report);
  EXPECT_EQ(result.status, 0);
  EXPECT_GT(appended.load(), 0u);
  EXPECT_EQ(Files().size(), 2000u);
  for (int i : {0, 1, 998, 1999}) {
    content[0] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(Content(FileName(i)), content) << i;
  }
}

}  // namespace
}  // namespace unres::test
