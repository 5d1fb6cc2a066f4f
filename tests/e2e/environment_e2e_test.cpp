// The run in the environment users give it, each condition real: a shell's rlimits, a match swapped
// by another process while the run goes on, a drop box written by an unprivileged user, a standard
// output that cannot be written.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

namespace fs = std::filesystem;

class EnvironmentTest : public E2ETest {
 protected:
  void SetUp() override {
    if (WindowsTarget()) GTEST_SKIP() << "conditions of the POSIX build";
  }

  // Gives the scratch tree to the unprivileged user the runs below use.
  void HandOver() {
    for (const auto& item : fs::recursive_directory_iterator(scratch_.Path())) {
      ASSERT_EQ(::lchown(item.path().c_str(), kNobody, kNobody), 0) << item.path();
    }
    ASSERT_EQ(::chown(scratch_.Path().c_str(), kNobody, kNobody), 0);
  }

  static constexpr unsigned kNobody = 65534;
};

TEST_F(EnvironmentTest, AReportThatHitsTheFileSizeLimitIsALastResort) {
  TTestArchive archive;
  for (int i = 0; i < 100; ++i) archive.entries.push_back(Stored(Utf16(Numbered("n", i)), "x"));
  Archive("a.res", archive);
  TRunOptions limited;
  limited.fileSizeLimit = 512;  // the report file is limited too; the entries are not
  TRunResult result = Run({"../a.res"}, limited);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "unres: cannot write to standard output\n");
  EXPECT_EQ(result.out.size(), 512u);
}

TEST_F(EnvironmentTest, AMatchReplacedAfterTheSearchIsNotAccessible) {
  // The first archive keeps the run busy while the second is replaced behind its back.
  TTestArchive busy;
  for (int i = 0; i < 4000; ++i) busy.entries.push_back(Stored(Utf16(Numbered("f", i)), "b"));
  TTestArchive small;
  small.entries = {Stored(u"late.bin", "late")};
  for (const char* kind : {"fifo", "directory"}) {
    for (int attempt = 0;; ++attempt) {
      fs::remove_all(work_);
      fs::create_directory(work_);
      Archive("work/a.res", busy);
      Archive("work/b.res", small);
      Archive("work/c.res", small);
      std::atomic<bool> swapped = false;
      std::thread swapper([&] {
        while (!fs::exists(work_ / "f0")) std::this_thread::yield();
        fs::remove(work_ / "b.res");
        if (std::string(kind) == "fifo") {
          ::mkfifo((work_ / "b.res").c_str(), 0644);
        } else {
          fs::create_directory(work_ / "b.res");
        }
        swapped = true;
      });
      TRunOptions options;
      options.timeout = std::chrono::seconds(20);
      TRunResult result = Run({"*.res"}, options);
      swapper.join();
      ASSERT_TRUE(swapped);
      EXPECT_FALSE(result.timedOut) << kind << ": the open must never block";
      std::size_t at = result.out.find("b.res\n");
      ASSERT_NE(at, std::string::npos) << kind;
      if (result.out.compare(at, 19, "b.res\n  late.bin\n") == 0 && attempt < 5) {
        continue;  // the run reached b.res before it was replaced: try again
      }
      EXPECT_EQ(result.out.substr(at), "b.res\n  not accessible\nc.res\n  late.bin\n") << kind;
      EXPECT_EQ(result.status, 0) << kind;
      EXPECT_EQ(result.err, "") << kind;
      EXPECT_EQ(Content("late.bin"), "late");
      break;
    }
  }
}

TEST_F(EnvironmentTest, DropBoxesAndSearchOnlyDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  if (!Emulator().empty()) GTEST_SKIP() << "the user and the umask would bind the emulator too";
  TTestArchive archive;
  archive.entries = {Stored(u"top.bin", "top"), Stored(u"box\\in.bin", "in"),
                     Stored(u"new\\deep\\made.bin", "made", kY2KTicks),
                     Stored(u"link\\x.bin", "evil")};
  Archive("a.res", archive);
  fs::create_directory(work_ / "box");
  fs::create_directory(scratch_ / "outside");
  fs::create_directory_symlink(scratch_ / "outside", work_ / "link");
  HandOver();
  // The working directory and an existing subdirectory: write and search, no read; and a umask
  // that makes the directories of the run write-and-search-only as well.
  fs::permissions(work_, fs::perms::owner_write | fs::perms::owner_exec);
  fs::permissions(work_ / "box", fs::perms::owner_write | fs::perms::owner_exec);
  TRunOptions nobody;
  nobody.userId = kNobody;
  TRunResult result = RunFromShell("umask 0444", {"../a.res"}, nobody);
  EXPECT_EQ(result.out,
            "../a.res\n  top.bin\n  box\\in.bin\n  new\\deep\\made.bin\n  link\\x.bin\n"
            "    file creation error\n");
  EXPECT_EQ(result.status, 0);
  fs::permissions(work_, fs::perms::owner_all);
  fs::permissions(work_ / "box", fs::perms::owner_all);
  EXPECT_EQ(Content("top.bin"), "top");
  EXPECT_EQ(Content("box/in.bin"), "in");
  EXPECT_EQ((Stat("new").st_mode & 07777), 0333u) << "made under the umask";
  fs::permissions(work_ / "new", fs::perms::owner_all);
  fs::permissions(work_ / "new/deep", fs::perms::owner_all);
  EXPECT_EQ(Content("new/deep/made.bin"), "made");
  EXPECT_EQ(Stat("new/deep/made.bin").st_mtim.tv_sec, kY2KUnix);
  EXPECT_EQ(ListTree(scratch_ / "outside"), TFiles{}) << "links are still refused";
}

TEST_F(EnvironmentTest, StorageKeptFromEarlierEntriesNeverFailsALaterOne) {
  if (kSanitized) GTEST_SKIP() << "sanitizers cannot run under a low address-space limit";
  if (!Emulator().empty()) GTEST_SKIP() << "the address-space limit would bind the emulator too";
  // Each entry fits under the limit on its own; both together do not.
  TTestEntry stored = Stored(u"stored.bin", std::string(64 << 20, 's'));
  TTestEntry packed = Zlib(u"packed.bin", std::string(96 << 20, 'z'));
  TRunOptions limited;
  limited.addressSpaceLimit = 140ULL << 20;
  for (bool storedFirst : {true, false}) {
    TTestArchive archive;
    archive.entries = storedFirst ? std::vector<TTestEntry>{stored, packed}
                                  : std::vector<TTestEntry>{packed, stored};
    Archive("a.res", archive);
    std::string report = "../a.res\n  ";
    report += storedFirst ? "stored.bin\n  packed.bin\n" : "packed.bin\n  stored.bin\n";
    Expect("../a.res", report, limited);
    EXPECT_EQ(Stat("stored.bin").st_size, 64 << 20);
    EXPECT_EQ(Stat("packed.bin").st_size, 96 << 20);
    fs::remove(work_ / "stored.bin");
    fs::remove(work_ / "packed.bin");
  }
}

TEST_F(EnvironmentTest, RunningOutOfDescriptorsFailsNoLaterEntry) {
  if (!Emulator().empty()) GTEST_SKIP() << "the descriptor limit would bind the emulator too";
  // Twenty levels need more descriptors than the limit leaves when every level is kept.
  std::string deep;
  for (int level = 0; level < 20; ++level) deep += "level" + std::to_string(level) + "\\";
  TTestArchive archive;
  archive.entries = {Stored(Utf16(deep + "deep.bin"), "deep"), Stored(u"top.txt", "top")};
  Archive("a.res", archive);
  TRunResult result = RunFromShell("ulimit -n 16", {"../a.res"});
  EXPECT_EQ(result.out, "../a.res\n  " + deep + "deep.bin\n  top.txt\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Content("top.txt"), "top");
  std::string path;
  for (int level = 0; level < 20; ++level) path += "level" + std::to_string(level) + "/";
  EXPECT_EQ(Content(path + "deep.bin"), "deep");
}

TEST_F(EnvironmentTest, AStandardOutputThatCannotBeWrittenEndsTheRunFirst) {
  TTestArchive archive;
  archive.entries = {Stored(u"one.bin", "1"), Stored(u"two.bin", "2")};
  Archive("work/a.res", archive);
  TRunResult result = RunFromShell("exec >/dev/full", {"a.res"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "unres: cannot write to standard output\n");
  EXPECT_EQ(Files(), TFiles{"a.res"}) << "nothing extracted";
}

}  // namespace
}  // namespace unres::test
