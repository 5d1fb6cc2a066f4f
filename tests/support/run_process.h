// Runs the unres binary for end-to-end tests and captures what it did. The binary, the command that
// runs it and the platform it was built for are settings of the run, read from the environment:
//   UNRES_TEST_BINARY    the program (default: the unres of this build)
//   UNRES_TEST_EMULATOR  words put before it, such as a Wine runner or valgrind (default: none)
//   UNRES_TEST_TARGET    posix (default) or windows: which platform's behaviour the tests expect
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace unres::test {

// The child starts as a shell starts a command: every signal at its default disposition, an empty
// signal mask, standard input from /dev/null, no descriptor open above standard error (unless
// `inheritedDescriptors` says otherwise), in a process group of its own.
struct TRunOptions {
  std::optional<unsigned long long> addressSpaceLimit = {};  // RLIMIT_AS, bytes
  std::optional<unsigned long long> fileSizeLimit = {};      // RLIMIT_FSIZE, bytes
  std::optional<unsigned> descriptorLimit = {};              // RLIMIT_NOFILE
  unsigned inheritedDescriptors = 0;  // open on /dev/null from 3 up, as a careless parent leaves
  // Run as this user (and its group), from copies of the program under test and its emulator's
  // runner that the user may reach wherever the build is.
  std::optional<unsigned> userId = {};
  std::vector<std::string> environment = {};  // extra NAME=value settings
  std::chrono::seconds timeout{60};
  bool closedStdout = false;  // standard output is a pipe whose reader has gone
  // A terminal (the slave of a pseudo-terminal) for standard input and output: the child leads a
  // session of its own with it as its controlling terminal, in the foreground, so that the
  // terminal's Ctrl-C reaches it. Standard output is then not captured.
  std::string terminal = {};
  // Called in the parent with the child's process id every few milliseconds, from the child's
  // start until it has ended.
  std::function<void(int pid)> whileRunning = {};
};

struct TRunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, 0 when none did (or it timed out)
  bool timedOut = false;
};

// Runs `command` (its first word looked up in PATH unless it holds a '/') in `directory`.
TRunResult RunCommand(const std::vector<std::string>& command,
                      const std::filesystem::path& directory, const TRunOptions& options = {});

// Runs the unres binary under test, through its emulator, with `arguments`.
TRunResult RunUnres(const std::vector<std::string>& arguments,
                    const std::filesystem::path& directory, const TRunOptions& options = {});

// The binary under test and the emulator that runs it (empty when it runs natively).
std::string UnresBinary();
std::vector<std::string> Emulator();

// True when the binary under test is the Windows build: its lines end in CR LF, its names are in
// the ANSI code page and its matching is case-insensitive. Any UNRES_TEST_TARGET other than posix
// or windows throws, so that a misspelt setting fails every test instead of testing the wrong
// expectations.
bool WindowsTarget();

}  // namespace unres::test
