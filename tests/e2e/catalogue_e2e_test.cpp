// The bad-input catalogue: hostile archives, each run through the binary in a working directory of
// its own, with the exact report, exit status and files expected afterwards, and a time bound the
// harness enforces. Rows that only a POSIX system can run (UTF-8 names, paths beyond the Windows
// limits, file names holding line feeds, a file appended to while it is open) are kept apart, in
// the tests named Posix*.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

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

namespace unres::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct TRow {
  std::string id;       // also the name of the row's directory
  std::string archive;  // written as <row>/a.res, outside the working directory <row>/work
  std::string report;   // the lines after "../a.res"
  TFiles files;         // everything in the working directory afterwards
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

std::string Header(std::int32_t count, std::int32_t dirOffset) {
  return ValidSignature() + LE32(static_cast<std::uint32_t>(count)) +
         LE32(static_cast<std::uint32_t>(dirOffset));
}

// One directory entry as the format stores it.
std::string DirEntry(std::u16string_view name, std::int32_t compression, std::int32_t offset,
                     std::int32_t size, std::int32_t packedSize) {
  std::string out;
  for (char16_t unit : name) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  out += std::string(2, '\0');
  out += LE32(static_cast<std::uint32_t>(kDefaultTime)) + LE32(kDefaultTime >> 32);
  for (std::int32_t field : {compression, offset, size, packedSize, 0}) {
    out += LE32(static_cast<std::uint32_t>(field));
  }
  return out;
}

TTestEntry Stored(std::u16string name, std::string content) {
  return TTestEntry{std::move(name), std::move(content), 0};
}
TTestEntry Zlib(std::u16string name, std::string content) {
  return TTestEntry{std::move(name), std::move(content), 2};
}
std::string Build(std::vector<TTestEntry> entries) {
  TTestArchive archive;
  archive.entries = std::move(entries);
  return BuildArchive(archive);
}

// The zlib stream of `size` zero bytes, made without holding them all.
std::string ZerosStream(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char block[1 << 16];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
      std::size_t take = std::min(left, zeros.size());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      stream.avail_in = static_cast<uInt>(take);
      left -= take;
      if (left == 0) flush = Z_FINISH;
    }
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    deflate(&stream, flush);
    out.append(block, sizeof block - stream.avail_out);
  } while (!(flush == Z_FINISH && stream.avail_out != 0));
  deflateEnd(&stream);
  return out;
}

// A zlib stream that needs a preset dictionary to be inflated.
std::string DictionaryStream(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
  const char dictionary[] = "a preset dictionary";
  deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary), sizeof dictionary - 1);
  std::string out(256 + data.size() * 2, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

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
      {"last_unit_not_zero", unterminated + LE32(0) + LE32(90), notValid, {}},
      {"signature_in_8_bits", narrow + LE32(0) + LE32(90), notValid, {}},
      {"signature_with_cr_lf", crlf + LE32(0) + LE32(90), notValid, {}},
      {"signature_lower_case", lowerCase + LE32(0) + LE32(90), notValid, {}},
      {"header_alone", Header(0, 90), "", {}},
      {"header_and_trailing_bytes", Header(0, 90) + "trailing", "", {}},
      {"empty_directory_offset_past_end", Header(0, 1000000000), "", {}},
      {"empty_directory_negative_offset", Header(0, -1), "  directory seek error\n", {}},
      {"negative_offset_before_negative_count",
       Header(-1, INT_MIN),
       "  directory seek error\n",
       {}},
      {"most_negative_count",
       Header(INT_MIN, 90),
       "",
       {},
       {},
       1,
       "unres: negative directory entry count\n"},
  });
}

TEST_F(CatalogueTest, DirectoryShapes) {
  std::string one = DirEntry(u"one.bin", 0, 0, 0, 0);
  std::string two = DirEntry(u"two.bin", 0, 0, 0, 0);
  std::string cut = "directory read error\n";
  // Names of odd and even lengths after a payload of odd length: the fixed parts lie at odd
  // positions and still decode from their exact bytes.
  std::string payload = "abc";
  std::string odd =
      DirEntry(u"odd", 0, 90, 3, 3) + DirEntry(u"even", 0, 91, 1, 2) + DirEntry(u"e", 0, 92, 0, 1);
  RunRows({
      {"offset_at_end_of_file", Header(1, 90), cut, {}},
      {"cut_in_a_name", Header(1, 90) + one.substr(0, 7), cut, {}},
      {"name_ends_at_end_of_file", Header(1, 90) + one.substr(0, 14), cut, {}},
      {"odd_byte_in_a_name", Header(1, 90) + one.substr(0, 5), cut, {}},
      {"cut_in_a_fixed_part", Header(1, 90) + one.substr(0, one.size() - 1), cut, {}},
      {"second_entry_missing", Header(2, 90) + one, cut, {}},
      {"second_entry_cut", Header(2, 90) + one + two.substr(0, 20), cut, {}},
      {"count_beyond_the_entries", Header(3, 90) + one + two, cut, {}},
      {"fixed_parts_at_odd_positions",
       Header(3, 93) + payload + odd,
       "  odd\n  even\n  e\n",
       {"e", "even", "odd"},
       {{"odd", "abc"}, {"even", "bc"}, {"e", "c"}}},
      {"entries_after_the_count_are_ignored",
       Header(1, 90) + one + two,
       "  one.bin\n",
       {"one.bin"}},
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
      {"decoding_failures",
       Build({zlib(u"raw.z", stream.substr(2, stream.size() - 6), size),
              zlib(u"adler.z", badAdler, size), zlib(u"window.z", bigWindow, size),
              zlib(u"one_more.z", stream, size + 1),
              zlib(u"truncated.z", stream.substr(0, 20), size), zlib(u"empty_payload.z", "", 0),
              zlib(u"dictionary.z", DictionaryStream(text), size),
              zlib(u"stored_block.z", ZlibCompress(text, 0), size + 1),
              Stored(u"after.bin", "still extracted")}),
       "  raw.z\n" + bad + "  adler.z\n" + bad + "  window.z\n" + bad + "  one_more.z\n" + bad +
           "  truncated.z\n" + bad + "  empty_payload.z\n" + bad + "  dictionary.z\n" + bad +
           "  stored_block.z\n" + bad + "  after.bin\n",
       {"after.bin"},
       {{"after.bin", "still extracted"}}},
      {"decoding_successes",
       Build({zlib(u"trailing.z", stream + "bytes after the stream", size),
              zlib(u"level0.z", ZlibCompress(text, 0), size),
              zlib(u"level9.z", ZlibCompress(text, 9), size)}),
       "  trailing.z\n  level0.z\n  level9.z\n",
       {"level0.z", "level9.z", "trailing.z"},
       {{"trailing.z", text}, {"level0.z", text}, {"level9.z", text}}},
      {"unsupported_codes",
       Build({maxCode, minCode, codeThree, Stored(u"ok.bin", "ok")}),
       "  max.bin\n    unsupported compression type 2147483647\n"
       "  min.bin\n    unsupported compression type -2147483648\n"
       "  three.bin\n    unsupported compression type 3\n  ok.bin\n",
       {"ok.bin"}},
      {"same_name_twice",
       Build({Stored(u"twice.bin", "first, longer content"), Zlib(u"twice.bin", "second")}),
       "  twice.bin\n  twice.bin\n",
       {"twice.bin"},
       {{"twice.bin", "second"}}},
  });
}

// ---- Hostile names ------------------------------------------------------------------------------

TEST_F(CatalogueTest, HostileNames) {
  std::string refused = "    file creation error\n";
  auto names = [](std::vector<std::u16string> list) {
    std::vector<TTestEntry> entries;
    entries.reserve(list.size());
    for (std::u16string& name : list) entries.push_back(Stored(std::move(name), "x"));
    return Build(std::move(entries));
  };
  auto sibling = [](const fs::path& work) {
    fs::create_directory(work.parent_path() / "work-x");
    fs::create_directory(work.parent_path() / "workx");
  };
  RunRows({
      {"absolute",
       names({u"/abs.bin", u"\\abs.bin", u"//server/share/x", u"\\\\server\\x"}),
       "  /abs.bin\n" + refused + "  \\abs.bin\n" + refused + "  //server/share/x\n" + refused +
           "  \\\\server\\x\n" + refused,
       {}},
      {"drive",
       names({u"C:\\x.bin", u"c:x.bin", u"D:/x.bin", u"z:"}),
       "  C:\\x.bin\n" + refused + "  c:x.bin\n" + refused + "  D:/x.bin\n" + refused + "  z:\n" +
           refused,
       {}},
      {"climbing",
       names({u"..\\x.bin", u"a\\..\\..\\x.bin", u"a/b/../../../x.bin", u"..", u"../.."}),
       "  ..\\x.bin\n" + refused + "  a\\..\\..\\x.bin\n" + refused + "  a/b/../../../x.bin\n" +
           refused + "  ..\n" + refused + "  ../..\n" + refused,
       {}},
      {"the_working_directory_itself",
       names({u".", u"a\\..", u"..\\work", u"./", u"..\\work\\."}),
       "  .\n" + refused + "  a\\..\n" + refused + "  ..\\work\n" + refused + "  ./\n" + refused +
           "  ..\\work\\.\n" + refused,
       {}},
      {"sibling_with_a_common_prefix",
       names({u"..\\work-x\\f.bin", u"../workx/f.bin"}),
       "  ..\\work-x\\f.bin\n" + refused + "  ../workx/f.bin\n" + refused,
       {},
       {},
       0,
       "",
       seconds(20),
       sibling},
      {"climbing_back_inside",
       names({u"..\\work\\in.bin", u"a\\..\\b.bin", u"p/./q\\..\\r.bin"}),
       "  ..\\work\\in.bin\n  a\\..\\b.bin\n  p/./q\\..\\r.bin\n",
       {"b.bin", "in.bin", "p/", "p/r.bin"}},
      {"empty_and_separator_only",
       names({u"", u"\\", u"/", u"\\\\"}),
       "  \n" + refused + "  \\\n" + refused + "  /\n" + refused + "  \\\\\n" + refused,
       {}},
      {"trailing_separator", names({u"sub\\"}), "  sub\\\n" + refused, {"sub/"}},
      {"name_of_an_existing_directory",
       names({u"dir", u"dir\\"}),
       "  dir\n" + refused + "  dir\\\n" + refused,
       {"dir/", "dir/keep"},
       {},
       0,
       "",
       seconds(20),
       [](const fs::path& work) {
         fs::create_directory(work / "dir");
         WriteBytes(work / "dir/keep", "kept");
       }},
      {"file_where_a_directory_is_needed",
       names({u"f", u"f\\g.bin", u"f/g/h.bin"}),
       "  f\n  f\\g.bin\n" + refused + "  f/g/h.bin\n" + refused,
       {"f"}},
      {"directory_where_a_file_is_needed",
       names({u"d\\x.bin", u"d"}),
       "  d\\x.bin\n  d\n" + refused,
       {"d/", "d/x.bin"}},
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
  std::string reversed = Header(2, 90 + static_cast<std::int32_t>(later.size() + earlier.size())) +
                         later + earlier +
                         DirEntry(u"first.bin", 0, 90 + static_cast<std::int32_t>(later.size()),
                                  static_cast<std::int32_t>(earlier.size()),
                                  static_cast<std::int32_t>(earlier.size())) +
                         DirEntry(u"second.bin", 0, 90, 0, static_cast<std::int32_t>(later.size()));

  // A payload that is the header itself, and one that is the directory itself.
  std::string inHeader = Header(1, 90) + DirEntry(u"header.bin", 0, 0, 0, 90);
  std::u16string name = u"directory.bin";
  auto directorySize = static_cast<std::int32_t>(2 * (name.size() + 1) + 28);
  std::string inDirectory = Header(1, 90) + DirEntry(name, 0, 90, 0, directorySize);

  // A zlib payload made of the header's bytes cannot be a stream.
  std::string zlibInHeader = Header(1, 90) + DirEntry(u"h.z", 2, 0, 10, 90);

  RunRows({
      {"overlapping",
       Build({whole, inner, prefix}),
       "  whole.bin\n  inner.bin\n  prefix.bin\n",
       {"inner.bin", "prefix.bin", "whole.bin"},
       {{"whole.bin", "0123456789"}, {"inner.bin", "3456"}, {"prefix.bin", "01"}}},
      {"out_of_order",
       reversed,
       "  first.bin\n  second.bin\n",
       {"first.bin", "second.bin"},
       {{"first.bin", earlier}, {"second.bin", later}}},
      {"payload_is_the_header",
       inHeader,
       "  header.bin\n",
       {"header.bin"},
       {{"header.bin", inHeader.substr(0, 90)}}},
      {"payload_is_the_directory",
       inDirectory,
       "  directory.bin\n",
       {"directory.bin"},
       {{"directory.bin", inDirectory.substr(90)}}},
      {"zlib_payload_in_the_header", zlibInHeader, "  h.z\n    decompression error\n", {}},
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
  bomb.payload = ZerosStream(256u << 20);  // 256 MiB of zeros from a quarter of a megabyte
  bomb.size = 4096;
  TTestEntry exactBomb = Zlib(u"exact_bomb.z", "");
  exactBomb.payload = ZerosStream(64u << 20);
  exactBomb.size = 64 << 20;
  RunRows({
      // A 32-bit Windows process cannot obtain the 2 GiB these declare, which ends the archive.
      {"offset_plus_size_past_2_gib",
       Build({wraps, Stored(u"never.bin", "x")}),
       WindowsTarget() ? "  wraps.bin\n    not enough memory to allocate 2147483632 bytes\n"
                       : "  wraps.bin\n    file read error\n",
       {},
       {},
       0,
       "",
       seconds(30)},
      {"zlib_declares_2_gib",
       Build({twoGiB, Stored(u"after.bin", "x")}),
       WindowsTarget() ? "  two_gib.z\n    not enough memory to allocate 2147483647 bytes\n"
                       : "  two_gib.z\n    decompression error\n  after.bin\n",
       WindowsTarget() ? TFiles{} : TFiles{"after.bin"},
       {},
       0,
       "",
       seconds(30)},
      {"bomb_inflates_past_its_size",
       Build({bomb, Stored(u"after.bin", "x")}),
       "  bomb.z\n    decompression error\n  after.bin\n",
       {"after.bin"},
       {},
       0,
       "",
       seconds(30)},
      {"bomb_of_exactly_its_size",
       Build({exactBomb}),
       "  exact_bomb.z\n",
       {"exact_bomb.z"},
       {},
       0,
       "",
       seconds(60)},
  });
}

TEST_F(CatalogueTest, TenMillionEntries) {
  // The whole directory is loaded before extraction starts: 10 million entries (300 MB), of which
  // the first cannot be read, so that the run ends right after loading them.
  constexpr std::int32_t kCount = 10000000;
  std::string archive = Header(kCount, 90) + DirEntry(u"first.bin", 0, -1, 0, 1);
  std::string rest = DirEntry(u"", 0, 0, 0, 0);
  archive.reserve(archive.size() + rest.size() * kCount);
  for (std::int32_t i = 1; i < kCount; ++i) archive += rest;
  RunRow({"ten_million_entries",
          std::move(archive),
          "  first.bin\n    file read error\n",
          {},
          {},
          0,
          "",
          seconds(180)});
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
      {"lone_surrogates",
       Build({Stored(lone, "1"), Stored(low, "2"), Stored(reversed, "3"), Stored(pair, "4")}),
       "  hi?\n  ?lo\n  r??\n  p\xF0\x9F\x98\x80\n",
       {"?lo", "hi?", "p\xF0\x9F\x98\x80", "r??"},
       {{"hi?", "1"}, {"?lo", "2"}, {"r??", "3"}, {"p\xF0\x9F\x98\x80", "4"}}},
      {"component_of_60000_units",
       Build({Stored(longComponent, "x"), Stored(u"after", "y")}),
       "  " + std::string(60000, 'n') + "\n" + refused + "  after\n",
       {"after"}},
      {"many_components",
       Build({Stored(Utf16(many), "deep")}),
       "  " + many + "\n",
       manyFiles,
       {{local(many), "deep"}}},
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
  WriteBytes(dir / "a.res", Build({Stored(Utf16(name), "deep"), Stored(u"after", "x")}));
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
  RunRow({"directory_is_the_header",
          archive,
          "  " + name + "\n",
          {name},
          {{name, archive.substr(0, 8)}}});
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
  std::string archive = Build(entries);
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
