// Makes archives for the benchmarks.
//   make_bench_archive directory <entries> <name-length> <out.res>
//       a directory of that many entries whose last fixed part is cut short, so that a run loads
//       the whole directory and then stops with "directory read error": a load-only workload.
//   make_bench_archive pack <stored|zlib> <tree> <out.res>
//       every regular file below <tree>, named by its relative path with '\' separators.
//   make_bench_archive split <tree> <archives> <per-archive> <out-dir> <out-tree>
//       the first <archives> x <per-archive> files below <tree> in that order, zlib, packed
//       <per-archive> to an archive: <out-dir>/a0000.res and on; the files are copied to
//       <out-tree>, the tree that the archives extract to.
#include <algorithm>
#include <cstdio>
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

std::vector<fs::path> SortedFiles(const fs::path& tree) {
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(tree)) {
    if (item.is_regular_file() && !item.is_symlink()) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void Add(TTestArchive& archive, const fs::path& tree, const fs::path& file, bool compress) {
  std::string name = file.lexically_relative(tree).generic_string();
  std::replace(name.begin(), name.end(), '/', '\\');
  archive.entries.emplace_back(unres::test::Utf16(name), unres::test::ReadBytes(file),
                               compress ? 2 : 0);
}

int Pack(bool compress, const fs::path& tree, const std::string& out) {
  std::vector<fs::path> files = SortedFiles(tree);
  TTestArchive archive;
  for (const fs::path& file : files) Add(archive, tree, file, compress);
  unres::test::WriteBytes(out, unres::test::BuildArchive(archive));
  std::cout << files.size() << " entries\n";
  return 0;
}

int Split(const fs::path& tree, long archives, long perArchive, const fs::path& out,
          const fs::path& outTree) {
  std::vector<fs::path> files = SortedFiles(tree);
  if (files.size() < static_cast<std::size_t>(archives * perArchive)) {
    std::cerr << "only " << files.size() << " files\n";
    return 1;
  }
  fs::create_directories(out);
  for (long a = 0; a < archives; ++a) {
    TTestArchive archive;
    for (long i = 0; i < perArchive; ++i) {
      const fs::path& file = files[static_cast<std::size_t>(a * perArchive + i)];
      Add(archive, tree, file, true);
      fs::path copy = outTree / file.lexically_relative(tree);
      fs::create_directories(copy.parent_path());
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    }
    char name[32];
    std::snprintf(name, sizeof name, "a%04ld.res", a);
    unres::test::WriteBytes(out / name, unres::test::BuildArchive(archive));
  }
  std::cout << archives << " archives of " << perArchive << " entries\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "directory" && argc == 5)
    return Directory(std::stol(argv[2]), std::stoul(argv[3]), argv[4]);
  if (mode == "pack" && argc == 5) return Pack(std::string(argv[2]) == "zlib", argv[3], argv[4]);
  if (mode == "split" && argc == 7) {
    return Split(argv[2], std::stol(argv[3]), std::stol(argv[4]), argv[5], argv[6]);
  }
  std::cerr
      << "usage: make_bench_archive directory <entries> <name-length> <out.res>\n"
         "       make_bench_archive pack <stored|zlib> <tree> <out.res>\n"
         "       make_bench_archive split <tree> <archives> <per-archive> <out-dir> <out-tree>\n";
  return 2;
}
