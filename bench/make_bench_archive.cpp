// Makes archives for the benchmarks.
//   make_bench_archive directory <entries> <name-length> <out.res>
//       a directory of that many entries whose last fixed part is cut short, so that a run loads
//       the whole directory and then stops with "directory read error": a load-only workload.
//   make_bench_archive pack <stored|zlib> <tree> <out.res>
//       every regular file below <tree>, named by its relative path with '\' separators.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/res_builder.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using unres::test::TTestArchive;
using unres::test::TTestEntry;

namespace {

int Directory(long count, std::size_t nameLength, const std::string& out) {
  TTestArchive archive;
  archive.entries.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    std::string name = "dir\\" + std::to_string(i);
    name.resize(nameLength, 'x');
    TTestEntry& entry = archive.entries.emplace_back();
    entry.name = unres::test::Utf16(name);
  }
  std::string bytes = unres::test::BuildArchive(archive);
  bytes.resize(bytes.size() - 1);
  unres::test::WriteBytes(out, bytes);
  return 0;
}

int Pack(bool compress, const fs::path& tree, const std::string& out) {
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(tree)) {
    if (item.is_regular_file() && !item.is_symlink()) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  TTestArchive archive;
  for (const fs::path& file : files) {
    std::string name = file.lexically_relative(tree).generic_string();
    std::replace(name.begin(), name.end(), '/', '\\');
    archive.entries.emplace_back(unres::test::Utf16(name), unres::test::ReadBytes(file),
                                 compress ? 2 : 0);
  }
  unres::test::WriteBytes(out, unres::test::BuildArchive(archive));
  std::cout << files.size() << " entries\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "directory" && argc == 5)
    return Directory(std::stol(argv[2]), std::stoul(argv[3]), argv[4]);
  if (mode == "pack" && argc == 5) return Pack(std::string(argv[2]) == "zlib", argv[3], argv[4]);
  std::cerr << "usage: make_bench_archive directory <entries> <name-length> <out.res>\n"
               "       make_bench_archive pack <stored|zlib> <tree> <out.res>\n";
  return 2;
}
