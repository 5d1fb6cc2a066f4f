// The fixture of the output-path tests on both platforms: a scratch directory holding the working
// directory "work", a sibling "outside" and a file "sentinel" beside them, with the extraction root
// taken in "work".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "support/test_util.h"

namespace unres::test {

// Resolves and creates the output file of `name` under the root and writes `data` to it.
inline bool Extract(platform::TOutputRoot& root, const std::u16string& name,
                    const std::string& data,
                    const platform::TArchiveFile& archive = platform::TArchiveFile()) {
  platform::TOutputPath path;
  platform::TOutputFile file;
  if (!ResolveOutputPath(root, name, &path)) return false;
  if (platform::CreateOutputFile(root, path, archive, platform::cdReplace, &file) !=
      platform::crCreated) {
    return false;
  }
  bool written = file.Write(data.data(), data.size());
  file.Close();
  return written;
}

class OutputTest : public ::testing::Test {
 protected:
  OutputTest() : cwd_(scratch_ / "work") {}
  void SetUp() override {
    WriteBytes(scratch_ / "sentinel", "outside");
    std::filesystem::create_directory(scratch_ / "outside");
    root_ = platform::OpenOutputRoot();
  }
  std::vector<std::string> Work() const { return ListTree(scratch_ / "work"); }
  std::vector<std::string> Outside() const { return ListTree(scratch_ / "outside"); }
  std::vector<std::string> Scratch() const { return ListTree(scratch_.Path()); }

  TScratchDir scratch_;
  bool made_ = std::filesystem::create_directory(scratch_ / "work");
  TWorkingDirectory cwd_;
  platform::TOutputRootPtr root_;
};

}  // namespace unres::test
