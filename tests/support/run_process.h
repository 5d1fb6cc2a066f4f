// Runs the built unres binary for end-to-end tests and captures what it did.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace unres::test {

struct TRunOptions {
  std::optional<unsigned long long> addressSpaceLimit;  // RLIMIT_AS, bytes
  std::optional<unsigned long long> fileSizeLimit;      // RLIMIT_FSIZE, bytes; SIGXFSZ ignored
  std::optional<unsigned> userId;                       // run as this user (and its group)
  std::vector<std::string> environment;                 // extra NAME=value settings
  std::chrono::seconds timeout{60};
  bool closedStdout = false;  // standard output is a pipe whose reader has gone
};

struct TRunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the program did not exit normally
  bool timedOut = false;
};

// Runs `program` (through the emulator when one is configured) with `arguments` in `directory`.
TRunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& directory, const TRunOptions& options = {});

// Runs the unres binary under test.
TRunResult RunUnres(const std::vector<std::string>& arguments,
                    const std::filesystem::path& directory, const TRunOptions& options = {});

// The binary under test and the emulator that runs it (empty when it runs natively).
std::string UnresBinary();
std::vector<std::string> Emulator();

}  // namespace unres::test
