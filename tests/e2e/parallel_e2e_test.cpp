// The run with the machine's threads under the conditions that break a schedule that reasons about
// spellings, each condition real: a name that climbs past the root, two spellings of one directory,
// descriptors inherited from the parent, an address-space limit, a terminal that stops taking
// output. Each expects exactly what one thread gives.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;

class ParallelE2ETest : public E2ETest {};

// An entry that takes a while to decode, so that the entries after it are placed and written while
// it decodes.
TTestEntry Slow(const std::u16string& name) {
  return Zlib(name, std::string(std::size_t{48} << 20, 'z'));
}

TEST_F(ParallelE2ETest, ANameThatClimbsPastTheRootMeetsTheSameNameUnderIt) {
  // As many '..' as the working directory is deep and one more, then its own components: placed
  // with the climb stopped at the root (or the drive), it names d\f below the working directory.
  std::string name;
  std::vector<std::string> parts;
  for (const fs::path& part : fs::absolute(work_).relative_path()) parts.push_back(part.string());
  for (std::size_t i = 0; i <= parts.size(); ++i) name += "..\\";
  for (const std::string& part : parts) name += part + "\\";
  name += "d\\f";
  TTestArchive archive;
  archive.entries = {Slow(u"d"), Stored(Utf16(name), "under d")};
  Archive("a.res", archive);
  Expect("../a.res", "../a.res\n  d\n  " + name + "\n    file creation error\n");
  EXPECT_EQ(Stat("d").st_size, 48 << 20);
  EXPECT_TRUE(fs::is_regular_file(work_ / "d"));
}

TEST_F(ParallelE2ETest, TwoSpellingsOfOneDirectoryMeet) {
  fs::create_directory(work_ / "real");
  struct TUnmount {
    fs::path at;
    ~TUnmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount;
  if (WindowsTarget()) {
    // Under Wine a symbolic link to a directory is a reparse point, as a junction is.
    fs::create_directory_symlink("real", work_ / "alias");
  } else {
    fs::create_directory(work_ / "alias");
    if (::mount((work_ / "real").c_str(), (work_ / "alias").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      GTEST_SKIP() << "no bind mount can be made here (needs root)";
    }
    unmount.at = work_ / "alias";
  }
  TTestArchive archive;
  archive.entries = {Slow(u"real\\f.bin"), Stored(u"alias\\f.bin", "second")};
  Archive("a.res", archive);
  Expect("../a.res", "../a.res\n  real\\f.bin\n  alias\\f.bin\n");
  EXPECT_EQ(Stat("real/f.bin").st_size, 6);
  if (Stat("real/f.bin").st_size == 6) {
    EXPECT_EQ(Content("real/f.bin"), "second");
  }
}

TEST_F(ParallelE2ETest, DescriptorsInheritedFromTheParentFailNoEntry) {
  if (WindowsTarget() || !Emulator().empty()) GTEST_SKIP() << "POSIX descriptors of the program";
  TTestArchive archive;
  std::string report = "../a.res\n";
  for (int i = 0; i < 300; ++i) {
    std::string name = Numbered("d", i) + "\\f.bin";
    archive.entries.push_back(Stored(Utf16(name), Numbered("content ", i)));
    report += "  " + name + "\n";
  }
  Archive("a.res", archive);
  TRunOptions options;
  options.descriptorLimit = 128;
  options.inheritedDescriptors = 110;
  Expect("../a.res", report, options);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Content(Numbered("d", i) + "/f.bin"), Numbered("content ", i)) << i;
  }
}

TEST_F(ParallelE2ETest, TheRunFitsTheAddressSpaceOfOneThread) {
  if (kSanitized) GTEST_SKIP() << "sanitizers cannot run under a low address-space limit";
  if (WindowsTarget() || !Emulator().empty()) GTEST_SKIP() << "the limit would bind the emulator";
  // Threads that allocate would each reserve an arena of their own, and entries in flight hold
  // buffers beside the large one: the run with threads must fit where one thread fits, plus its
  // stacks and decoders.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 300 * kMiB;
  constexpr std::size_t kAllowance = 16 * kMiB;
  // Small entries first, so that the workers have converted times before the large one comes.
  TTestArchive archive;
  std::string report = "../a.res\n";
  for (int i = 0; i < 40; ++i) {
    if (i == 20) {
      archive.entries.push_back(Zlib(u"big.bin", std::string(kSize, 'b')));
      report += "  big.bin\n";
    }
    archive.entries.push_back(Stored(Utf16(Numbered("small", i)), "s"));
    report += "  " + Numbered("small", i) + "\n";
  }
  Archive("a.res", archive);
  TRunOptions limited;
  // A zone of the system's own, which the first conversion to local time reads in.
  limited.environment = {"TZ=UTC0"};
  if (fs::exists("/usr/share/zoneinfo/Europe/Berlin")) limited.environment = {"TZ=Europe/Berlin"};
  auto clear = [&] {
    for (const fs::directory_entry& left : fs::directory_iterator(work_)) fs::remove_all(left);
  };
  auto fits = [&](std::size_t limit, bool oneProcessor) {
    clear();
    limited.addressSpaceLimit = limit;
    std::vector<std::string> command;
    if (oneProcessor) command = {"/usr/bin/taskset", "-c", "0"};
    command.push_back(UnresBinary());
    command.push_back("../a.res");
    TRunResult result = RunCommand(command, work_, limited);
    return result.status == 0 && LinesOf(result.out) == report;
  };
  // The least limit, to a MiB, under which one processor extracts everything.
  std::size_t fails = kSize;
  std::size_t passes = kSize + 64 * kMiB;
  ASSERT_TRUE(fits(passes, true)) << "one thread needs more than the entry and 64 MiB";
  while (passes - fails > kMiB) {
    std::size_t middle = fails + (passes - fails) / 2 / kMiB * kMiB;
    (fits(middle, true) ? passes : fails) = middle;
  }
  clear();
  Expect("../a.res", report, [&] {
    TRunOptions options = limited;
    options.addressSpaceLimit = passes + kAllowance;
    return options;
  }());
  EXPECT_EQ(Stat("big.bin").st_size, static_cast<off_t>(kSize))
      << "one thread fits in " << passes / kMiB << " MiB";
}

constexpr int kNoTerminal = INT_MIN;

// The files in the working directory whose name lines the report has not yet written, while a
// terminal takes no output, with the program's threads or with one processor (kNoTerminal when no
// terminal can be had).
int FilesAheadOfTheReport(const fs::path& work, const std::string& archive, bool oneProcessor) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return kNoTerminal;
  std::string slave = ::ptsname(master);
  std::vector<std::string> words;
  if (oneProcessor) words = {"/usr/bin/taskset", "-c", "0"};
  words.push_back(UnresBinary());
  words.push_back(archive);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string zone = "TZ=UTC0";
  char* envp[] = {zone.data(), nullptr};
  std::string directory = work.string();
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    int terminal = ::open(slave.c_str(), O_RDWR);
    if (terminal < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    struct termios raw;
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    ::dup2(terminal, 1);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  // The run stops once the terminal's buffer is full: no file appears for a second.
  std::size_t files = 0;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t now = ListTree(work).size();
    still = now == files ? still + 1 : 0;
    files = now;
  }
  std::string shown;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[65536];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  int names = 0;
  for (std::size_t at = shown.find("\n  "); at != std::string::npos;
       at = shown.find("\n  ", at + 1)) {
    ++names;
  }
  // Let it finish.
  ::fcntl(master, F_SETFL, 0);
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  return static_cast<int>(files) - names;
}

TEST_F(ParallelE2ETest, ATerminalThatStopsTakingOutputStopsTheWork) {
  if (WindowsTarget() || !Emulator().empty()) GTEST_SKIP() << "a POSIX terminal";
  // The run is seen to stop by the files it makes: on one processor, or slowed down by a
  // sanitizer, a pause is no stop.
  if (kSanitized) GTEST_SKIP() << "too slow under a sanitizer to tell a stop";
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 2) {
    GTEST_SKIP() << "one processor";
  }
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset";
  // Long names fill the terminal's buffer soon; entries that take a while to decode keep the
  // workers behind the loading thread, so that entries wait for them.
  TTestArchive archive;
  for (int i = 0; i < 800; ++i) {
    archive.entries.push_back(
        Zlib(Utf16(Numbered("f", i) + std::string(150, 'n')),
             std::string(std::size_t{256} << 10, static_cast<char>('a' + i % 26))));
  }
  Archive("a.res", archive);
  int alone = FilesAheadOfTheReport(work_, "../a.res", true);
  fs::remove_all(work_);
  fs::create_directory(work_);
  int threads = FilesAheadOfTheReport(work_, "../a.res", false);
  ASSERT_NE(alone, kNoTerminal);
  // Beyond what one thread runs ahead: at most the entries with the workers (8 at most) and the
  // one whose line is being written.
  EXPECT_LE(threads, alone + 9) << "one processor: " << alone;
  std::printf("ahead of the report: %d with threads, %d on one processor\n", threads, alone);
}

}  // namespace
}  // namespace unres::test
