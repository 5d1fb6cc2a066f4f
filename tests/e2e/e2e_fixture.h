// The end-to-end fixture: a scratch directory with a working directory "work" in it, archives built
// by the test builder, and the unres binary run there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/res_builder.h"
#include "support/run_process.h"
#include "support/test_util.h"

namespace unres::test {

// Whether this program, and so the unres built beside it, has AddressSanitizer or
// ThreadSanitizer: neither can run under a low address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The report as the shared cases expect it: on the Windows target every line break must be CR LF,
// and is then given back as LF; a bare LF or CR fails the test.
inline std::string LinesOf(const std::string& text) {
  if (!WindowsTarget()) return text;
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines += '\n';
      ++i;
    } else {
      if (text[i] == '\n' || text[i] == '\r') ADD_FAILURE() << "a bare line break in: " << text;
      lines += text[i];
    }
  }
  return lines;
}

class E2ETest : public ::testing::Test {
 protected:
  E2ETest() {
    std::filesystem::create_directory(scratch_ / "work");
    work_ = scratch_ / "work";
  }

  // Writes an archive built from `archive` at `relative` (below the scratch directory).
  void Archive(const std::string& relative, const TTestArchive& archive) {
    Bytes(relative, BuildArchive(archive));
  }
  void Bytes(const std::string& relative, const std::string& bytes) {
    std::filesystem::path path = scratch_ / relative;
    std::filesystem::create_directories(path.parent_path());
    WriteBytes(path, bytes);
  }

  // Runs unres in the working directory, in UTC unless the options name another zone.
  TRunResult Run(const std::vector<std::string>& arguments, TRunOptions options = {}) {
    options.environment.insert(options.environment.begin(), "TZ=UTC0");
    TRunResult result = RunUnres(arguments, work_, options);
    result.out = LinesOf(result.out);
    result.err = LinesOf(result.err);
    return result;
  }

  // Runs unres with `arguments` from a POSIX shell that first runs `setup` (ulimit, umask, a
  // redirection), as a user's script would; the shell starts as the harness starts every child.
  TRunResult RunFromShell(const std::string& setup, const std::vector<std::string>& arguments,
                          TRunOptions options = {}) {
    options.environment.insert(options.environment.begin(), "TZ=UTC0");
    std::vector<std::string> command = {"/bin/sh", "-c", setup + "; exec \"$@\"", "sh"};
    for (const std::string& word : Emulator()) command.push_back(word);
    command.push_back(UnresBinary());
    command.insert(command.end(), arguments.begin(), arguments.end());
    TRunResult result = RunCommand(command, work_, options);
    result.out = LinesOf(result.out);
    result.err = LinesOf(result.err);
    return result;
  }

  // Runs unres with one mask and expects a normal end with exactly `report` on standard output.
  void Expect(const std::string& mask, const std::string& report, TRunOptions options = {}) {
    TRunResult result = Run({mask}, std::move(options));
    EXPECT_EQ(result.out, report) << mask;
    EXPECT_EQ(result.err, "") << mask;
    EXPECT_EQ(result.status, 0) << mask;
  }

  std::vector<std::string> Files() const { return ListTree(work_); }
  std::string Content(const std::string& relative) const { return ReadBytes(work_ / relative); }
  struct stat Stat(const std::string& relative) const {
    struct stat info {};
    EXPECT_EQ(::lstat((work_ / relative).c_str(), &info), 0) << relative;
    return info;
  }

  TScratchDir scratch_;
  std::filesystem::path work_;
};

using TFiles = std::vector<std::string>;

}  // namespace unres::test
