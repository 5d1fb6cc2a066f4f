// The whole job: every entry reported, written out stored or inflated, and timed; every entry
// failure with its line and its scope.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;

// Builds small archives entry by entry, often with one field deliberately bent, runs unres on them
// in the scratch working directory, and compares the report and the files left on disk. Most tests
// go through Expect, which also demands exit status 0 and an empty standard error, so an entry
// that fails with its own report line still counts as a normal run; tests that need another
// outcome call Run and check the result themselves. An archive must be written before the run, and
// paths in masks are relative to "work", hence "../a.res" for one kept outside it. Pattern
// supplies reproducible payloads, and a shorter pattern is always a prefix of a longer one.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // The i / 7 term stretches the repeat from 256 bytes to 1792, which does not divide 4096. Data
  // read one page off therefore differs in every byte: the i * 31 part is unchanged there, while i
  // / 7 moves on by 585 or 586, that is by 73 or 74 modulo 256.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
  return data;
}

TEST_F(E2ETest, WalkThrough) {
  TTestArchive music;
  music.entries = {Stored(u"snd\\a.wav", "RIFF stored", kY2KTicks),
                   Zlib(u"snd\\b.wav", Pattern(100000), kY2KTicks)};
  Archive("work/data/music.res", music);
  // The mask names a subdirectory, and the report repeats that path, but the entries land in the
  // working directory itself, not beside the archive.
  Expect("data/m*.res", "data/music.res\n  snd\\a.wav\n  snd\\b.wav\n");
  EXPECT_EQ(Files(), (TFiles{"data/", "data/music.res", "snd/", "snd/a.wav", "snd/b.wav"}));
  // Times first: reading the files may move their access times.
  for (const char* file : {"snd/a.wav", "snd/b.wav"}) {
    struct stat info = Stat(file);
    EXPECT_EQ(info.st_mtim.tv_sec, kY2KUnix) << file;
    // Archive times count in units of 100 ns, so the fraction 0.1234567 s must survive as
    // 123456700 ns; a file timed in whole seconds or microseconds fails here.
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456700) << file;
    EXPECT_EQ(info.st_atim.tv_sec, kY2KUnix) << file;
    EXPECT_EQ(info.st_atim.tv_nsec, 123456700) << file;
  }
  EXPECT_EQ(Content("snd/a.wav"), "RIFF stored");
  EXPECT_EQ(Content("snd/b.wav"), Pattern(100000));
}

TEST_F(E2ETest, TimesFollowTheCurrentLocalOffset) {
  TTestArchive archive;
  archive.entries = {Stored(u"t.bin", "x", kY2KTicks)};
  Archive("a.res", archive);
  TRunOptions east;
  // Run puts TZ=UTC0 in front of this list, so this later setting is the one meant to count. In
  // POSIX notation XYZ-5 lies five hours east of UTC.
  east.environment = {"TZ=XYZ-5"};
  TRunResult result = Run({"../a.res"}, east);
  EXPECT_EQ(result.out, "../a.res\n  t.bin\n");
  // The entry's ticks are taken as local wall-clock time. Midnight five hours east is 19:00 UTC of
  // the day before, so the Unix time is 18000 seconds smaller than under UTC.
  EXPECT_EQ(Stat("t.bin").st_mtim.tv_sec, kY2KUnix - 5 * 3600);
}

TEST_F(E2ETest, TimesBefore1970AndAfter2038AreKept) {
  struct TCase {
    const char16_t* name;
    const char* file;
    std::uint64_t ticks;
    std::int64_t unixSeconds;
  };
  // Ticks start in 1601, 11644473600 seconds before the Unix epoch. For the first row
  // 113288544000000000 / 10000000 = 11328854400, and subtracting 11644473600 gives -315619200. The
  // second row comes out at 2147483648, one more than a signed 32-bit time can hold.
  const TCase cases[] = {
      {u"1960.bin", "1960.bin", 113288544000000000, -315619200},  // 1960-01-01 00:00:00
      {u"2039.bin", "2039.bin", 137919572480000000, 2147483648},  // past a signed 32-bit time
      {u"2100.bin", "2100.bin", 157520159990000000, 4107542399},  // 2100-02-28 23:59:59
  };
  TTestArchive archive;
  for (const TCase& row : cases) archive.entries.push_back(Stored(row.name, "x", row.ticks));
  Archive("a.res", archive);
  TRunOptions utc;
  utc.environment = {"TZ=UTC0"};
  TRunResult result = Run({"../a.res"}, utc);
  EXPECT_EQ(result.out, "../a.res\n  1960.bin\n  2039.bin\n  2100.bin\n");
  for (const TCase& row : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(Stat(row.file).st_mtim.tv_sec), row.unixSeconds)
        << row.file;
  }
}

TEST_F(E2ETest, SeveralArchivesExtractIntoTheWorkingDirectory) {
  TTestArchive first;
  first.entries = {Stored(u"one\\x.txt", "first"), Zlib(u"shared.txt", "from first")};
  TTestArchive second;
  // A forward slash in a name separates directories as a backslash does, yet the report prints the
  // name as it was stored. Both archives hold shared.txt, so the one processed later, p2.res,
  // decides its content.
  second.entries = {Zlib(u"two/y.txt", "second"), Stored(u"shared.txt", "from second")};
  Archive("elsewhere/p1.res", first);
  Archive("elsewhere/p2.res", second);
  std::string report =
      "../elsewhere/p1.res\n  one\\x.txt\n  shared.txt\n"
      "../elsewhere/p2.res\n  two/y.txt\n  shared.txt\n";
  Expect("../elsewhere/p*.res", report);
  TFiles files{"one/", "one/x.txt", "shared.txt", "two/", "two/y.txt"};
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(ListTree(scratch_ / "elsewhere"), (TFiles{"p1.res", "p2.res"}));
  EXPECT_EQ(Content("shared.txt"), "from second");

  // A second run replaces every file and finds the directories in place.
  WriteBytes(work_ / "one/x.txt", "changed and longer than before");
  Expect("../elsewhere/p*.res", report);
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Content("one/x.txt"), "first");
}

TEST_F(E2ETest, EntryFailuresAndTheirScope) {
  // Decoding failures and unsupported codes, which also end only their entry, have tables of their
  // own in the catalogue.
  TTestArchive archive;
  TTestEntry sizeIgnored = Stored(u"stored.bin", "stored bytes");
  // The payload is 12 bytes and the declared size 1. A stored entry is written by its packed size,
  // so all 12 bytes must come out.
  sizeIgnored.size = 1;
  TTestEntry pastEnd = Stored(u"past.bin", "y");
  // The range runs far past the archive's end. Such a read error ends the whole archive, which is
  // why never.bin is missing from the expected report, while the creation errors before it cost
  // only their own entry.
  pastEnd.packedSize = 1000000;
  archive.entries = {Stored(u"empty.bin", ""),
                     Stored(u"..\\outside.bin", "x"),
                     Stored(u"", "x"),
                     Stored(u"C:\\x.bin", "x"),
                     sizeIgnored,
                     Zlib(u"empty.z", ""),
                     pastEnd,
                     Stored(u"never.bin", "never listed")};
  Archive("work/a.res", archive);
  Expect("a.res",
         "a.res\n"
         "  empty.bin\n"
         "  ..\\outside.bin\n    file creation error\n"
         "  \n    file creation error\n"
         "  C:\\x.bin\n    file creation error\n"
         "  stored.bin\n"
         "  empty.z\n"
         "  past.bin\n    file read error\n");
  // A refused or unreadable entry leaves no file behind, not even an empty one: past.bin is
  // reported but absent here.
  EXPECT_EQ(Files(), (TFiles{"a.res", "empty.bin", "empty.z", "stored.bin"}));
  EXPECT_EQ(Content("empty.bin"), "");
  EXPECT_EQ(Content("stored.bin"), "stored bytes");
  // The scratch tree holds the "work/" line plus the files inside it, here 4 + 1 = 5. One line
  // more would mean that ..\outside.bin had escaped.
  EXPECT_EQ(ListTree(scratch_.Path()).size(), Files().size() + 1);
}

// Large stored entries are written from the archive's own pages, wherever in a page they start:
// the bytes are the entry's, and a range that ends past the archive's end is a read error though
// the last page of a file reads as zeros past its end.
TEST_F(E2ETest, LargeStoredEntriesAreTheirBytesOrAReadError) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct TCase {
    const char* what;
    std::size_t short_;  // bytes of the last entry missing at the archive's end
    const char* report;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {"whole", 0, "a.res\n  a.bin\n  b.bin\n  c.bin\n"},
           {"one byte short", 1, "a.res\n  a.bin\n  b.bin\n  c.bin\n    file read error\n"},
           {"a page short", 4096, "a.res\n  a.bin\n  b.bin\n  c.bin\n    file read error\n"}}) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory; otherwise c.bin from the "whole" case would still
    // be there when the short cases check that it was not made.
    fs::remove_all(work_);
    fs::create_directory(work_);
    // Payloads after the directory, at offsets that fall inside pages; the last one ends the file.
    TTestArchive archive{.directoryFirst = true};
    archive.entries = {Stored(u"a.bin", Pattern(kMiB + 5)), Stored(u"b.bin", Pattern(3 * kMiB)),
                       Stored(u"c.bin", Pattern(kMiB + 3))};
    // The payload is cut while the packed size set below keeps the full length. As the last
    // payload ends the file, the missing bytes lie past the archive's end and not in another
    // entry.
    archive.entries[2].payload = Pattern(kMiB + 3 - c.short_);
    archive.entries[2].packedSize = static_cast<std::int32_t>(kMiB + 3);
    Archive("work/a.res", archive);
    Expect("a.res", c.report);
    EXPECT_EQ(Content("a.bin"), Pattern(kMiB + 5));
    EXPECT_EQ(Content("b.bin"), Pattern(3 * kMiB));
    if (c.short_ == 0) {
      EXPECT_EQ(Content("c.bin"), Pattern(kMiB + 3));
    } else {
      // The short entry leaves no partial c.bin, though the two entries before it were extracted
      // in full.
      EXPECT_EQ(Files(), (TFiles{"a.bin", "a.res", "b.bin"}));
    }
  }
}

// A name cannot forge a report line or reach the terminal: each control character shows as '?',
// and the name is refused as a file name.
TEST_F(E2ETest, ControlCharactersInNames) {
  // The line feed and four spaces copy the layout of an error line under an entry, so printing
  // this name raw would fake a failure report.
  Archive("a.res", {.entries = {Stored(u"evil\n    decompression error", "forged"),
                                Zlib(u"\x1b[31mred\x1b[0m", "escape"), Stored(u"del\x7f", "del"),
                                Zlib(u"csi\x9b"
                                     u"2J",
                                     "c1"),
                                Stored(u"next.bin", "next")}});
  Expect("../a.res",
         "../a.res\n"
         "  evil?    decompression error\n    file creation error\n"
         "  ?[31mred?[0m\n    file creation error\n"
         "  del?\n    file creation error\n"
         "  csi?2J\n    file creation error\n"
         "  next.bin\n");
  EXPECT_EQ(Files(), TFiles{"next.bin"});
  EXPECT_EQ(Content("next.bin"), "next");
}

TEST_F(E2ETest, ReadErrorsFromTheOffset) {
  TTestArchive archive;
  TTestEntry negative = Stored(u"neg.bin", "x");
  negative.offset = -1;
  TTestEntry overflow = Stored(u"wrap.bin", "x");
  // The end is 0x7FFFFFF0 + 0x40 = 0x80000030, which wraps to -2147483600 in signed 32 bits. A
  // bounds check made in that width would find the end below the archive's size and accept the
  // range.
  overflow.offset = 0x7FFFFFF0;
  overflow.packedSize = 0x40;
  archive.entries = {Stored(u"first.bin", "1"), negative, Stored(u"later.bin", "2")};
  Archive("work/a.res", archive);
  archive.entries = {overflow, Stored(u"later.bin", "2")};
  Archive("work/b.res", archive);
  // Both read errors stop their own archive, so later.bin appears under neither, but a.res failing
  // does not keep b.res from being processed.
  Expect("*.res",
         "a.res\n  first.bin\n  neg.bin\n    file read error\nb.res\n  wrap.bin\n"
         "    file read error\n");
  EXPECT_EQ(Files(), (TFiles{"a.res", "b.res", "first.bin"}));
}

TEST_F(E2ETest, NegativeSizesAreLastResortFailures) {
  TTestArchive packed;
  TTestEntry negativePacked = Stored(u"p.bin", "x");
  negativePacked.packedSize = -1;
  packed.entries = {Stored(u"first.bin", "1"), negativePacked};
  Archive("work/a.res", packed);
  TTestArchive zlib;
  TTestEntry negativeSize = Zlib(u"z.bin", "x");
  negativeSize.size = -5;
  zlib.entries = {negativeSize};
  Archive("work/b.res", zlib);
  TRunResult result = Run({"a.res"});
  // The name is reported before the size is used, so p.bin has its line although the run then
  // stops. Unlike an entry failure, this goes to standard error and gives status 1.
  EXPECT_EQ(result.out, "a.res\n  first.bin\n  p.bin\n");
  EXPECT_EQ(result.err, "unres: cannot size a buffer to a negative length\n");
  EXPECT_EQ(result.status, 1);
  result = Run({"b.res"});
  EXPECT_EQ(result.out, "b.res\n  z.bin\n");
  EXPECT_EQ(result.status, 1);
  // A negative Size on a stored entry is never consulted.
  zlib.entries[0].compression = 0;
  // The entry still carries size -5 from above. The payload has to be replaced along with the
  // compression code, since a stored entry's bytes are written as they are.
  zlib.entries[0].payload = "x";
  Archive("work/b.res", zlib);
  Expect("b.res", "b.res\n  z.bin\n");
}

TEST_F(E2ETest, OutOfMemoryEndsTheArchive) {
  if (kSanitized) GTEST_SKIP() << "sanitizers cannot run under a low address-space limit";
  TTestArchive packed;
  TTestEntry hugePacked = Stored(u"huge.bin", "");
  // The range also runs past the archive's end, but the expected line is the memory failure, so
  // that must be reported in preference to a read error. The size is the largest signed 32-bit
  // value, 2147483647, about four times the 512 MiB limit set below.
  hugePacked.packedSize = 0x7FFFFFFF;
  packed.entries = {Stored(u"first.bin", "1"), hugePacked, Stored(u"never.bin", "2")};
  Archive("work/a.res", packed);
  TTestArchive unpacked;
  TTestEntry hugeSize = Zlib(u"bomb.bin", "x");
  hugeSize.size = 0x7FFFFFFF;
  unpacked.entries = {hugeSize, Stored(u"never2.bin", "2")};
  Archive("work/b.res", unpacked);
  // A 32-bit Windows program cannot hold 2 GiB anyway; Wine itself needs more than the limit.
  TRunOptions limited;
  if (!WindowsTarget()) limited.addressSpaceLimit = 512ULL << 20;
  // Running out of memory ends the archive at that entry, yet the run goes on to b.res and still
  // finishes with status 0.
  Expect("*.res",
         "a.res\n  first.bin\n  huge.bin\n    not enough memory to allocate 2147483647 bytes\n"
         "b.res\n  bomb.bin\n    not enough memory to allocate 2147483647 bytes\n",
         limited);
  EXPECT_EQ(Files(), (TFiles{"a.res", "b.res", "first.bin"}));
}

TEST_F(E2ETest, WriteErrorStillClosesAndTimesTheFile) {
  if (WindowsTarget()) GTEST_SKIP() << "a file size limit would bind the Wine server as well";
  TTestArchive archive;
  archive.entries = {Zlib(u"big.bin", Pattern(200000), kY2KTicks), Stored(u"small.bin", "fits")};
  Archive("a.res", archive);
  TRunOptions limited;
  limited.fileSizeLimit = 65536;
  Expect("../a.res", "../a.res\n  big.bin\n    file write error\n  small.bin\n", limited);
  // The bytes written before the limit stay in place: the file holds the first 65536 of the
  // 200000, and the checks after this show that it was still timed and that the next entry was
  // extracted.
  EXPECT_EQ(Content("big.bin"), Pattern(65536));
  EXPECT_EQ(Stat("big.bin").st_mtim.tv_sec, kY2KUnix);
  EXPECT_EQ(Content("small.bin"), "fits");
}

TEST_F(E2ETest, ReadOnlyFileIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  TTestArchive archive;
  archive.entries = {Stored(u"ro.bin", "new"), Stored(u"rw.bin", "new")};
  Archive("work/a.res", archive);
  WriteBytes(work_ / "ro.bin", "old");
  fs::permissions(scratch_.Path(), fs::perms::all);
  // With the directory writable by everyone, deleting ro.bin and creating it anew would succeed
  // even for this user. The old content can survive only if the existing file is opened as it is
  // and its read-only mode is respected.
  fs::permissions(work_, fs::perms::all);
  fs::permissions(work_ / "ro.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TRunOptions nobody;
  // Root ignores file modes, so the run has to take place as an unprivileged user for the
  // read-only bit to mean anything.
  nobody.userId = 65534;
  Expect("a.res", "a.res\n  ro.bin\n    file creation error\n  rw.bin\n", nobody);
  EXPECT_EQ(Content("ro.bin"), "old");
  EXPECT_EQ(Content("rw.bin"), "new");
}

TEST_F(E2ETest, TheArchiveItselfIsNeverOverwritten) {
  TTestArchive archive;
  // The first entry bears the name of the archive being read. Writing it would destroy the input
  // while after.bin is still to be extracted from it.
  archive.entries = {Stored(u"self.res", "clobbered"), Stored(u"after.bin", "ok")};
  Archive("work/self.res", archive);
  std::string before = ReadBytes(work_ / "self.res");
  Expect("self.res", "self.res\n  self.res\n    file creation error\n  after.bin\n");
  EXPECT_EQ(ReadBytes(work_ / "self.res"), before);
  EXPECT_EQ(Content("after.bin"), "ok");
}

// Links below the working directory as the host makes them (under Wine, Unix symbolic links stand
// in for Windows' reparse points: a link to a directory shows as one, a link to a file does not):
// an output path never passes through one, and nothing outside is touched, not even truncated.
TEST_F(E2ETest, OutputPathsNeverPassThroughLinks) {
  fs::create_directories(scratch_ / "outside/dir");
  WriteBytes(scratch_ / "outside/target.txt", "untouched");
  fs::create_directory(work_ / "d");
  // Targets are resolved from the link's own directory: "../outside" starts at "work", and ".." in
  // "d" leads back to "work". Some links stay inside the working directory, so refusing only the
  // paths that leave it would not be enough.
  const std::pair<const char*, const char*> links[] = {
      {"l.txt", "t.txt"},
      {"fl", "../outside/target.txt"},
      {"dl", "../outside/dir"},
      {"ll", "fl"},
      {"dll", "dl"},
      {"nothing.txt", "../outside/new.txt"},
      {"nodir", "../outside/newdir"},
      {"self", "."},
      {"d/up", ".."},
      {"alias", "made"},  // dangles until an entry makes "made"
  };
  for (const auto& [link, target] : links) fs::create_symlink(target, work_ / link);
  // Entries big enough that workers overlap: the link's entry comes after its target's.
  std::string big(8 << 20, 'a');
  // The flag says whether the entry must be written. Refused entries carry 'e' bytes and written
  // ones 'a', so if self\x.bin went through its link, x.bin would hold the wrong letter. Likewise
  // alias\y.bin would hit made/y.bin, as its link resolves once "made" exists.
  const std::pair<const char*, bool> entries[] = {
      {"t.txt", true},       {"l.txt", false},          {"fl", false},
      {"dl\\x.bin", false},  {"dl\\new\\x.bin", false}, {"ll", false},
      {"dll\\x.bin", false}, {"nothing.txt", false},    {"nodir\\x.bin", false},
      {"x.bin", true},       {"self\\x.bin", false},    {"d\\up\\x.bin", false},
      {"made\\y.bin", true}, {"alias\\y.bin", false},
  };
  TTestArchive archive;
  std::string report = "../a.res\n";
  for (const auto& [name, written] : entries) {
    archive.entries.push_back(Zlib(Utf16(name), written ? big : std::string(4 << 20, 'e')));
    report += std::string("  ") + name + "\n" + (written ? "" : "    file creation error\n");
  }
  Archive("a.res", archive);
  Expect("../a.res", report);
  EXPECT_TRUE(ReadBytes(scratch_ / "outside/target.txt") == "untouched") << "written through";
  EXPECT_EQ(ListTree(scratch_ / "outside"), (TFiles{"dir/", "target.txt"}));
  for (const char* file : {"t.txt", "x.bin", "made/y.bin"}) {
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing 8 MiB of data.
    EXPECT_TRUE(Content(file) == big) << file << " holds a later entry's bytes";
  }
  for (const auto& [link, target] : links) {
    EXPECT_EQ(fs::read_symlink(work_ / link), target) << link << " is still the link it was";
  }
}

TEST_F(E2ETest, NamesOutsideTheNarrowEncoding) {
  if (WindowsTarget()) GTEST_SKIP() << "UTF-8 names; the ANSI code page: windows_e2e_test";
  TTestArchive archive;
  archive.entries = {Stored(Utf16("caf\xC3\xA9\\\xD0\x96.txt"), "utf8"),
                     Stored(std::u16string(u"lone\xD800.txt"), "lone")};
  Archive("a.res", archive);
  Expect("../a.res", "../a.res\n  caf\xC3\xA9\\\xD0\x96.txt\n  lone?.txt\n");
  EXPECT_EQ(Content("caf\xC3\xA9/\xD0\x96.txt"), "utf8");
  EXPECT_EQ(Content("lone?.txt"), "lone");
}

TEST_F(E2ETest, RealTreeRoundTrip) {
  // Every regular file under the system's C headers, packed stored and compressed alternately.
  TTestArchive archive;
  std::vector<std::pair<std::string, std::string>> sources;
  std::set<std::string> folded;  // names as a case-insensitive file system sees them
  fs::path root = "/usr/include";
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows symbolic links, so links need their own test to be left out.
    if (!item.is_regular_file() || item.is_symlink()) continue;
    std::string relative = item.path().lexically_relative(root).generic_string();
    if (WindowsTarget()) {
      // Headers that differ in case alone (xt_mark.h, xt_MARK.h) are one file on Windows.
      std::string key = relative;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!folded.insert(key).second) continue;
    }
    std::string name = relative;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    std::string content = ReadBytes(item.path());
    TTestEntry entry =
        sources.size() % 2 ? Zlib(Utf16(name), content) : Stored(Utf16(name), content);
    archive.entries.push_back(std::move(entry));
    sources.emplace_back(relative, std::move(content));
    if (sources.size() == 4000) break;
  }
  // Guards against a pass that proves little because the machine has few headers installed.
  ASSERT_GT(sources.size(), 1000u);
  Archive("headers.res", archive);
  TRunResult result = Run({"../headers.res"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // One line names the archive and one names each entry, so 4000 sources give 4001 line feeds.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
            static_cast<long>(sources.size()) + 1);
  // Entry lines are indented by two spaces and problem lines by four, so a line feed followed by
  // four spaces reveals a problem.
  EXPECT_EQ(result.out.find("\n    "), std::string::npos) << "no entry reported a problem";
  for (const auto& [relative, content] : sources) {
    ASSERT_EQ(Content(relative), content) << relative;
  }
}

TEST_F(E2ETest, SampleArchive) {
  fs::path sample = fs::path(UNRES_SOURCE_DIR) / "examples" / "sample.res";
  fs::path report = fs::path(UNRES_SOURCE_DIR) / "examples" / "sample.report";
  // The copy lets the report name the archive without a path and keeps the extracted files out of
  // the source tree.
  fs::copy_file(sample, work_ / "sample.res");
  // The stored report is compared byte for byte with output whose line breaks were already turned
  // into LF, so sample.report must use LF on every target.
  Expect("sample.res", ReadBytes(report));
}

}  // namespace
}  // namespace unres::test
