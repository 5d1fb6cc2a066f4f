/*
 * File helpers for tests: scratch directories, whole-file reads and writes, sorted listings and a
 * temporary change of working directory. The two classes undo their work in destructors that
 * ignore file system errors, while the plain functions throw on failure.
 */
#include "support/test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace unres::test {

std::string Numbered(std::string_view prefix, int number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

TScratchDir::TScratchDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter keeps names apart within this process even when two clock readings are equal.
  path_ = std::filesystem::temp_directory_path() /
          ("unres-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
  // Resolves symbolic links in the temporary path, so that it compares equal to paths the system
  // reports.
  path_ = std::filesystem::canonical(path_);
}

TScratchDir::~TScratchDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable so that they go too.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::none, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Runs before the iterator descends into the directory, which it could not open otherwise.
    // Links are skipped because permissions would follow them and change a target outside the
    // tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
  // Trees deeper than the platform's path limit defeat remove_all; rm walks them by descriptor.
  if (std::filesystem::exists(path_, ignored)) {
    std::string command = "rm -rf '" + path_.string() + "'";
    if (std::system(command.c_str()) != 0) return;
  }
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream data;
  // An empty file sets the fail bit on `data`, but its string is still empty, as wanted.
  data << in.rdbuf();
  return data.str();
}

std::vector<std::string> ListTree(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    std::string relative = item.path().lexically_relative(root).generic_string();
    // Links to directories are not followed and get no slash, so a listing tells them from real
    // directories.
    if (item.is_directory() && !item.is_symlink()) relative += '/';
    paths.push_back(relative);
  }
  // Iteration order is unspecified. The order is by bytes, so "a.txt" comes before "a/".
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The old directory is saved before the change. The setting is process-wide, so nested objects
// must end in reverse order.
TWorkingDirectory::TWorkingDirectory(const std::filesystem::path& path)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

TWorkingDirectory::~TWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace unres::test
