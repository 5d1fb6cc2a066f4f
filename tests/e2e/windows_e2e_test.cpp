// The Windows build as a user runs it, under Wine: CR LF lines, masks with '\' and drive prefixes,
// case-insensitive names, the ANSI code page, times, names that Windows treats specially, working
// directories and matches whose names the code page lacks, and matches that are no disk file.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;

// The tests of the Windows build alone; elsewhere they are skipped.
class WindowsE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (!WindowsTarget()) GTEST_SKIP() << "for the Windows build (UNRES_TEST_TARGET=windows)";
  }
};

TEST_F(WindowsE2ETest, LinesEndInCrLfOnBothStreams) {
  TRunResult result = RunUnres({}, work_);
  EXPECT_EQ(result.out, "Incorrect number of parameters.\r\n");
  EXPECT_EQ(result.status, 0);
  Archive("work/a.res", {.entries = {Stored(u"x.bin", "x")}});
  result = RunUnres({"a.res"}, work_);
  EXPECT_EQ(result.out, "a.res\r\n  x.bin\r\n");
  EXPECT_EQ(result.err, "");
  Bytes("work/b.res", Header(-1, 90));
  result = RunUnres({"b.res"}, work_);
  EXPECT_EQ(result.out, "b.res\r\n");
  EXPECT_EQ(result.err, "unres: negative directory entry count\r\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(WindowsE2ETest, TheMaskReachesTheProgramUnexpanded) {
  // Were the runtime to expand wildcards, these would be several arguments.
  Archive("work/a.res", TTestArchive());
  Archive("work/b.res", TTestArchive());
  Expect("*.res", "a.res\nb.res\n");
  Expect("?.res", "a.res\nb.res\n");
  Expect("*", "a.res\nb.res\n");
}

TEST_F(WindowsE2ETest, MatchingIgnoresCase) {
  Archive("work/B.RES", {.entries = {Stored(u"from-b.txt", "b")}});
  Archive("work/data/Music.Res", {.entries = {Stored(u"snd\\a.wav", "a")}});
  Expect("*.res", "B.RES\n  from-b.txt\n");
  Expect("b.res", "B.RES\n  from-b.txt\n");  // the name as the search gives it
  Expect("DATA\\m*.RES", "DATA\\Music.Res\n  snd\\a.wav\n");
  EXPECT_EQ(Files(),
            (TFiles{"B.RES", "data/", "data/Music.Res", "from-b.txt", "snd/", "snd/a.wav"}));
}

TEST_F(WindowsE2ETest, MaskPrefixesEndAtBackslashSlashOrColon) {
  Archive("work/data/music.res", {.entries = {Stored(u"snd\\a.wav", "a")}});
  Archive("elsewhere/p1.res", {.entries = {Stored(u"p.txt", "p")}});
  Expect("data\\m*.res", "data\\music.res\n  snd\\a.wav\n");
  Expect("data/m*.res", "data/music.res\n  snd\\a.wav\n");
  Expect("..\\elsewhere/p*.res", "..\\elsewhere/p1.res\n  p.txt\n");
  Expect("../elsewhere\\p*.res", "../elsewhere\\p1.res\n  p.txt\n");
  // Wine puts the host's root on drive Z:, which holds the working directory; "Z:" alone names
  // that drive's current directory.
  Expect("Z:data\\m*.res", "Z:data\\music.res\n  snd\\a.wav\n");
  Expect("Z:data/m*.res", "Z:data/music.res\n  snd\\a.wav\n");
  Expect("Z:*.txt", "Z:p.txt\n  not a valid RES file\n");
  Expect("Q:*.res", "No matches for \"Q:*.res\"\n");
  // Entries land in the working directory, whatever directory the mask names.
  EXPECT_EQ(Files(), (TFiles{"data/", "data/music.res", "p.txt", "snd/", "snd/a.wav"}));
}

TEST_F(WindowsE2ETest, NamesDifferingInCaseAreOneName) {
  Archive("a.res", {.entries = {Stored(u"Dir\\one.txt", "1"), Stored(u"DIR\\two.txt", "2"),
                                Stored(u"X.TXT", "first"), Stored(u"x.txt", "second")}});
  Expect("../a.res", "../a.res\n  Dir\\one.txt\n  DIR\\two.txt\n  X.TXT\n  x.txt\n");
  EXPECT_EQ(Files(), (TFiles{"Dir/", "Dir/one.txt", "Dir/two.txt", "X.TXT"}));
  EXPECT_EQ(Content("X.TXT"), "second");
}

TEST_F(WindowsE2ETest, NamesInTheAnsiCodePage) {
  Archive(
      "work/\xC3\xA9t\xC3\xA9.res",
      {.entries = {Stored(u"caf\u00E9\\cr\u00E8me.txt", "1252"), Stored(u"\u0416.txt", "cyrillic"),
                   Stored(u"a\uFF0Fb.txt", "full-width solidus"),
                   Stored(u"a\uFF3Cb.txt", "full-width reverse solidus"),
                   Stored(std::u16string(u"lone\xD800.txt"), "lone surrogate"),
                   Stored(u"\u20AC.txt", "euro")}});
  // The report is in code page 1252, byte for byte: the archive path as the search gives it, the
  // entry names as converted. Wine keeps names on the host in UTF-8.
  Expect("*.res",
         "\xE9t\xE9.res\n"
         "  caf\xE9\\cr\xE8me.txt\n"
         "  ?.txt\n    file creation error\n"
         "  a?b.txt\n    file creation error\n"
         "  a?b.txt\n    file creation error\n"
         "  lone?.txt\n    file creation error\n"
         "  \x80.txt\n");
  EXPECT_EQ(Content("caf\xC3\xA9/cr\xC3\xA8me.txt"), "1252");
  EXPECT_EQ(Content("\xE2\x82\xAC.txt"), "euro");
  EXPECT_EQ(Files(), (TFiles{"caf\xC3\xA9/", "caf\xC3\xA9/cr\xC3\xA8me.txt",
                             "\xC3\xA9t\xC3\xA9.res", "\xE2\x82\xAC.txt"}));
}

// In code page 932 the second byte of some characters is '\' (0x5C): 表 is 0x95 0x5C, ソ 0x83
// 0x5C. Names are split only where they hold a separator character, in the entry name and in every
// path the system gives back. Wine takes the code page from a Japanese locale, compiled here.
TEST_F(WindowsE2ETest, SecondBytesOfDoubleByteCharactersAreNoSeparators) {
  fs::path locales = scratch_ / "locale";
  std::string compile =
      "localedef -i ja_JP -f UTF-8 '" + (locales / "ja_JP.UTF-8").string() + "' >/dev/null 2>&1";
  fs::create_directories(locales);
  // localedef gives a nonzero status for warnings too: what it made is what counts.
  if (std::system(compile.c_str()) == -1 || !fs::exists(locales / "ja_JP.UTF-8" / "LC_CTYPE")) {
    GTEST_SKIP() << "no ja_JP locale could be compiled";
  }
  TRunOptions japanese{
      .environment = {"LOCPATH=" + locales.string(), "UNRES_WINE_LOCALE=ja_JP.UTF-8"}};
  // The working directory's own name ends in such a byte.
  work_ /= "\xE8\xA1\xA8";  // 表
  fs::create_directory(work_);
  Archive("a.res", {.entries = {Stored(u"\u8868\\a.txt", "1"),         // 表\a.txt
                                Stored(u"a\u8868.txt", "2"),           // a表.txt
                                Stored(u"\u30BD/\u80FD.txt", "3"),     // ソ/能.txt
                                Stored(u"\u8868\\..\\b.txt", "4")}});  // 表\..\b.txt
  Expect("..\\..\\a.res",
         "..\\..\\a.res\n"
         "  \x95\\\\a.txt\n"
         "  a\x95\\.txt\n"
         "  \x83\\/\x94\\.txt\n"
         "  \x95\\\\..\\b.txt\n",
         japanese);
  EXPECT_EQ(Files(),
            (TFiles{"a\xE8\xA1\xA8.txt", "b.txt", "\xE3\x82\xBD/", "\xE3\x82\xBD/\xE8\x83\xBD.txt",
                    "\xE8\xA1\xA8/", "\xE8\xA1\xA8/a.txt"}));
  EXPECT_EQ(Content("\xE8\xA1\xA8/a.txt"), "1");
  EXPECT_EQ(Content("a\xE8\xA1\xA8.txt"), "2");
  EXPECT_EQ(Content("\xE3\x82\xBD/\xE8\x83\xBD.txt"), "3");
  EXPECT_EQ(Content("b.txt"), "4");
  // A mask's directory part ends at its last separator character: the match is shown after it.
  Archive("\xE8\xA1\xA8x.res", {.entries = {Stored(u"c.txt", "5")}});  // 表x.res
  Expect("..\\..\\\xE8\xA1\xA8*.res", "..\\..\\\x95\\x.res\n  c.txt\n", japanese);
  EXPECT_EQ(Content("c.txt"), "5");
}

TEST_F(WindowsE2ETest, TimesAreTheEntryTimeInUtc) {
  Archive("a.res",
          {.entries = {Stored(u"t\\a.bin", "a", kY2KTicks), Stored(u"b.bin", "b", kY2KTicks)}});
  Expect("../a.res", "../a.res\n  t\\a.bin\n  b.bin\n");
  for (const char* file : {"t/a.bin", "b.bin"}) {
    struct stat info = Stat(file);
    EXPECT_EQ(info.st_mtim.tv_sec, kY2KUnix) << file;
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456700) << file;
    EXPECT_EQ(info.st_atim.tv_sec, kY2KUnix) << file;
    EXPECT_EQ(info.st_atim.tv_nsec, 123456700) << file;
  }
}

TEST_F(WindowsE2ETest, NamesWindowsTreatsSpeciallyNeverEscapeOrHang) {
  Archive("a.res", {.entries = {Stored(u"CON", "c"), Stored(u"nul", "n"), Stored(u"COM1", "c"),
                                Stored(u"aux.txt", "a"), Stored(u"sub\\LPT1.log", "l"),
                                Stored(u"NUL\\x", "n"), Stored(u"file.txt:stream", "s"),
                                Stored(u"x:y", "s"), Stored(u"...\\escape.txt", "e"),
                                Stored(u"x\\...\\...\\escape.txt", "e"), Stored(u"dots...", "d"),
                                Stored(u"spaces  ", "s"), Stored(u"ok.txt", "ok")}});
  TRunOptions bounded;
  bounded.timeout = std::chrono::seconds(30);
  Expect("../a.res",
         "../a.res\n"
         "  CON\n    file creation error\n"
         "  nul\n    file creation error\n"
         "  COM1\n    file creation error\n"
         "  aux.txt\n    file creation error\n"
         "  sub\\LPT1.log\n    file creation error\n"
         "  NUL\\x\n    file creation error\n"
         "  file.txt:stream\n    file creation error\n"
         "  x:y\n    file creation error\n"
         "  ...\\escape.txt\n    file creation error\n"
         "  x\\...\\...\\escape.txt\n    file creation error\n"
         "  dots...\n"
         "  spaces  \n"
         "  ok.txt\n",
         bounded);
  // Trailing dots and spaces are dropped, as Windows drops them; nothing else is written.
  EXPECT_EQ(Files(), (TFiles{"dots", "ok.txt", "spaces"}));
  EXPECT_EQ(ListTree(scratch_.Path()),
            (TFiles{"a.res", "work/", "work/dots", "work/ok.txt", "work/spaces"}));
}

// Names on the host are in UTF-8 under Wine; the program sees them in UTF-16 and, where the ANSI
// code page lacks a character, only in a lossy form.
TEST_F(WindowsE2ETest, AWorkingDirectoryTheCodePageCannotNameKeepsEveryEntryInside) {
  struct TCase {
    const char* root;
    const char* sibling;  // where the best-fit ANSI form of the root's name leads
  } cases[] = {
      {"\xEF\xBD\x97ork", "work"},  // full-width w
      {"a\xEF\xBC\xBC"
       "b",
       "a/b"},  // full-width reverse solidus
      {"\xD0\x96"
       "dir",
       nullptr},  // "?dir"
  };
  Archive("a.res", {.entries = {Stored(u"x.bin", "x"), Stored(u"sub\\y.bin", "y"),
                                Stored(u"..\\work\\w.bin", "w"), Stored(u"..\\a\\b\\w.bin", "w")}});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.root);
    work_ = scratch_ / c.root;
    std::filesystem::create_directories(work_);
    if (c.sibling != nullptr) std::filesystem::create_directories(scratch_ / c.sibling);
    Expect("..\\a.res",
           "..\\a.res\n"
           "  x.bin\n"
           "  sub\\y.bin\n"
           "  ..\\work\\w.bin\n    file creation error\n"
           "  ..\\a\\b\\w.bin\n    file creation error\n");
    EXPECT_EQ(Files(), (TFiles{"sub/", "sub/y.bin", "x.bin"}));
    EXPECT_EQ(Content("sub/y.bin"), "y");
    if (c.sibling != nullptr) {
      EXPECT_EQ(ListTree(scratch_ / c.sibling), TFiles{});
    }
  }
}

TEST_F(WindowsE2ETest, NamesComparedAndResolvedAsWindowsDoes) {
  // Case beyond ASCII folds as Windows folds it: "..\CAFÉ" is the working directory "café".
  work_ = scratch_ / "caf\xC3\xA9";
  std::filesystem::create_directory(work_);
  std::u16string climbs;
  std::string narrowClimbs;
  for (int i = 0; i < 60; ++i) {
    climbs += u"a\\..\\";
    narrowClimbs += "a\\..\\";
  }
  Archive("a.res",
          {.entries = {Stored(u"..\\CAF\u00C9\\upper.txt", "u"), Stored(u"..\\CAFE\\x.txt", "x"),
                       Stored(climbs + u"short.txt", "s")}});
  // A name far longer than the path limit whose result is short is written.
  Expect("../a.res",
         "../a.res\n"
         "  ..\\CAF\xC9\\upper.txt\n"
         "  ..\\CAFE\\x.txt\n    file creation error\n"
         "  " +
             narrowClimbs + "short.txt\n");
  EXPECT_EQ(Files(), (TFiles{"short.txt", "upper.txt"}));
}

// Two archives whose names differ only in a character that the code page lacks: each is read
// once, by a name that opens it (its short name) or reported not accessible; never the other twice.
TEST_F(WindowsE2ETest, AMatchTheCodePageCannotNameIsNeverReadAsAnother) {
  Archive("work/a.res", {.entries = {Stored(u"from-ascii.txt", "a")}});
  Archive("work/\xEF\xBD\x81.res", {.entries = {Stored(u"from-full-width.txt", "f")}});
  TRunResult result = Run({"*.res"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The report as blocks of an archive line and the lines under it, in a fixed order.
  std::vector<std::string> blocks;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != ' ') blocks.emplace_back();
    if (!blocks.empty()) blocks.back() += line + "\n";
  }
  std::sort(blocks.begin(), blocks.end());
  ASSERT_EQ(blocks.size(), 2u) << result.out;
  auto ascii = std::find(blocks.begin(), blocks.end(), "a.res\n  from-ascii.txt\n");
  ASSERT_NE(ascii, blocks.end()) << result.out;
  const std::string& other = blocks[ascii == blocks.begin() ? 1 : 0];
  // Wine gives every such name a short one, and opens the file by it.
  bool byShortName = other.ends_with("\n  from-full-width.txt\n") && !other.starts_with("a.res\n");
  EXPECT_TRUE(byShortName || other == "?.res\n  not accessible\n") << other;
  TFiles files{"a.res", "from-ascii.txt", "\xEF\xBD\x81.res"};
  if (byShortName) files.insert(files.begin() + 2, "from-full-width.txt");
  EXPECT_EQ(Files(), files);
}

TEST_F(WindowsE2ETest, AMatchThatIsNoDiskFileIsNotAccessible) {
  ASSERT_EQ(::mkfifo((work_ / "fifo.res").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (work_ / "zero.res").c_str()), 0);
  Archive("work/disk.res", {.entries = {Stored(u"disk.txt", "d")}});
  TRunOptions bounded;
  bounded.timeout = std::chrono::seconds(30);
  Expect("fifo.res", "fifo.res\n  not accessible\n", bounded);
  Expect("zero.res", "zero.res\n  not accessible\n", bounded);
  Expect("disk.res", "disk.res\n  disk.txt\n", bounded);
  EXPECT_EQ(Files(), (TFiles{"disk.res", "disk.txt", "fifo.res", "zero.res"}));
}

// A mount point below the working directory is a reparse point, and no output path passes
// through one, whatever it leads to; the final path of a file reached through it would not tell.
// Wine shows a mount of another file system as one (a bind mount within the same file system
// looks like any directory to it).
TEST_F(WindowsE2ETest, NoOutputPathPassesThroughAMountPoint) {
  fs::create_directory(work_ / "mnt");
  if (::mount("tmpfs", (work_ / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no file system can be mounted here (needs root)";
  }
  struct TUnmount {
    fs::path at;
    ~TUnmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{work_ / "mnt"};
  Archive("a.res", {.entries = {Stored(u"mnt\\x.bin", "x"), Stored(u"mnt\\new\\y.bin", "y"),
                                Stored(u"ok.bin", "ok")}});
  Expect("../a.res",
         "../a.res\n  mnt\\x.bin\n    file creation error\n  mnt\\new\\y.bin\n"
         "    file creation error\n  ok.bin\n");
  EXPECT_EQ(ListTree(work_ / "mnt"), TFiles{});
  EXPECT_EQ(Content("ok.bin"), "ok");
}

// The 32-bit address space is the real limit here: two entries of 590 MiB fit in it one at a time,
// not both at once, so storage kept from the first must never fail the second.
TEST_F(WindowsE2ETest, StorageKeptFromAnEarlierEntryNeverFailsALaterOneIn32Bits) {
  constexpr std::int32_t kSize = 590 << 20;
  constexpr std::int32_t kHoleAt = 16 << 20;  // the stored bytes: a hole at the end of the file
  TTestEntry packed = Zlib(u"packed.bin", std::string(kSize, '\0'));
  TTestEntry stored = Stored(u"stored.bin", "");
  stored.payload = "";
  stored.offset = kHoleAt;
  stored.size = kSize;
  stored.packedSize = kSize;
  for (bool storedFirst : {true, false}) {
    TTestArchive archive;
    archive.entries = storedFirst ? std::vector<TTestEntry>{stored, packed}
                                  : std::vector<TTestEntry>{packed, stored};
    Archive("a.res", archive);
    ASSERT_LT(std::filesystem::file_size(scratch_ / "a.res"), static_cast<std::uintmax_t>(kHoleAt));
    std::filesystem::resize_file(scratch_ / "a.res", kHoleAt + static_cast<std::uintmax_t>(kSize));
    std::string report = "../a.res\n  ";
    report += storedFirst ? "stored.bin\n  packed.bin\n" : "packed.bin\n  stored.bin\n";
    Expect("../a.res", report);
    EXPECT_EQ(Stat("stored.bin").st_size, kSize);
    EXPECT_EQ(Stat("packed.bin").st_size, kSize);
    std::filesystem::remove(work_ / "stored.bin");
    std::filesystem::remove(work_ / "packed.bin");
  }
}

}  // namespace
}  // namespace unres::test
