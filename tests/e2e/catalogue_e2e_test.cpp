// The bad-input catalogue: hostile archives, each run through the binary in a working directory of
// its own, with the exact report, exit status and files expected afterwards, and a time bound the
// harness enforces. Rows that only a POSIX system can run (UTF-8 names, paths beyond the Windows
// limits, file names holding line feeds, a file appended to while it is open) are kept apart, in
// the tests named Posix*.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/case_tables.h"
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
  std::vector<std::string> option = {};  // the arguments before the mask: -l, -t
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
    std::vector<std::string> arguments = row.option;
    arguments.emplace_back("../a.res");
    TRunResult result = Run(arguments, options);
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

  // Runs every row's archive in one run, one after the other, as <NN>-<id>.res: each archive's
  // failure ends only that archive. The rows may not prepare anything or end the run.
  void RunTogether(const std::vector<TRow>& rows, const std::vector<std::string>& option = {},
                   int status = 0) {
    fs::path dir = scratch_ / "together";
    work_ = dir / "work";
    fs::create_directories(work_);
    std::string report;
    TFiles files;
    std::vector<std::pair<fs::path, std::string>> archives;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TRow& row = rows[i];
      EXPECT_FALSE(row.prepare || row.status != 0 || !row.contents.empty() || !row.option.empty())
          << row.id;
      char number[24];
      std::snprintf(number, sizeof number, "%02zu-", i);
      std::string name = number + row.id + ".res";
      WriteBytes(dir / name, row.archive);
      archives.emplace_back(dir / name, row.archive);
      report += "../" + name + "\n" + row.report;
      files.insert(files.end(), row.files.begin(), row.files.end());
    }
    std::sort(files.begin(), files.end());
    TFiles outside = Outside(dir);
    std::vector<std::string> arguments = option;
    arguments.emplace_back("../*.res");
    TRunResult result = Run(arguments);
    EXPECT_EQ(result.out, report);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(Outside(dir), outside) << "something changed outside the working directory";
    for (const auto& [path, bytes] : archives) {
      EXPECT_EQ(ReadBytes(path), bytes) << path << " changed";
    }
  }

  // Everything in the row directory except the working directory's content.
  static TFiles Outside(const fs::path& dir) {
    TFiles all = ListTree(dir);
    std::erase_if(all, [](const std::string& path) { return path.rfind("work/", 0) == 0; });
    return all;
  }
};

// ---- Headers and directories --------------------------------------------------------------------

TEST_F(CatalogueTest, ArchivesThatEndAtTheHeaderOrTheDirectory) {
  std::vector<TRow> ending;
  for (const TLoadCase& c : LoadCases()) {
    if (c.outcome == TLoadOutcome::kFatal) {
      RunRow({.id = c.id,
              .archive = c.bytes,
              .status = 1,
              .err = "unres: negative directory entry count\n"});
    } else {
      ending.push_back({.id = c.id, .archive = c.bytes, .report = ReportOf(c.outcome)});
    }
  }
  RunTogether(ending);
}

TEST_F(CatalogueTest, DirectoryShapes) {
  std::string one = DirEntry({.name = u"one.bin"});
  std::string two = DirEntry({.name = u"two.bin"});
  // Names of odd and even lengths after a payload of odd length: the fixed parts lie at odd
  // positions and still decode from their exact bytes.
  std::string payload = "abc";
  std::string odd = DirEntry({.name = u"odd", .offset = 90, .size = 3, .packedSize = 3}) +
                    DirEntry({.name = u"even", .offset = 91, .size = 1, .packedSize = 2}) +
                    DirEntry({.name = u"e", .offset = 92, .size = 0, .packedSize = 1});
  RunRows({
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

// Every decoding case in one archive, then a stored entry: each failure ends only its entry, and a
// payload that follows another decodes as it would alone. In memory nothing is written, and the
// decompression errors make the status 2.
TRow DecodingRow(bool inMemory) {
  TTestArchive decoding;
  TRow row{.id = "decoding"};
  for (const TDecodeCase& c : DecodeCases()) {
    TTestEntry entry = Zlib(Utf16(c.id + ".z"), "");
    entry.payload = c.stream;
    entry.size = static_cast<std::int32_t>(c.size);
    decoding.entries.push_back(entry);
    row.report += "  " + c.id + ".z\n";
    if (c.output) {
      row.files.push_back(c.id + ".z");
      row.contents.emplace_back(c.id + ".z", *c.output);
    } else {
      row.report += "    decompression error\n";
    }
  }
  decoding.entries.push_back(Stored(u"after.bin", "still extracted"));
  row.archive = BuildArchive(decoding);
  row.report += "  after.bin\n";
  row.files.push_back("after.bin");
  std::sort(row.files.begin(), row.files.end());
  if (inMemory) {
    row.files.clear();
    row.contents.clear();
    row.status = 2;
    row.option = {"-t"};
  }
  return row;
}

TEST_F(CatalogueTest, EntryFailures) {
  auto code = [](std::u16string name, std::int32_t compression) {
    TTestEntry entry = Stored(std::move(name), "x");
    entry.compression = compression;
    return entry;
  };
  TTestEntry codeThree = Zlib(u"three.bin", "x");  // a zlib payload under another code
  codeThree.compression = 3;
  RunRows({
      DecodingRow(false),
      {.id = "unsupported_codes",
       .archive = BuildArchive(
           {.entries = {code(u"max.bin", INT_MAX), code(u"min.bin", INT_MIN), codeThree,
                        code(u"one.bin", 1), code(u"neg.bin", -3), Stored(u"ok.bin", "ok")}}),
       .report = "  max.bin\n    unsupported compression type 2147483647\n"
                 "  min.bin\n    unsupported compression type -2147483648\n"
                 "  three.bin\n    unsupported compression type 3\n"
                 "  one.bin\n    unsupported compression type 1\n"
                 "  neg.bin\n    unsupported compression type -3\n"
                 "  ok.bin\n",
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

// An archive of one stored entry for each name.
std::string Names(std::vector<std::u16string> list) {
  TTestArchive archive;
  for (std::u16string& name : list) archive.entries.push_back(Stored(std::move(name), "x"));
  return BuildArchive(archive);
}

TEST_F(CatalogueTest, HostileNames) {
  std::string refused = "    file creation error\n";
  RunRows({
      {.id = "absolute",
       .archive = Names({u"/abs.bin", u"\\abs.bin", u"//server/share/x", u"\\\\server\\x"}),
       .report = "  /abs.bin\n" + refused + "  \\abs.bin\n" + refused + "  //server/share/x\n" +
                 refused + "  \\\\server\\x\n" + refused},
      {.id = "drive",
       .archive = Names({u"C:\\x.bin", u"c:x.bin", u"D:/x.bin", u"z:"}),
       .report = "  C:\\x.bin\n" + refused + "  c:x.bin\n" + refused + "  D:/x.bin\n" + refused +
                 "  z:\n" + refused},
      {.id = "climbing",
       .archive =
           Names({u"..\\x.bin", u"a\\..\\..\\x.bin", u"a/b/../../../x.bin", u"..", u"../.."}),
       .report = "  ..\\x.bin\n" + refused + "  a\\..\\..\\x.bin\n" + refused +
                 "  a/b/../../../x.bin\n" + refused + "  ..\n" + refused + "  ../..\n" + refused},
      {.id = "the_working_directory_itself",
       .archive = Names({u".", u"a\\..", u"..\\work", u"./", u"..\\work\\."}),
       .report = "  .\n" + refused + "  a\\..\n" + refused + "  ..\\work\n" + refused + "  ./\n" +
                 refused + "  ..\\work\\.\n" + refused},
      {.id = "sibling_with_a_common_prefix",
       .archive = Names({u"..\\work-x\\f.bin", u"../workx/f.bin"}),
       .report = "  ..\\work-x\\f.bin\n" + refused + "  ../workx/f.bin\n" + refused,
       .prepare =
           [](const fs::path& work) {
             fs::create_directory(work.parent_path() / "work-x");
             fs::create_directory(work.parent_path() / "workx");
           }},
      {.id = "climbing_back_inside",
       .archive = Names({u"..\\work\\in.bin", u"a\\..\\b.bin", u"p/./q\\..\\r.bin"}),
       .report = "  ..\\work\\in.bin\n  a\\..\\b.bin\n  p/./q\\..\\r.bin\n",
       .files = {"b.bin", "in.bin", "p/", "p/r.bin"}},
      {.id = "empty_and_separator_only",
       .archive = Names({u"", u"\\", u"/", u"\\\\"}),
       .report = "  \n" + refused + "  \\\n" + refused + "  /\n" + refused + "  \\\\\n" + refused},
      {.id = "trailing_separator",
       .archive = Names({u"sub\\"}),
       .report = "  sub\\\n" + refused,
       .files = {"sub/"}},
      {.id = "name_of_an_existing_directory",
       .archive = Names({u"dir", u"dir\\"}),
       .report = "  dir\n" + refused + "  dir\\\n" + refused,
       .files = {"dir/", "dir/keep"},
       .prepare =
           [](const fs::path& work) {
             fs::create_directory(work / "dir");
             WriteBytes(work / "dir/keep", "kept");
           }},
      {.id = "file_where_a_directory_is_needed",
       .archive = Names({u"f", u"f\\g.bin", u"f/g/h.bin"}),
       .report = "  f\n  f\\g.bin\n" + refused + "  f/g/h.bin\n" + refused,
       .files = {"f"}},
      {.id = "directory_where_a_file_is_needed",
       .archive = Names({u"d\\x.bin", u"d"}),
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

TEST_F(CatalogueTest, NameFromTheHeader) {
  // The directory starts at offset 0: the signature text becomes the name, EntryCount and DirOffset
  // become the time, and the bytes after the header complete the fixed part: a stored entry whose
  // payload is the first 8 bytes of the file. The name ends in two line feeds: they show as '?',
  // and the name is refused.
  std::string archive = Header(1, 0) + LE32(0) + LE32(0) + LE32(0) + LE32(8) + LE32(0);
  std::string name = "Dravonik Production Resource File 3.10\n\n";
  RunRow({.id = "directory_is_the_header",
          .archive = archive,
          .report = "  " + name.substr(0, name.size() - 2) + "??\n    file creation error\n"});
}

// True when process `pid` has `file` open (Linux: a link in /proc/<pid>/fd leads to it).
bool HoldsOpen(int pid, const fs::path& file) {
  std::error_code error;
  fs::path target = fs::canonical(file, error);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(fd.path(), error) == target) return true;
  }
  return false;
}

TEST_F(CatalogueTest, PosixArchiveGrowingDuringTheRun) {
  if (WindowsTarget()) GTEST_SKIP() << "the archive is open for reading only, others may write it";
  // While unres runs, another writer keeps appending to the archive. What was there when the run
  // began is extracted exactly as it would be otherwise, and the run ends in its own time.
  std::vector<TTestEntry> entries;
  std::string content(std::size_t{64} * 1024, 'c');
  for (int i = 0; i < 2000; ++i) {
    content[0] = static_cast<char>('a' + i % 26);
    entries.push_back(i % 2 ? Zlib(Utf16(Numbered("f", i)), content)
                            : Stored(Utf16(Numbered("f", i)), content));
  }
  std::string archive = BuildArchive({.entries = entries});
  fs::path dir = scratch_ / "growing";
  work_ = dir / "work";
  fs::create_directories(work_);
  WriteBytes(dir / "a.res", archive);

  // The appends are made from the harness's watch over the program, one block every few
  // milliseconds from its start to its end; those made while it holds the archive open count.
  std::ofstream out(dir / "a.res", std::ios::binary | std::ios::app);
  std::string block(1 << 16, 'g');
  std::size_t appended = 0;
  std::size_t appendedWhileOpen = 0;
  TRunOptions options;
  options.timeout = seconds(120);
  options.whileRunning = [&](int pid) {
    if (appended >= (512u << 20)) return;
    bool openBefore = HoldsOpen(pid, dir / "a.res");
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.flush();
    appended += block.size();
    if (openBefore && HoldsOpen(pid, dir / "a.res")) appendedWhileOpen += block.size();
  };
  TRunResult result = Run({"../a.res"}, options);
  ASSERT_TRUE(out.good());

  ASSERT_FALSE(result.timedOut);
  std::string report = "../a.res\n";
  for (int i = 0; i < 2000; ++i) report += "  " + Numbered("f", i) + "\n";
  EXPECT_EQ(result.out, report);
  EXPECT_EQ(result.status, 0);
  EXPECT_GT(appendedWhileOpen, 0u) << "nothing was appended while unres had the archive open";
  EXPECT_EQ(fs::file_size(dir / "a.res"), archive.size() + appended);
  EXPECT_EQ(Files().size(), 2000u);
  for (int i : {0, 1, 998, 1999}) {
    content[0] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(Content(Numbered("f", i)), content) << i;
  }
}

// ---- Listing (-l) and testing in memory (-t) -------------------------------------------------

const std::string kListHeading =
    "  Size        Packed      Method           Time                 Name\n";

TEST_F(CatalogueTest, ListingAndTestingEndAtTheHeaderOrTheDirectoryAsExtractionDoes) {
  std::vector<TRow> listed;
  std::vector<TRow> tested;
  for (const TLoadCase& c : LoadCases()) {
    if (c.outcome == TLoadOutcome::kFatal) {
      for (const char* option : {"-l", "-t"}) {
        RunRow({.id = c.id + option,
                .archive = c.bytes,
                .status = 1,
                .err = "unres: negative directory entry count\n",
                .option = {option}});
      }
      continue;
    }
    bool empty = c.outcome == TLoadOutcome::kEmpty;
    listed.push_back(
        {.id = c.id,
         .archive = c.bytes,
         .report = empty ? kListHeading + "  entries: 0, total size: 0\n" : ReportOf(c.outcome)});
    tested.push_back({.id = c.id, .archive = c.bytes, .report = ReportOf(c.outcome)});
  }
  RunTogether(listed, {"-l"});
  // Every load case but the empty archive reports a problem line.
  RunTogether(tested, {"-t"}, 2);
}

TEST_F(CatalogueTest, ListingShowsTheFieldsAsRecordedAndReadsNoPayload) {
  TTestEntry farAway = Stored(u"far\\away.bin", "");
  farAway.offset = 0x7FFFFFF0;  // past the end of the file: never read
  farAway.packedSize = 100;
  farAway.size = -7;
  farAway.time = 0;
  TTestEntry coded = Stored(u"coded", "xy");
  coded.compression = INT_MIN;
  coded.time = UINT64_MAX;
  TTestEntry negative = Zlib(u"neg.z", "");
  negative.size = INT_MIN;  // would end the run if it were extracted
  negative.packedSize = -1;
  TTestEntry control = Stored(u"bell\u0007\u009b", "abc");
  control.compression = 7;
  RunRows({
      {.id = "fields",
       .archive = BuildArchive({.entries = {Stored(u"a.txt", "hello"), Zlib(u"d/b.z", "zz"),
                                            farAway, coded, negative, control}}),
       .report = kListHeading +
                 "  5           5           stored           2020-06-15 16:34:56  a.txt\n"
                 "  2           10          zlib             2020-06-15 16:34:56  d/b.z\n"
                 "  -7          100         stored           1601-01-01 00:00:00  far\\away.bin\n"
                 "  2           2           code -2147483648 60056-05-28 05:36:10 coded\n"
                 "  -2147483648 -1          zlib             2020-06-15 16:34:56  neg.z\n"
                 "  3           3           code 7           2020-06-15 16:34:56  bell??\n"
                 "  entries: 6, total size: -2147483643\n",
       .option = {"-l"}},
  });
}

TEST_F(CatalogueTest, TestingInMemoryReportsAsExtractionAndWritesNothing) {
  std::string refused = "    file creation error\n";
  TTestEntry unsupported = Stored(u"one.bin", "x");
  unsupported.compression = 1;
  TTestEntry pastTheEnd = Stored(u"cut.bin", "");
  pastTheEnd.offset = 5000;
  pastTheEnd.packedSize = 4;
  TTestEntry negative = Stored(u"neg.bin", "");
  negative.packedSize = -1;
  RunRows({
      DecodingRow(true),
      {.id = "clean",
       .archive = BuildArchive({.entries = {Stored(u"a.txt", "hello"), Zlib(u"d\\b.z", "zz"),
                                            Stored(u"..\\work\\c", "in")}}),
       .report = "  a.txt\n  d\\b.z\n  ..\\work\\c\n",
       .option = {"-t"}},
      {.id = "refused_names",
       .archive = Names({u"/abs.bin", u"C:x.bin", u"..\\x.bin", u"a/../..", u"", u"sub\\", u"ok\\x",
                         u"c\u0001"}),
       .report = "  /abs.bin\n" + refused + "  C:x.bin\n" + refused + "  ..\\x.bin\n" + refused +
                 "  a/../..\n" + refused + "  \n" + refused + "  sub\\\n" + refused +
                 "  ok\\x\n  c?\n" + refused,
       .status = 2,
       .option = {"-t"}},
      {.id = "unsupported_and_unreadable",
       .archive = BuildArchive(
           {.entries = {unsupported, Stored(u"ok", "x"), pastTheEnd, Stored(u"never", "x")}}),
       .report = "  one.bin\n    unsupported compression type 1\n  ok\n  cut.bin\n"
                 "    file read error\n",
       .status = 2,
       .option = {"-t"}},
      {.id = "negative_size_ends_the_run",
       .archive = BuildArchive({.entries = {negative}}),
       .report = "  neg.bin\n",
       .status = 1,
       .err = "unres: cannot size a buffer to a negative length\n",
       .option = {"-t"}},
      // The disk below the working directory is not consulted: what stands in an entry's way
      // there does not change the report.
      {.id = "what_the_disk_holds",
       .archive = Names({u"dir", u"f", u"f\\g.bin", u"keep.txt"}),
       .report = "  dir\n  f\n  f\\g.bin\n  keep.txt\n",
       .files = {"dir/", "keep.txt"},
       .contents = {{"keep.txt", "kept"}},
       .prepare =
           [](const fs::path& work) {
             fs::create_directory(work / "dir");
             WriteBytes(work / "keep.txt", "kept");
           },
       .option = {"-t"}},
  });
}

}  // namespace
}  // namespace unres::test
