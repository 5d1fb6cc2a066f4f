// Small helpers shared by the unit and end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace unres::test {

// A fresh empty directory, removed with everything in it when the object goes away.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// `prefix` followed by the decimal digits of `number` ("f12"), built by appending: g++ 12 warns
// falsely about a literal + std::to_string at -O3.
std::string Numbered(std::string_view prefix, int number);

void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
std::string ReadBytes(const std::filesystem::path& path);

// Every path below `root`, relative and sorted; directories end in '/'.
std::vector<std::string> ListTree(const std::filesystem::path& root);

// The current directory is changed for the object's lifetime.
class TWorkingDirectory {
 public:
  explicit TWorkingDirectory(const std::filesystem::path& path);
  ~TWorkingDirectory();
  TWorkingDirectory(const TWorkingDirectory&) = delete;
  TWorkingDirectory& operator=(const TWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace unres::test
