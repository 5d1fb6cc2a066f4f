// Output paths, files and times on POSIX: names resolve strictly inside the working directory and
// nothing is ever created or written through a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "extract/extract.h"
#include "support/output_fixture.h"
#include "support/res_builder.h"
#include "support/test_util.h"

namespace unres {
namespace {

namespace fs = std::filesystem;

using test::Extract;
using test::OutputTest;

// Names as UTF-8; the rules shared with Windows are in entry_name_test.cpp.
TEST_F(OutputTest, NamesInUtf8) {
  struct TCase {
    std::u16string name;
    std::string file;  // where it lands, relative to the working directory
  } cases[] = {
      {.name = test::Utf16("\xC3\xA9t\xC3\xA9.bin"), .file = "\xC3\xA9t\xC3\xA9.bin"},
      {.name = std::u16string(u"\xD800x.bin"), .file = "?x.bin"},
      {.name = std::u16string(u"\xDC00\xD800.bin"), .file = "??.bin"},
      {.name = test::Utf16("\xF0\x9F\x98\x80.bin"), .file = "\xF0\x9F\x98\x80.bin"},
  };
  for (const TCase& c : cases) {
    // The content is the file's own expected name, so reading it back shows that this case, and
    // not another, landed there.
    EXPECT_TRUE(Extract(*root_, c.name, c.file)) << c.file;
    EXPECT_EQ(test::ReadBytes(c.file), c.file);
  }
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

TEST_F(OutputTest, CreationFailures) {
  fs::create_directory("adir");
  test::WriteBytes("afile", "keep");
  EXPECT_FALSE(Extract(*root_, u"adir", "x")) << "a directory of that name";
  EXPECT_FALSE(Extract(*root_, u"afile\\x", "x")) << "a file where a directory is needed";
  // The directory is made before the empty last component is refused, which is why "trailing/" is
  // in the list of what remains.
  EXPECT_FALSE(Extract(*root_, u"trailing\\", "x")) << "a name that ends in a separator";
  EXPECT_FALSE(Extract(*root_, test::Utf16(std::string(300, 'n')), "x")) << "component too long";
  EXPECT_EQ(test::ReadBytes("afile"), "keep");
  EXPECT_EQ(Work(), (std::vector<std::string>{"adir/", "afile", "trailing/"}));
}

TEST_F(OutputTest, NeverFollowsSymbolicLinks) {
  fs::create_directory_symlink(scratch_ / "outside", "dirlink");
  fs::create_symlink(scratch_ / "sentinel", "filelink");
  // Creating through a dangling link would make its target, so the target's absence is checked at
  // the end as well.
  fs::create_symlink(scratch_ / "nothing-here", "dangling");
  fs::create_directory("real");
  // This link sits below a real directory: checking only the first component of a name would miss
  // it.
  fs::create_directory_symlink(scratch_ / "outside", "real/deeper");
  // The links stand both as directories on the way and as the last component. "dirlink\new\x.bin"
  // would also leave a directory outside if the walk followed the link before failing.
  for (const char16_t* name : {u"dirlink\\x.bin", u"dirlink\\new\\x.bin", u"filelink", u"dangling",
                               u"real\\deeper\\x.bin", u"real/deeper"}) {
    EXPECT_FALSE(Extract(*root_, name, "evil")) << platform::NarrowName(name);
  }
  EXPECT_EQ(test::ReadBytes(scratch_ / "sentinel"), "outside");
  EXPECT_EQ(Outside(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(scratch_ / "nothing-here"));
}

TEST_F(OutputTest, ReplacesFilesAndKeepsDirectories) {
  ASSERT_TRUE(Extract(*root_, u"d\\f.bin", "a much longer first content"));
  // The second content is shorter on purpose: without truncation, "short" would be followed by the
  // last 22 of the 27 old bytes.
  ASSERT_TRUE(Extract(*root_, u"d\\f.bin", "short"));
  EXPECT_EQ(test::ReadBytes("d/f.bin"), "short");
  ASSERT_TRUE(Extract(*root_, u"d\\empty.bin", ""));
  EXPECT_EQ(test::ReadBytes("d/empty.bin"), "");
}

// Names in a directory that was there before the run (extraction over an earlier tree): a file is
// replaced and keeps its mode, a missing one is made, and what is no regular file stays as it is;
// a file with another link is left alone where other entries may write it.
TEST_F(OutputTest, WhatADirectoryOfBeforeHoldsDecidesTheCreation) {
  fs::create_directories("old/dir");
  test::WriteBytes("old/file.bin", "a longer earlier content");
  ASSERT_EQ(::chmod("old/file.bin", 0640), 0);
  ASSERT_EQ(::mkfifo("old/fifo", 0644), 0);
  test::WriteBytes("old/linked.bin", "linked");
  fs::create_hard_link("old/linked.bin", "old/alias.bin");
  EXPECT_TRUE(Extract(*root_, u"old\\file.bin", "new"));
  EXPECT_EQ(test::ReadBytes("old/file.bin"), "new");
  EXPECT_EQ(fs::status("old/file.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(Extract(*root_, u"old\\missing.bin", "made"));
  EXPECT_EQ(test::ReadBytes("old/missing.bin"), "made");
  EXPECT_FALSE(Extract(*root_, u"old\\fifo", "x"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status("old/fifo")));
  EXPECT_FALSE(Extract(*root_, u"old\\dir", "x"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status("old/dir")));
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"old\\linked.bin", &path));
  platform::TArchiveFile none;
  platform::TOutputFile file;
  EXPECT_EQ(platform::CreateOutputFile(*root_, path, none, platform::cdReplaceSingleLink, &file),
            platform::crLinked);
  EXPECT_EQ(test::ReadBytes("old/alias.bin"), "linked");
}

TEST_F(OutputTest, NeverWritesTheOpenArchive) {
  test::WriteBytes("self.res", "archive bytes");
  platform::TArchiveFile archive;
  ASSERT_TRUE(platform::OpenArchive("self.res", &archive));
  EXPECT_FALSE(Extract(*root_, u"self.res", "clobbered", archive));
  // The name reduces to "self.res" once "x\.." is resolved, so comparing the names as given would
  // not catch it.
  EXPECT_FALSE(Extract(*root_, u"x\\..\\self.res", "clobbered", archive));
  EXPECT_EQ(test::ReadBytes("self.res"), "archive bytes");
  // A hard link is another name for the same file, so only the file's identity can tell that it is
  // the archive. Truncating the alias would empty "self.res" too, which the read below would show.
  fs::create_hard_link("self.res", "alias.res");
  EXPECT_FALSE(Extract(*root_, u"alias.res", "clobbered", archive));
  EXPECT_EQ(test::ReadBytes("self.res"), "archive bytes");
  EXPECT_TRUE(Extract(*root_, u"other.res", "fine", archive));
}

// A file written from a mapped range of an archive that is cut short meanwhile: the write fails,
// and the process goes on (it would end by a signal if the program read the pages itself).
TEST_F(OutputTest, AWriteFromAnArchiveCutShortUnderItsMappingFails) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  std::string bytes(kSize + 100, 'a');
  test::WriteBytes("cut.res", bytes);
  platform::TArchiveFile archive;
  ASSERT_TRUE(platform::OpenArchive("cut.res", &archive));
  platform::TArchiveView view;
  ASSERT_TRUE(platform::MapArchiveRange(archive, 100, kSize, &view));
  ASSERT_EQ(::truncate("cut.res", 4096), 0);
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"out.bin", &path));
  platform::TOutputFile file;
  ASSERT_EQ(platform::CreateOutputFile(*root_, path, archive, platform::cdReplace, &file),
            platform::crCreated);
  EXPECT_FALSE(file.Write(view));
  EXPECT_FALSE(file.OutOfSpace());
  file.Close();
  EXPECT_LT(test::ReadBytes("out.bin").size(), kSize);
  // Once cut short, the range is no longer there to be mapped.
  EXPECT_FALSE(platform::MapArchiveRange(archive, 100, kSize, &view));
  EXPECT_FALSE(view.Mapped());
}

// Views of parts of one mapped window: each writes its own bytes, also once the window's own view
// and the other parts are gone (the mapping lasts while any view holds it), and a range that is
// not all within the window gives no view.
TEST_F(OutputTest, PartsOfAMappedWindowWriteTheirBytes) {
  std::string bytes;
  for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>('a' + i % 23);
  test::WriteBytes("window.res", bytes);
  platform::TArchiveFile archive;
  ASSERT_TRUE(platform::OpenArchive("window.res", &archive));
  platform::TArchiveView window;
  // Asked for more than the file holds: the window ends where the file does.
  ASSERT_TRUE(platform::MapArchiveWindow(archive, 5000, 10, std::size_t{4} << 20, &window));
  platform::TArchiveView first;
  platform::TArchiveView last;
  platform::TArchiveView none;
  ASSERT_TRUE(window.Part(5003, 70'000, &first));
  ASSERT_TRUE(window.Part(200'000, 100'000, &last));
  EXPECT_FALSE(window.Part(4999, 10, &none));
  EXPECT_FALSE(window.Part(200'000, 100'001, &none));
  EXPECT_FALSE(window.Part(6000, 0, &none));
  EXPECT_FALSE(none.Mapped());
  window.Release();
  auto write = [&](const char* name, const platform::TArchiveView& view) {
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveOutputPath(*root_, test::Utf16(name), &path));
    platform::TOutputFile file;
    ASSERT_EQ(platform::CreateOutputFile(*root_, path, archive, platform::cdReplace, &file),
              platform::crCreated);
    EXPECT_TRUE(file.Write(view));
  };
  write("first.bin", first);
  first.Release();
  write("last.bin", last);
  EXPECT_EQ(test::ReadBytes("first.bin"), bytes.substr(5003, 70'000));
  EXPECT_EQ(test::ReadBytes("last.bin"), bytes.substr(200'000));
}

TEST_F(OutputTest, DirectoryRemovedOrReplacedDuringTheRun) {
  ASSERT_TRUE(Extract(*root_, u"d\\1.bin", "one"));
  // The same root is used before and after the removal, so nothing it may remember about "d" can
  // be relied on.
  fs::remove_all("d");
  ASSERT_TRUE(Extract(*root_, u"d\\2.bin", "two")) << "a removed directory is made again";
  EXPECT_EQ(Work(), (std::vector<std::string>{"d/", "d/2.bin"}));
  fs::remove_all("d");
  fs::create_directory_symlink(scratch_ / "outside", "d");
  EXPECT_FALSE(Extract(*root_, u"d\\3.bin", "three")) << "a link in its place is never followed";
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

TEST_F(OutputTest, DirectoriesMadeByTheRunAreStillCheckedForLinks) {
  // Below a directory it has just made, the walk creates children without looking for them
  // first; a name that appeared there meanwhile must still be refused when it is a link.
  ASSERT_TRUE(Extract(*root_, u"new\\a\\1.bin", "one"));
  ASSERT_TRUE(Extract(*root_, u"new\\b\\1.bin", "two"));
  fs::remove_all("new/a");
  fs::create_directory_symlink(scratch_ / "outside", "new/a");
  EXPECT_FALSE(Extract(*root_, u"new\\a\\2.bin", "three"));
  EXPECT_EQ(Outside(), std::vector<std::string>{});
  // The run did not make this directory, so a creation attempted without looking first meets an
  // existing name; that is accepted here because it is a real directory.
  fs::create_directory("new/b/c");
  ASSERT_TRUE(Extract(*root_, u"new\\b\\c\\3.bin", "four")) << "an existing directory is used";
  EXPECT_EQ(test::ReadBytes("new/b/c/3.bin"), "four");
}

TEST_F(OutputTest, PathsLongerThanPathMax) {
  std::u16string name;
  std::vector<std::string> components;
  // Each round adds 201 characters, 200 being within the usual limit of 255 for one component.
  // With a PATH_MAX of 4096 the loop stops at 23 components, 4623 characters.
  while (name.size() < PATH_MAX + 500) {
    components.push_back(std::string(200, static_cast<char>('a' + components.size() % 26)));
    name += test::Utf16(components.back()) + u"\\";
  }
  name += u"leaf.bin";
  ASSERT_TRUE(Extract(*root_, name, "deep"));
  // Walk down by descriptor: the full path is too long for a single system call.
  int fd = ::open(".", O_RDONLY | O_DIRECTORY);
  for (const std::string& component : components) {
    // Each directory is opened relative to its parent, and the parent is closed before the check,
    // so a failure here leaves no descriptor open.
    int child = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(child, 0) << component.substr(0, 3);
    fd = child;
  }
  // Zero-filled and larger than the content, so the four bytes read are already terminated for the
  // string comparison.
  char buffer[16] = {};
  int file = ::openat(fd, "leaf.bin", O_RDONLY);
  ASSERT_GE(file, 0);
  EXPECT_EQ(::read(file, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "deep");
  ::close(file);
  ::close(fd);
}

// Changes to TZ affect the whole process, so the fixture saves the value when it is constructed
// and puts it back after each test, unsetting it if it was not set before.
class EntryTimeTest : public OutputTest {
 protected:
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Uses lstat, so a link would report its own times and not its target's.
  struct stat Stat(const char* name) {
    struct stat info {};
    EXPECT_EQ(::lstat(name, &info), 0);
    return info;
  }
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// 2000-01-01 00:00:00.1234567 as a file time.
constexpr std::uint64_t kY2K = (946684800ULL + 11644473600ULL) * 10000000ULL + 1234567;

// An entry time is local, so the offset is subtracted to get UTC. POSIX zone strings count west as
// positive: "XYZ-5" is five hours east, and local midnight becomes 946684800 - 18000 = 946666800.
// The fraction of 1234567 ticks of 100 ns stays 123456700 ns in every zone.
TEST_F(EntryTimeTest, ShiftsLocalTimeByTheCurrentOffset) {
  struct TCase {
    const char* zone;
    long offset;  // seconds east of UTC
  } cases[] = {{"UTC0", 0}, {"XYZ-5", 5 * 3600}, {"ABC+3:30", -(3 * 3600 + 1800)}};
  for (const TCase& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    ASSERT_TRUE(Extract(*root_, u"t.bin", "x"));
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveOutputPath(*root_, u"t.bin", &path));
    platform::ApplyEntryTime(*root_, path, kY2K);
    struct stat info = Stat("t.bin");
    EXPECT_EQ(info.st_mtim.tv_sec, 946684800 - c.offset) << c.zone;
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456700) << c.zone;
    EXPECT_EQ(info.st_atim.tv_sec, 946684800 - c.offset) << c.zone;
    EXPECT_EQ(info.st_atim.tv_nsec, 123456700) << c.zone;
  }
}

TEST_F(EntryTimeTest, ExtremeTimesNeitherCrashNorWrap) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  ASSERT_TRUE(Extract(*root_, u"old.bin", "x"));
  ASSERT_TRUE(Extract(*root_, u"far.bin", "x"));
  ASSERT_TRUE(Extract(*root_, u"zero.bin", "x"));
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"old.bin", &path));
  // 11644473600 seconds separate 1601 from 1970, so this is 631152000 seconds before the Unix
  // epoch and must come out negative, not as a huge unsigned value.
  platform::ApplyEntryTime(*root_, path, (11644473600ULL - 631152000ULL) * 10000000ULL);  // 1950
  EXPECT_EQ(Stat("old.bin").st_mtim.tv_sec, -631152000);
  ASSERT_TRUE(ResolveOutputPath(*root_, u"far.bin", &path));
  // About 1.8 trillion seconds after 1970, but -1 if taken as signed. Only the sign is checked,
  // since a file system may store a nearer limit.
  platform::ApplyEntryTime(*root_, path, UINT64_MAX);
  EXPECT_GE(Stat("far.bin").st_mtim.tv_sec, 0) << "never a wrapped, negative time";
  ASSERT_TRUE(ResolveOutputPath(*root_, u"zero.bin", &path));
  platform::ApplyEntryTime(*root_, path, 0);  // 1601
  EXPECT_LE(Stat("zero.bin").st_mtim.tv_sec, 0) << "never a wrapped, future time";
}

TEST_F(EntryTimeTest, NeverTimesThroughALink) {
  ASSERT_TRUE(Extract(*root_, u"l.bin", "x"));
  platform::TOutputPath path;
  // Resolved while "l.bin" is still a regular file; the link takes its place before the time is
  // applied, so the check at resolution cannot help.
  ASSERT_TRUE(ResolveOutputPath(*root_, u"l.bin", &path));
  fs::remove("l.bin");
  fs::create_symlink(scratch_ / "sentinel", "l.bin");
  struct stat before = Stat((scratch_ / "sentinel").c_str());
  platform::ApplyEntryTime(*root_, path, kY2K);
  struct stat after = Stat((scratch_ / "sentinel").c_str());
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace unres
