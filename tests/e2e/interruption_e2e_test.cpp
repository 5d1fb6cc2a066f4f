// Interruptions by real signals, sent to the running program while a 200 MiB entry is being
// written: it starts nothing new, finishes what it has started and ends as the signal ends a
// process, so that the tree and the report are those of a one-thread run stopped after some entry.
// With the machine's threads and held to one processor (taskset), where it takes the sequential
// loop and so stops right after the large entry.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;

// ThreadSanitizer takes every signal itself and hands it to the program's handler later; one that
// comes while the handler's own is pending is not delivered by its default action.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr std::size_t kBigSize = std::size_t{200} << 20;

const std::string& BigContent() {
  static const std::string content = [] {
    std::string bytes(kBigSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
  }();
  return content;
}

// Whether this process, and so the program it starts, has a single processor.
bool OneProcessor() {
  cpu_set_t usable;
  return ::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) == 1;
}

enum class TProcessors : std::uint8_t { kAll, kOne };

class InterruptionE2ETest : public E2ETest {
 protected:
  // The archive: entries whose names sort as they come, each of its own time, written at
  // ../a.res; and the report of a run to the end.
  void MakeArchive(const std::vector<std::pair<std::string, std::string>>& files) {
    TTestArchive archive;
    report_ = "../a.res\n";
    names_.clear();
    for (const auto& [name, content] : files) {
      archive.entries.push_back(Stored(Utf16(name), content, TimeOf(names_.size())));
      names_.push_back(name);
      report_ += "  " + name + "\n";
    }
    Archive("a.res", archive);
    archive_ = std::move(archive);
  }
  static std::uint64_t TimeOf(std::size_t index) { return kY2KTicks + index * 10000000ULL; }

  // The 200 MiB entry and 100 small ones after it.
  void MakeLargeFirst() {
    std::vector<std::pair<std::string, std::string>> files = {{"big.bin", BigContent()}};
    for (int i = 1; i <= 100; ++i) {
      files.emplace_back(Numbered("s", 1000 + i) + ".txt", Numbered("small entry ", i));
    }
    MakeArchive(files);
  }

  // Runs unres on the archive in a fresh working directory; `whileRunning` as the harness calls
  // it, from `shell` (a command that ends in exec "$@") when one is given.
  TRunResult RunOn(TProcessors processors, const std::function<void(int)>& whileRunning,
                   const std::string& shell = "") {
    fs::remove_all(work_);
    fs::create_directory(work_);
    TRunOptions options;
    options.environment = {"TZ=UTC0"};
    options.whileRunning = whileRunning;
    std::vector<std::string> command;
    if (!shell.empty()) command = {"/bin/sh", "-c", shell, "sh"};
    if (processors == TProcessors::kOne) command.insert(command.end(), {"taskset", "-c", "0"});
    for (const std::string& word : Emulator()) command.push_back(word);
    command.push_back(UnresBinary());
    command.push_back("../a.res");
    TRunResult result = RunCommand(command, work_, options);
    result.out = LinesOf(result.out);
    result.err = LinesOf(result.err);
    return result;
  }

  // The size of the first entry's file now; -1 while it does not exist.
  long long FirstFileSize() const {
    struct stat info {};
    return ::stat((work_ / names_[0]).c_str(), &info) == 0 ? info.st_size : -1;
  }

  // Expects the tree of a run stopped after some entry: every file up to it complete, with its
  // time, and nothing else. Gives the count of entries extracted.
  std::size_t ExpectPrefixTree() {
    std::size_t kept = 0;
    while (kept < names_.size() && fs::exists(work_ / names_[kept])) ++kept;
    TFiles expected(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(Files(), expected) << "not the files of the first " << kept << " entries";
    for (std::size_t i = 0; i < kept; ++i) {
      struct stat info = Stat(names_[i]);
      EXPECT_EQ(info.st_mtim.tv_sec, kY2KUnix + static_cast<std::int64_t>(i)) << names_[i];
      EXPECT_EQ(info.st_mtim.tv_nsec, 123456700) << names_[i];
      // Not EXPECT_EQ: a 200 MiB difference is not worth printing.
      EXPECT_TRUE(Content(names_[i]) == archive_.entries[i].content)
          << names_[i] << ": " << info.st_size << " bytes";
    }
    return kept;
  }

  void ExpectReportPrefix(const std::string& shown) {
    EXPECT_EQ(report_.substr(0, shown.size()), shown)
        << "not a prefix of the report of a run to the end";
  }

  TTestArchive archive_;
  std::vector<std::string> names_;
  std::string report_;
};

struct TInterruptCase {
  int signal;
  TProcessors processors;
};

TEST_F(InterruptionE2ETest, ASignalWhileAnEntryIsWrittenEndsAfterWhatHasStarted) {
  std::vector<TInterruptCase> cases;
  // A Windows console has no hangup or termination signal: under Wine only SIGINT, which Wine
  // makes the console's Ctrl-C.
  for (int signal :
       WindowsTarget() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP}) {
    cases.push_back({signal, TProcessors::kAll});
    cases.push_back({signal, TProcessors::kOne});
  }
  MakeLargeFirst();
  for (const TInterruptCase& run : cases) {
    bool one = run.processors == TProcessors::kOne || OneProcessor();
    SCOPED_TRACE(std::string(::strsignal(run.signal)) + (one ? ", one processor" : ", threads"));
    // The signal goes as soon as the large file exists, while its bytes are written; should it
    // miss that moment (a busy machine), the run is made again.
    long long sizeAtSignal = -1;
    TRunResult result;
    for (int attempt = 0; attempt < 3 && (sizeAtSignal < 0 || sizeAtSignal == kBigSize);
         ++attempt) {
      sizeAtSignal = -1;
      result = RunOn(run.processors, [&](int pid) {
        if (sizeAtSignal >= 0) return;
        long long size = FirstFileSize();
        if (size < 0) return;
        sizeAtSignal = size;
        ::kill(pid, run.signal);
      });
    }
    ASSERT_GE(sizeAtSignal, 0) << "the run ended before the large file was made:\n" << result.out;
    ASSERT_LT(sizeAtSignal, static_cast<long long>(kBigSize))
        << "the signal never came while the large file was written";
    if (WindowsTarget()) {
      // ExitProcess(STATUS_CONTROL_C_EXIT), of which a Unix exit status keeps the low byte.
      EXPECT_EQ(result.status, 0x3A);
    } else {
      EXPECT_EQ(result.signal, run.signal) << "exit status " << result.status;
    }
    EXPECT_EQ(result.err, "");
    ExpectReportPrefix(result.out);
    std::size_t kept = ExpectPrefixTree();
    EXPECT_GE(kept, 1U) << "the entry being written was not finished";
    // One thread finishes the entry it is on and starts no other. On Windows the console handler
    // runs on a thread the system starts after the interrupt, so a few more small entries may be
    // finished first; the tree is still a prefix.
    if (one && !WindowsTarget()) {
      EXPECT_EQ(kept, 1U);
    }
    std::printf("%s, %s: signal at %lld bytes of the large file; %zu of %zu entries extracted\n",
                ::strsignal(run.signal), one ? "one processor" : "threads", sizeAtSignal, kept,
                names_.size());
  }
}

// The program stopped (SIGSTOP) while the large file is written, two signals sent, then let go on:
// the lower-numbered one is delivered first (`first` here) and only asks the run to stop; the
// other ends it at once, by its own default action.
TEST_F(InterruptionE2ETest, ASecondSignalEndsTheRunAtOnce) {
  if (WindowsTarget()) GTEST_SKIP() << "POSIX signals: a console sends one kind of interrupt";
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer delivers signals itself";
  MakeLargeFirst();
  struct TSecondCase {
    int first;
    int second;
  };
  for (TSecondCase run :
       {TSecondCase{SIGINT, SIGTERM}, TSecondCase{SIGHUP, SIGINT}, TSecondCase{SIGHUP, SIGTERM}}) {
    for (TProcessors processors : {TProcessors::kAll, TProcessors::kOne}) {
      SCOPED_TRACE(std::string(::strsignal(run.first)) + " then " + ::strsignal(run.second) +
                   (processors == TProcessors::kOne ? ", one processor" : ", threads"));
      bool sent = false;
      TRunResult result = RunOn(processors, [&](int pid) {
        if (sent || FirstFileSize() < 0) return;
        sent = true;
        ::kill(pid, SIGSTOP);
        // Stopped: both signals are pending when it goes on, the lower-numbered delivered first.
        for (int i = 0; i < 1000; ++i) {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string line;
          std::getline(stat, line);
          std::size_t state = line.rfind(')');
          if (state != std::string::npos && line.compare(state, 3, ") T") == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, run.first);
        ::kill(pid, run.second);
        ::kill(pid, SIGCONT);
      });
      ASSERT_TRUE(sent) << "the run ended before the large file was made";
      EXPECT_EQ(result.signal, run.second) << "exit status " << result.status;
      EXPECT_EQ(result.err, "");
    }
  }
}

// A command started to ignore a hangup, as nohup starts it, runs to the end through one.
TEST_F(InterruptionE2ETest, AnIgnoredSignalStaysIgnored) {
  if (WindowsTarget()) GTEST_SKIP() << "POSIX signals";
  MakeLargeFirst();
  bool sent = false;
  TRunResult result = RunOn(
      TProcessors::kAll,
      [&](int pid) {
        if (sent || FirstFileSize() < 0) return;
        sent = true;
        ::kill(pid, SIGHUP);
      },
      "trap '' HUP; exec \"$@\"");
  ASSERT_TRUE(sent) << "the run ended before the large file was made";
  EXPECT_EQ(result.status, 0) << "signal " << result.signal;
  EXPECT_EQ(result.out, report_);
  EXPECT_EQ(ExpectPrefixTree(), names_.size());
}

// Standard output a FIFO that the test opens but does not read: the report fills it, and the write
// that waits for it holds the run (on the threads, no new entry starts while it lasts). SIGINT
// then ends the run after what it has started, whether the reader stays (the lines that did not
// go out are dropped) or leaves at once (the failed writes after the signal are no last resort).
TEST_F(InterruptionE2ETest, ASignalEndsARunThatWaitsForStandardOutput) {
  if (WindowsTarget()) GTEST_SKIP() << "a FIFO is no Windows pipe";
  // Some 1.7 MB of report: its first write (at 1 MiB) comes long before the end, and fills the
  // 64 KiB a pipe holds.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 8000; ++i) {
    std::string name = Numbered("f", 10000 + i);
    files.emplace_back(name + std::string(200, 'x'), name);
  }
  MakeArchive(files);
  fs::path fifo = scratch_ / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool readerStays : {true, false}) {
    for (TProcessors processors : {TProcessors::kAll, TProcessors::kOne}) {
      SCOPED_TRACE(std::string(readerStays ? "the reader stays" : "the reader leaves") +
                   (processors == TProcessors::kOne ? ", one processor" : ", threads"));
      int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      bool sent = false;
      int lastQueued = 0;
      int still = 0;
      TRunResult result = RunOn(
          processors,
          [&](int pid) {
            // Full: what it holds stays the same for some 100 ms (its pages are not all filled).
            int queued = 0;
            if (sent || ::ioctl(reader, FIONREAD, &queued) != 0 || queued < 4096) return;
            still = queued == lastQueued ? still + 1 : 0;
            lastQueued = queued;
            if (still < 50) return;
            sent = true;
            ::kill(pid, SIGINT);
            if (!readerStays) {
              ::close(reader);
              reader = -1;
            }
          },
          "exec \"$@\" >'" + fifo.string() + "'");
      std::string shown;
      if (reader >= 0) {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
          shown.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(reader);
      }
      ASSERT_TRUE(sent) << "standard output was never full";
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.signal, SIGINT) << "exit status " << result.status;
      EXPECT_EQ(result.err, "");
      ExpectReportPrefix(shown);
      std::size_t kept = ExpectPrefixTree();
      EXPECT_LT(kept, names_.size()) << "the run went on to the end";
      std::printf("%s: %zu bytes of report shown, %zu of %zu entries extracted\n",
                  readerStays ? "reader stays" : "reader leaves", shown.size(), kept,
                  names_.size());
    }
  }
}

}  // namespace
}  // namespace unres::test
