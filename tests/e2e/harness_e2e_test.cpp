// The harness itself: whatever the test process has set up, a program starts as a shell starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/run_process.h"
#include "support/test_util.h"

namespace unres::test {
namespace {

// The value of `field` in a /proc/<pid>/status text.
std::string StatusField(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t:", field.size()));
  }
  return "<no " + field + ">";
}

TEST(Harness, StartsProgramsWithDefaultSignalsAndAnEmptyMask) {
  // The test process ignores what a program might ignore for itself, and blocks two signals.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction pipeBefore {};
  struct sigaction sizeBefore {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipeBefore), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &sizeBefore), 0);
  sigset_t blocked;
  sigset_t maskBefore;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &maskBefore), 0);
  std::string parent = ReadBytes("/proc/self/status");

  TScratchDir scratch;
  TRunOptions limited;
  limited.fileSizeLimit = 1 << 20;
  TRunResult result = RunCommand({"cat", "/proc/self/status"}, scratch.Path(), limited);

  ::pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
  ::sigaction(SIGXFSZ, &sizeBefore, nullptr);

  // The parent's settings were in force, so the child's are the harness's doing.
  ASSERT_NE(StatusField(parent, "SigIgn"), "0000000000000000");
  ASSERT_NE(StatusField(parent, "SigBlk"), "0000000000000000");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(StatusField(result.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(StatusField(result.out, "SigBlk"), "0000000000000000");
}

TEST(Harness, PassesNoDescriptorAboveStandardError) {
  // One the test process holds open without close-on-exec, as std::ofstream leaves its files.
  TScratchDir scratch;
  int held = ::open((scratch / "held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(held, 3);
  TRunResult result = RunCommand({"ls", "/proc/self/fd"}, scratch.Path());
  ::close(held);
  ASSERT_EQ(result.status, 0) << result.err;
  // ls itself holds one more while it lists the directory.
  std::istringstream names(result.out);
  std::string name;
  int above = 0;
  while (names >> name) above += std::stoi(name) > 2 ? 1 : 0;
  EXPECT_EQ(above, 1) << result.out;
}

}  // namespace
}  // namespace unres::test
