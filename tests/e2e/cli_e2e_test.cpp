// The command line's forms as a user types them: listing (-l), testing in memory (-t) and
// extracting under another directory (-d), each wrong form, and what each leaves on disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;

const std::string kWrong = "Incorrect number of parameters.\n";
const std::string kHeading =
    "  Size        Packed      Method           Time                 Name\n";
const std::string kRefused = "    file creation error\n";

// What a tree holds, byte for byte and time for time: every path with its type, mode, size,
// content or link target, and its modification and change times to the nanosecond. A change time
// moves with any write, truncation, new time or new name in a directory.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    EXPECT_EQ(::lstat(item.path().c_str(), &info), 0) << item.path();
    char times[128];
    std::snprintf(times, sizeof times, "mode %o size %lld mtime %lld.%09ld ctime %lld.%09ld",
                  static_cast<unsigned>(info.st_mode), static_cast<long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                  static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    std::string what = times;
    if (S_ISREG(info.st_mode)) what += " content " + ReadBytes(item.path());
    if (S_ISLNK(info.st_mode)) what += " target " + fs::read_symlink(item.path()).string();
    items[item.path().lexically_relative(root).generic_string()] = what;
  }
  return items;
}

std::string Listed(const std::string& size, const std::string& name) {
  std::string line = "  " + size;
  line.resize(14, ' ');
  line += size;
  line.resize(26, ' ');
  return line + "stored           2020-06-15 16:34:56  " + name + "\n";
}

TEST_F(E2ETest, EachCommandLineForm) {
  struct TCase {
    std::vector<std::string> arguments;
    std::string out;
    int status = 0;
    TFiles added = {};  // beside what the working directory held
    std::string err = {};
  };
  const std::string a = "a.res\n  x.txt\n  d\\y.txt\n";
  const std::string dash = "-a.res\n  m.txt\n";
  const std::string listA = "a.res\n" + kHeading + Listed("1", "x.txt") + Listed("2", "d\\y.txt") +
                            "  entries: 2, total size: 3\n";
  const std::string listDash =
      "-a.res\n" + kHeading + Listed("3", "m.txt") + "  entries: 1, total size: 3\n";
  const TFiles extracted = {"d/", "d/y.txt", "x.txt"};
  const std::vector<TCase> cases = {
      // One argument is the mask, whatever it looks like.
      {{"a.res"}, a, 0, extracted},
      {{"-a.res"}, dash, 0, {"m.txt"}},
      {{"--help"}, "No matches for \"--help\"\n"},
      {{"-l"}, "No matches for \"-l\"\n"},
      {{"--"}, "No matches for \"--\"\n"},
      // Each form.
      {{"-l", "a.res"}, listA},
      {{"-l", "?a.res"}, listDash},
      {{"-l", "--", "-a.res"}, listDash},
      {{"-l", "none"}, "No matches for \"none\"\n"},
      {{"-t", "a.res"}, a},
      {{"-t", "--", "-a.res"}, dash},
      {{"-t", "none"}, "No matches for \"none\"\n", 2},
      {{"--", "-a.res"}, dash, 0, {"m.txt"}},
      {{"-d", "out", "a.res"}, a, 0, {"out/d/", "out/d/y.txt", "out/x.txt"}},
      {{"-d", "out", "none"}, "No matches for \"none\"\n"},
      {{"-d", "nodir", "a.res"}, "", 1, {}, "unres: nodir: no such directory\n"},
      {{"-d", "a.res", "a.res"}, "", 1, {}, "unres: a.res: not a directory\n"},
      {{"-d", "", "a.res"}, "", 1, {}, "unres: : no such directory\n"},
      // No argument; an unknown option; a missing operand; two options; an option after the
      // mask; a mask that begins with '-' without "--"; too many arguments.
      {{}, kWrong},
      {{"-x", "a.res"}, kWrong},
      {{"--list", "a.res"}, kWrong},
      {{"-d", "out"}, kWrong},
      {{"-l", "--"}, kWrong},
      {{"-l", "-t", "a.res"}, kWrong},
      {{"-d", "out", "-l"}, kWrong},
      {{"-d", "-t", "a.res"}, kWrong},
      {{"a.res", "-l"}, kWrong},
      {{"a.res", "-d", "out"}, kWrong},
      {{"-l", "-a.res"}, kWrong},
      {{"a.res", "a.res"}, kWrong},
      {{"-d", "out", "--", "a.res"}, kWrong},
      {{"-l", "a.res", "b.res", "c.res"}, kWrong},
  };
  TTestArchive archive{.entries = {Stored(u"x.txt", "x"), Stored(u"d\\y.txt", "yy")}};
  TTestArchive dashed{.entries = {Stored(u"m.txt", "mmm")}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    SCOPED_TRACE(shown);
    work_ = scratch_ / std::to_string(i);
    fs::create_directories(work_ / "out");
    Archive(std::to_string(i) + "/a.res", archive);
    Archive(std::to_string(i) + "/-a.res", dashed);
    TRunResult result = Run(c.arguments);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    TFiles files = {"-a.res", "a.res", "out/"};
    files.insert(files.end(), c.added.begin(), c.added.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(Files(), files);
  }
}

// The listing takes the recorded time as local time and shows it as it is, whatever the zone.
TEST_F(E2ETest, ListingTimesAreTheRecordedLocalTimes) {
  TTestArchive archive{.entries = {Stored(u"y2k", "", kY2KTicks)}};
  Archive("a.res", archive);
  for (const char* zone : {"TZ=UTC0", "TZ=JST-9", "TZ=EST5EDT,M3.2.0,M11.1.0"}) {
    TRunOptions options;
    options.environment = {zone};
    TRunResult result = Run({"-l", "../a.res"}, options);
    EXPECT_EQ(result.out,
              "../a.res\n" + kHeading +
                  "  0           0           stored           2000-01-01 00:00:00  y2k\n"
                  "  entries: 1, total size: 0\n")
        << zone;
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(E2ETest, TestingLeavesTheTreeUnchangedByteForByteAndTimeForTime) {
  fs::create_directory(scratch_ / "outside");
  WriteBytes(work_ / "x.txt", "old");
  fs::create_directories(work_ / "d/e");
  WriteBytes(work_ / "d/y.txt", "old y");
  ::chmod((work_ / "d/y.txt").c_str(), 0444);
  fs::last_write_time(work_ / "x.txt", fs::file_time_type(std::chrono::hours(24 * 365 * 30)));
  if (!WindowsTarget()) fs::create_directory_symlink(scratch_ / "outside", work_ / "lnk");
  TTestEntry broken = Zlib(u"broken.z", "");
  broken.payload = "not a zlib stream";
  broken.size = 5;
  TTestArchive archive{.entries = {Stored(u"x.txt", "new"), Zlib(u"d\\y.txt", "new y"),
                                   Stored(u"new\\z.txt", "z"), Stored(u"lnk\\evil.txt", "evil"),
                                   Stored(u"a.res", "over the archive"), broken,
                                   Stored(u"..\\escape.txt", "out"), Stored(u"d\\e", "dir")}};
  Archive("work/a.res", archive);
  std::map<std::string, std::string> before = Snapshot(scratch_.Path());
  TRunResult result = Run({"-t", "a.res"});
  EXPECT_EQ(result.out,
            "a.res\n  x.txt\n  d\\y.txt\n  new\\z.txt\n  lnk\\evil.txt\n  a.res\n  broken.z\n"
            "    decompression error\n  ..\\escape.txt\n" +
                kRefused + "  d\\e\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(Snapshot(scratch_.Path()), before);
}

// On the threads as in sequence (the suite also runs on one processor), testing reports exactly
// what extracting reports, and writes nothing.
TEST_F(E2ETest, TestingReportsWhatExtractingReports) {
  TTestArchive archive;
  std::size_t written = 7;  // the directories dir0 to dir6
  for (int i = 0; i < 400; ++i) {
    std::u16string name = Utf16("dir" + std::to_string(i % 7) + "\\f" + std::to_string(i));
    std::string content(static_cast<std::size_t>(i * 13 % 3000), static_cast<char>('a' + i % 26));
    TTestEntry entry = i % 2 == 0 ? Stored(name, content) : Zlib(name, content);
    bool broken = i % 37 == 5;
    if (broken) {
      entry = Zlib(name, "");
      entry.payload = "garbage";
      entry.size = 3;
    }
    bool refused = i % 50 == 7;
    if (refused) entry.name = u"..\\..\\up" + name;
    if (!broken && !refused) ++written;
    archive.entries.push_back(entry);
  }
  Archive("a.res", archive);
  TRunResult tested = Run({"-t", "../a.res"});
  EXPECT_EQ(Files(), TFiles{});
  work_ = scratch_ / "extracted";
  fs::create_directory(work_);
  TRunResult extracted = Run({"../a.res"});
  EXPECT_EQ(tested.out, extracted.out);
  EXPECT_NE(extracted.out.find("    decompression error\n"), std::string::npos);
  EXPECT_NE(extracted.out.find(kRefused), std::string::npos);
  EXPECT_EQ(tested.status, 2);
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(Files().size(), written) << "every other entry extracted";
}

// Under -d every rule of the working directory holds for the directory named: containment is
// judged against it (the working directory is outside it), links below it are never followed,
// and the archive is never an output file.
TEST_F(E2ETest, HostileNamesUnderTheDirectoryNamed) {
  struct TRow {
    std::string id = {};
    std::vector<TTestEntry> entries = {};
    std::string report = {};  // after the archive's path line
    TFiles files = {};        // in the directory named, the archive included when it lies there
    bool posixOnly = false;
    bool windowsOnly = false;
    std::string directory = "../dest";  // as given to -d, from the working directory
    std::string archive = "../a.res";   // the archive's path, from the working directory
  };
  auto refused = [](std::vector<std::u16string> names) {
    std::vector<TTestEntry> entries;
    entries.reserve(names.size());
    for (std::u16string& name : names) entries.push_back(Stored(std::move(name), "evil"));
    return entries;
  };
  auto shown = [](const std::vector<std::string>& names) {
    std::string lines;
    for (const std::string& name : names) lines.append("  ").append(name).append("\n" + kRefused);
    return lines;
  };
  const std::vector<std::string> hostile = {
      "/abs.bin",         "\\abs.bin", "C:\\x.bin", "c:x.bin", "..\\x.bin", "..\\work\\x.bin",
      "a\\..\\..\\x.bin", ".",         "..\\dest",  "",        "c?"};
  std::vector<TRow> rows = {
      {.id = "contained",
       .entries =
           refused({u"/abs.bin", u"\\abs.bin", u"C:\\x.bin", u"c:x.bin", u"..\\x.bin",
                    u"..\\work\\x.bin", u"a\\..\\..\\x.bin", u".", u"..\\dest", u"", u"c\u0001"}),
       .report = shown(hostile)},
      {.id = "climbing_back_inside",
       .entries = {Stored(u"..\\dest\\in.bin", "in"), Stored(u"p\\..\\q.bin", "q")},
       .report = "  ..\\dest\\in.bin\n  p\\..\\q.bin\n",
       .files = {"in.bin", "q.bin"}},
      {.id = "trailing_separator",
       .entries = refused({u"sub\\"}),
       .report = shown({"sub\\"}),
       .files = {"sub/"}},
      {.id = "the_archive_itself",
       .entries = {Stored(u"a.res", "over the archive"), Stored(u"b.bin", "b")},
       .report = "  a.res\n" + kRefused + "  b.bin\n",
       .files = {"a.res", "b.bin"},
       .archive = "../dest/a.res"},
      {.id = "absolute",
       .entries = {Stored(u"x.bin", "x")},
       .report = "  x.bin\n",
       .files = {"x.bin"},
       .directory = "<absolute>"},
      {.id = "devices_and_streams",
       .entries = refused({u"CON", u"sub\\aux.txt", u"a:b"}),
       .report = shown({"CON", "sub\\aux.txt", "a:b"}),
       .windowsOnly = true},
      {.id = "links_below_it",
       .entries = refused({u"lnk\\x.bin", u"file"}),
       .report = shown({"lnk\\x.bin", "file"}),
       .files = {"file", "lnk"},
       .posixOnly = true},
      // The directory reached through a link is known by its own full path, as the working
      // directory is: a name that climbs out must name that path again.
      {.id = "reached_through_a_link",
       .entries = {Stored(u"x.bin", "x"), Stored(u"..\\dest\\y.bin", "y"),
                   Stored(u"..\\destlink\\z.bin", "z")},
       .report = "  x.bin\n  ..\\dest\\y.bin\n  ..\\destlink\\z.bin\n" + kRefused,
       .files = {"x.bin", "y.bin"},
       .posixOnly = true,
       .directory = "../destlink"},
  };
  for (const TRow& row : rows) {
    if ((row.posixOnly && WindowsTarget()) || (row.windowsOnly && !WindowsTarget())) continue;
    SCOPED_TRACE(row.id);
    fs::path top = scratch_ / row.id;
    work_ = top / "work";
    fs::path dest = top / "dest";
    fs::create_directories(work_);
    fs::create_directories(dest);
    fs::create_directory(top / "outside");
    WriteBytes(top / "sentinel", "untouched");
    if (!WindowsTarget()) {
      fs::create_directory_symlink(top / "outside", dest / "lnk");
      fs::create_symlink(top / "sentinel", dest / "file");
      fs::create_directory_symlink(dest, top / "destlink");
    }
    TTestArchive archive{.entries = row.entries};
    std::string bytes = BuildArchive(archive);
    fs::path archivePath = (work_ / row.archive).lexically_normal();
    WriteBytes(archivePath, bytes);
    std::map<std::string, std::string> work = Snapshot(work_);
    std::map<std::string, std::string> outside = Snapshot(top / "outside");
    std::string directory = row.directory == "<absolute>" ? dest.string() : row.directory;
    TRunResult result = Run({"-d", directory, row.archive});
    EXPECT_EQ(result.out, row.archive + "\n" + row.report);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    TFiles files = row.files;
    if (!WindowsTarget() && row.id != "links_below_it") {
      files.insert(files.end(), {"file", "lnk"});
    }
    if (row.archive == "../dest/a.res" && !std::count(files.begin(), files.end(), "a.res")) {
      files.emplace_back("a.res");
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(ListTree(dest), files);
    EXPECT_EQ(ReadBytes(archivePath), bytes) << "the archive changed";
    EXPECT_EQ(Snapshot(work_), work) << "the working directory changed";
    EXPECT_EQ(Snapshot(top / "outside"), outside);
    EXPECT_EQ(ReadBytes(top / "sentinel"), "untouched");
    EXPECT_FALSE(fs::exists(top / "x.bin"));
  }
}

// A directory that the user may not reach ends the run before anything is searched, as one that
// is missing does; one the user may reach but not write gets each entry's creation error.
TEST_F(E2ETest, DirectoriesTheUserMayNotUse) {
  if (WindowsTarget() || ::geteuid() != 0) GTEST_SKIP() << "runs unres as another user, on POSIX";
  fs::create_directories(scratch_ / "locked/dest");
  fs::create_directories(scratch_ / "readonly");
  fs::permissions(scratch_.Path(), fs::perms::all);
  fs::permissions(work_, fs::perms::all);
  fs::permissions(scratch_ / "locked", fs::perms::owner_all);
  fs::permissions(scratch_ / "readonly",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  TTestArchive archive{.entries = {Stored(u"x.bin", "x")}};
  Archive("work/a.res", archive);
  TRunOptions nobody;
  nobody.userId = 65534;
  TRunResult locked = Run({"-d", "../locked/dest", "a.res"}, nobody);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, "unres: ../locked/dest: permission denied\n");
  EXPECT_EQ(locked.status, 1);
  TRunResult readOnly = Run({"-d", "../readonly", "a.res"}, nobody);
  EXPECT_EQ(readOnly.out, "a.res\n  x.bin\n" + kRefused);
  EXPECT_EQ(readOnly.err, "");
  EXPECT_EQ(readOnly.status, 0);
  EXPECT_EQ(ListTree(scratch_ / "readonly"), TFiles{});
  EXPECT_EQ(Files(), TFiles{"a.res"});
}

// A wrong command line on a terminal's standard error also gets a usage line there; standard
// output holds the one line it always holds, and a right command line adds nothing.
TEST_F(E2ETest, UsageOnATerminal) {
  if (WindowsTarget() || !Emulator().empty()) GTEST_SKIP() << "a POSIX terminal";
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  auto shown = [master] {
    std::string text;
    char buffer[512];
    pollfd ready{master, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0 && (ready.revents & POLLIN) != 0) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  };
  TRunResult wrong = RunFromShell("exec 2>'" + slave + "'", {"-x", "a.res"});
  EXPECT_EQ(wrong.out, kWrong);
  EXPECT_EQ(wrong.status, 0);
  EXPECT_EQ(shown(), "usage: unres [-l | -t | -d DIR] MASK\r\n");
  TRunResult none = RunFromShell("exec 2>'" + slave + "'", {});
  EXPECT_EQ(none.out, kWrong);
  EXPECT_EQ(shown(), "usage: unres [-l | -t | -d DIR] MASK\r\n");
  TRunResult right = RunFromShell("exec 2>'" + slave + "'", {"-l", "none"});
  EXPECT_EQ(right.out, "No matches for \"none\"\n");
  EXPECT_EQ(shown(), "");
  ::close(master);
}

}  // namespace
}  // namespace unres::test
