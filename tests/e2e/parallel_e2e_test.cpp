// The run with the machine's threads under the conditions that break a schedule that reasons about
// spellings, each condition real: a name that climbs past the root, two spellings of one directory,
// descriptors inherited from the parent, an address-space limit, a terminal that stops taking
// output. Each expects exactly what one thread gives; on the terminal, which one thread never runs
// ahead of, no more entries ahead of the last line written than there are workers.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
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
  if (WindowsTarget()) {
    // No output path passes through a reparse point: the later entry is refused, and the earlier
    // one's bytes stay.
    Expect("../a.res", "../a.res\n  real\\f.bin\n  alias\\f.bin\n    file creation error\n");
    EXPECT_EQ(Stat("real/f.bin").st_size, 48 << 20);
    return;
  }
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

// Runs ../a.res under address-space limits and expects `report` with status 0 each time.
class AddressSpaceE2ETest : public ParallelE2ETest {
 protected:
  static constexpr std::size_t kMiB = std::size_t{1} << 20;
  // What the run with threads may take beyond one processor's least: its stacks and decoders.
  static constexpr std::size_t kAllowance = 16 * kMiB;

  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "sanitizers cannot run under a low address-space limit";
    if (WindowsTarget() || !Emulator().empty()) GTEST_SKIP() << "the limit would bind the emulator";
    // A zone of the system's own, which the first conversion to local time reads in.
    limited_.environment = {"TZ=UTC0"};
    if (fs::exists("/usr/share/zoneinfo/Europe/Berlin"))
      limited_.environment = {"TZ=Europe/Berlin"};
  }

  // Whether the run extracts everything under `limit`, on one processor or on all of them.
  bool Fits(std::size_t limit, bool oneProcessor) {
    for (const fs::directory_entry& left : fs::directory_iterator(work_)) fs::remove_all(left);
    limited_.addressSpaceLimit = limit;
    std::vector<std::string> command;
    if (oneProcessor) command = {"/usr/bin/taskset", "-c", "0"};
    command.push_back(UnresBinary());
    command.push_back("../a.res");
    TRunResult result = RunCommand(command, work_, limited_);
    last_ = result.out + result.err;
    return result.status == 0 && LinesOf(result.out) == report_;
  }

  // The least limit, to a MiB, under which one processor extracts everything: above `fails`, at
  // most `passes`.
  std::size_t OneProcessorLeast(std::size_t fails, std::size_t passes) {
    EXPECT_TRUE(Fits(passes, true)) << "one thread needs more than " << passes / kMiB << " MiB";
    while (passes - fails > kMiB) {
      std::size_t middle = fails + (passes - fails) / 2 / kMiB * kMiB;
      (Fits(middle, true) ? passes : fails) = middle;
    }
    return passes;
  }

  // Whether the run with threads fits one processor's least and the allowance.
  bool ThreadsFitWithTheAllowance(std::size_t oneProcessor) {
    bool fits = Fits(oneProcessor + kAllowance, false);
    EXPECT_TRUE(fits) << "one thread fits in " << oneProcessor / kMiB << " MiB; with threads, in "
                      << (oneProcessor + kAllowance) / kMiB << " MiB:\n"
                      << last_.substr(0, 2000);
    return fits;
  }

  std::string report_ = "../a.res\n";
  TRunOptions limited_;
  std::string last_;
};

TEST_F(AddressSpaceE2ETest, TheRunFitsTheAddressSpaceOfOneThread) {
  // Threads that allocate would each reserve an arena of their own, and entries in flight hold
  // buffers beside the large one: the run with threads must fit where one thread fits, plus its
  // stacks and decoders.
  constexpr std::size_t kSize = 300 * kMiB;
  // Small entries first, so that the workers have converted times before the large one comes.
  TTestArchive archive;
  for (int i = 0; i < 40; ++i) {
    if (i == 20) {
      archive.entries.push_back(Zlib(u"big.bin", std::string(kSize, 'b')));
      report_ += "  big.bin\n";
    }
    archive.entries.push_back(Stored(Utf16(Numbered("small", i)), "s"));
    report_ += "  " + Numbered("small", i) + "\n";
  }
  Archive("a.res", archive);
  std::size_t oneProcessor = OneProcessorLeast(kSize, kSize + 64 * kMiB);
  if (!ThreadsFitWithTheAllowance(oneProcessor)) return;
  EXPECT_EQ(Stat("big.bin").st_size, static_cast<off_t>(kSize));
}

TEST_F(AddressSpaceE2ETest, FreedBuffersGiveTheirAddressSpaceBack) {
  // Entries of 1 to 31 MiB, twice: buffers of every size are obtained and given back over and
  // over. A heap that serves them keeps the range of a freed block in its middle, and the next,
  // larger buffer needs a range of its own; a buffer given back whole to the system leaves room.
  TTestArchive archive;
  for (char round : {'a', 'b'}) {
    for (std::size_t mib = 1; mib <= 31; ++mib) {
      std::string name = std::string(1, round) + Numbered("", static_cast<int>(mib)) + ".bin";
      archive.entries.push_back(Zlib(Utf16(name), std::string(mib * kMiB, round)));
      report_ += "  " + name + "\n";
    }
  }
  Archive("a.res", archive);
  std::size_t oneProcessor = OneProcessorLeast(31 * kMiB, 31 * kMiB + 64 * kMiB);
  if (!ThreadsFitWithTheAllowance(oneProcessor)) return;
  for (char round : {'a', 'b'}) {
    for (int mib = 1; mib <= 31; ++mib) {
      std::string name = std::string(1, round) + Numbered("", mib) + ".bin";
      EXPECT_EQ(Stat(name).st_size, static_cast<off_t>(mib * kMiB)) << name;
    }
  }
}

// The master side of a pseudo-terminal, read as a terminal emulator reads it.
class TTerminal {
 public:
  TTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slave_ = ::ptsname(master_);
    }
  }
  ~TTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  TTerminal(const TTerminal&) = delete;
  TTerminal& operator=(const TTerminal&) = delete;

  const std::string& Slave() const { return slave_; }
  const std::string& Shown() const { return shown_; }
  // Takes in what has reached the terminal, waiting up to `wait` for each next piece.
  void Read(int waitMs) {
    char buffer[4096];
    pollfd ready{master_, POLLIN, 0};
    while (::poll(&ready, 1, waitMs) > 0 && (ready.revents & POLLIN) != 0) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void Type(char key) { EXPECT_EQ(::write(master_, &key, 1), 1); }

 private:
  int master_;
  std::string slave_;
  std::string shown_;
};

// How the terminal stops taking output: the user's Ctrl-S (with IXON, as a terminal starts), or
// a program on the terminal that stops it (tcflow).
enum class TStop : std::uint8_t { kCtrlS, kTcflow };

TEST_F(ParallelE2ETest, ATerminalThatStopsTakingOutputStopsTheWork) {
  if (WindowsTarget() || !Emulator().empty()) GTEST_SKIP() << "a POSIX terminal";
  // A worker for each processor, at most 8: the entries that may run ahead of the last line
  // written. One thread writes each name before it touches the entry.
  cpu_set_t usable;
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  const int workers = std::min(CPU_COUNT(&usable), 8);
  // Entries that take a while to decode beside small stored ones, over directories: the workers
  // fall behind the loading thread, so that entries are queued for them when the terminal stops.
  constexpr int kEntries = 600;
  TTestArchive archive;
  std::vector<std::string> names;
  for (int i = 0; i < kEntries; ++i) {
    names.push_back(Numbered("d", i % 20) + "\\" + Numbered("f", i));
    std::string content(i % 3 == 0 ? std::size_t{4} << 10 : std::size_t{256} << 10,
                        static_cast<char>('a' + i % 26));
    archive.entries.push_back(i % 3 == 0 ? Stored(Utf16(names.back()), content)
                                         : Zlib(Utf16(names.back()), content));
  }
  Archive("a.res", archive);
  // Of the files in the working directory, those whose name lines have not reached the terminal.
  auto ahead = [&](const TTerminal& terminal) {
    int count = 0;
    for (std::string file : Files()) {
      if (file.back() == '/') continue;
      std::replace(file.begin(), file.end(), '/', '\\');
      if (terminal.Shown().find("  " + file + "\r\n") == std::string::npos) ++count;
    }
    return count;
  };
  auto shownNames = [&](const TTerminal& terminal) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& name) {
      return terminal.Shown().find("  " + name + "\r\n") != std::string::npos;
    });
  };
  for (TStop stop : {TStop::kCtrlS, TStop::kTcflow}) {
    SCOPED_TRACE(stop == TStop::kCtrlS ? "Ctrl-S" : "tcflow");
    fs::remove_all(work_);
    fs::create_directory(work_);
    TTerminal terminal;
    ASSERT_FALSE(terminal.Slave().empty()) << "no pseudo-terminal";
    int slave = ::open(terminal.Slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Stopped once a sixth of the names are shown; interrupted once no file has appeared for a
    // second, what the stopped terminal holds counted.
    int stage = 0;
    int whileStopped = -1;
    std::size_t files = 0;
    int still = 0;
    auto next = std::chrono::steady_clock::now();
    TRunOptions options;
    options.terminal = terminal.Slave();
    options.whileRunning = [&](int) {
      terminal.Read(0);
      if (stage == 0 && shownNames(terminal) >= kEntries / 6) {
        if (stop == TStop::kCtrlS) {
          terminal.Type('\x13');
        } else {
          EXPECT_EQ(::tcflow(slave, TCOOFF), 0);
        }
        stage = 1;
      } else if (stage == 1 && std::chrono::steady_clock::now() >= next) {
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        std::size_t now = Files().size();
        still = now == files ? still + 1 : 0;
        files = now;
        if (still == 10) {
          terminal.Read(100);
          whileStopped = ahead(terminal);
          terminal.Type('\x03');
          stage = 2;
        }
      }
    };
    TRunResult result = Run({"../a.res"}, options);
    ::close(slave);
    terminal.Read(100);
    ASSERT_EQ(stage, 2) << "the run ended before the terminal stopped it; shown:\n"
                        << terminal.Shown();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, SIGINT) << "not ended by Ctrl-C, exit status " << result.status;
    // Short of the end: the stopped terminal stopped the run. (How far it got first depends on how
    // soon this process saw the names, which on one processor can be late.)
    EXPECT_LT(shownNames(terminal), kEntries);
    // The files of a run stopped after one entry: every entry up to the last one extracted, each
    // complete.
    int extracted = 0;
    int last = -1;
    for (int i = 0; i < kEntries; ++i) {
      std::string file = names[i];
      std::replace(file.begin(), file.end(), '\\', '/');
      struct stat info {};
      if (::stat((work_ / file).c_str(), &info) != 0) continue;
      ++extracted;
      last = i;
      EXPECT_EQ(info.st_size, i % 3 == 0 ? 4 << 10 : 256 << 10) << file;
    }
    EXPECT_EQ(extracted, last + 1) << "not the files of the first entries";
    int afterInterrupt = ahead(terminal);
    EXPECT_LE(whileStopped, workers) << shownNames(terminal) << " names shown";
    EXPECT_LE(afterInterrupt, workers) << shownNames(terminal) << " names shown";
    std::printf("%s: %d names shown; files ahead of them %d while stopped, %d after Ctrl-C\n",
                stop == TStop::kCtrlS ? "Ctrl-S" : "tcflow", static_cast<int>(shownNames(terminal)),
                whileStopped, afterInterrupt);
  }
}

}  // namespace
}  // namespace unres::test
