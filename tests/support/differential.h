// Runs one archive through the core library with a given thread count, in a fresh scratch tree,
// and records everything a user could observe: the exit status, the report's bytes, and every
// name below the scratch tree (the working directory, a directory beside it, the archive) with
// its kind, its content or link target, a file's link count and time. Held against each other,
// two records tell whether a schedule changed anything but the time. Header-only but for the
// toolkit's test_util.cpp, so that the fuzz targets use it without the test libraries.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "driver/driver.h"
#include "extract/extract_parallel.h"
#include "report/report.h"
#include "support/test_util.h"

namespace unres::test {

// A file's modification time as the system holds it: 100 ns units since 1601 on Windows; seconds
// and nanoseconds since 1970 elsewhere (kept apart, as any time an entry gives must fit).
struct TFileTime {
  std::int64_t units = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const TFileTime&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TFileTime& time) {
  return out << time.units << "+" << time.nanoseconds << "ns";
}

struct TObservedNode {
  char kind = '?';  // 'f' file, 'd' directory, 'l' link, '?' anything else
  std::string content;
  std::uintmax_t links = 0;
  TFileTime time;  // a file's modification time; directories' are the system's
  bool operator==(const TObservedNode&) const = default;
};
using TObservedTree = std::map<std::string, TObservedNode>;

struct TObservedRun {
  int status = 0;
  std::string report;
  TObservedTree tree;
};

// A file's modification time; zero when it cannot be read. (MinGW's
// std::filesystem::last_write_time converts through the current time, so two readings of one
// unchanged file can differ by a second.)
inline TFileTime ModificationTime(const std::filesystem::path& path) {
  TFileTime time;
#if defined(_WIN32)
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return time;
  time.units =
      static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime);
#else
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return time;
  time.units = info.st_mtim.tv_sec;
  time.nanoseconds = info.st_mtim.tv_nsec;
#endif
  return time;
}

#if defined(_WIN32)
inline TObservedTree ObserveTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TObservedTree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    TObservedNode node;
    fs::file_status status = it->symlink_status(error);
    if (fs::is_symlink(status)) {
      node.kind = 'l';
      node.content = fs::read_symlink(it->path(), error).generic_string();
    } else if (fs::is_directory(status)) {
      node.kind = 'd';
    } else if (fs::is_regular_file(status)) {
      node.kind = 'f';
      try {
        node.content = ReadBytes(it->path());
      } catch (const std::exception&) {
        node.kind = '!';
      }
      node.links = fs::hard_link_count(it->path(), error);
      node.time = ModificationTime(it->path());
    }
    tree[it->path().lexically_relative(root).generic_string()] = std::move(node);
  }
  return tree;
}
#else
// Every name below the directory `fd`, keyed by `prefix` and the names on the way, walked by
// descriptor: an extraction may make a tree deeper than the longest path the system takes.
inline void ObserveBelow(int fd, const std::string& prefix, TObservedTree& tree) {
  int copy = ::dup(fd);
  DIR* directory = copy < 0 ? nullptr : ::fdopendir(copy);
  if (directory == nullptr) {
    if (copy >= 0) ::close(copy);
    tree[prefix + "?"].kind = '!';  // a directory that could not be read
    return;
  }
  while (dirent* item = ::readdir(directory)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    TObservedNode node;
    struct stat info;
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      node.kind = '!';
    } else if (S_ISLNK(info.st_mode)) {
      node.kind = 'l';
      std::string target(PATH_MAX, '\0');
      ssize_t length = ::readlinkat(fd, name.c_str(), target.data(), target.size());
      if (length > 0) node.content.assign(target, 0, static_cast<std::size_t>(length));
    } else if (S_ISDIR(info.st_mode)) {
      node.kind = 'd';
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        ObserveBelow(child, prefix + name + "/", tree);
        ::close(child);
      } else {
        node.kind = '!';
      }
    } else if (S_ISREG(info.st_mode)) {
      node.kind = 'f';
      node.links = info.st_nlink;
      node.time.units = info.st_mtim.tv_sec;
      node.time.nanoseconds = info.st_mtim.tv_nsec;
      int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      // On the heap: the walk recurses once per level.
      std::string buffer(65536, '\0');
      ssize_t got = 0;
      while (file >= 0 && (got = ::read(file, buffer.data(), buffer.size())) > 0) {
        node.content.append(buffer, 0, static_cast<std::size_t>(got));
      }
      if (file < 0 || got < 0) node.kind = '!';
      if (file >= 0) ::close(file);
    }
    tree[prefix + name] = std::move(node);
  }
  ::closedir(directory);
}

inline TObservedTree ObserveTree(const std::filesystem::path& root) {
  TObservedTree tree;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    tree["?"].kind = '!';
    return tree;
  }
  ObserveBelow(fd, "", tree);
  ::close(fd);
  return tree;
}
#endif

// A scratch tree: "work" (the working directory) and "outside" beside it; the archive is
// "archive.res" beside them or, with `archiveInWork`, inside the working directory.
struct TDifferentialScene {
  std::string archive;
  bool archiveInWork = false;
  // A second archive, "archive2.res" beside the first, extracted in the same run.
  std::string second;
  // Fills the tree before the run: files, directories and links already in place.
  std::function<void(const std::filesystem::path& scratch)> prepare;
};

// The program's run of the scene (RunUnres, the mask naming the archive from the working
// directory, or both archives with `second`), with `extraction`, observed. `around` is called
// just before the run (true) and just after it (false), before the tree is observed.
inline TObservedRun RunDifferentialScene(const TDifferentialScene& scene, TExtraction& extraction,
                                         const std::function<void(bool)>& around = nullptr) {
  namespace fs = std::filesystem;
  TScratchDir scratch;
  const fs::path& root = scratch.Path();
  fs::create_directories(root / "work");
  fs::create_directories(root / "outside");
  fs::path archive = scene.archiveInWork ? root / "work" / "archive.res" : root / "archive.res";
  WriteBytes(archive, scene.archive);
  // Its time is compared as well, so that a write to it would show: observed as zero while it is
  // the time it had before the run.
  fs::path second = archive.parent_path() / "archive2.res";
  if (!scene.second.empty()) WriteBytes(second, scene.second);
  for (const fs::path& written : {archive, second}) {
    if (fs::exists(written)) {
      fs::last_write_time(written, fs::file_time_type(std::chrono::hours(24 * 365 * 30)));
    }
  }
  TFileTime archiveTime = ModificationTime(archive);
  if (scene.prepare) scene.prepare(root);
  TObservedRun run;
  fs::path previous = fs::current_path();
  fs::current_path(root / "work");
  CaptureReport(&run.report);
  std::string mask = scene.archiveInWork ? "archive" : "../archive";
  mask += scene.second.empty() ? ".res" : "*.res";
  const char* argument = mask.c_str();
  if (around) around(true);
  run.status = RunUnres(1, &argument, extraction);
  if (around) around(false);
  CaptureReport(nullptr);
  fs::current_path(previous);
  run.tree = ObserveTree(root);
  for (const fs::path& written : {archive, second}) {
    auto observed = run.tree.find(written.lexically_relative(root).generic_string());
    if (observed != run.tree.end() && observed->second.time == archiveTime) {
      observed->second.time = TFileTime{};
    }
  }
  return run;
}

// The scene run with one thread (the program's sequential loop), or on a loop of `threads` built
// here, with `jobs` entries in the works (64 when 0), that runs every archive of two entries or
// more, however little work it has.
inline TObservedRun RunDifferentialScene(const TDifferentialScene& scene, std::size_t threads,
                                         const std::function<void(bool)>& around = nullptr,
                                         std::size_t jobs = 0) {
  if (threads < 2) {
    TExtraction sequential;
    return RunDifferentialScene(scene, sequential, around);
  }
  TExtraction parallel(MakeParallelLoop(threads, jobs != 0 ? jobs : 64));
  return RunDifferentialScene(scene, parallel, around);
}

// What differs between two runs, for a failure message; empty when nothing does.
inline std::string DescribeDifference(const TObservedRun& a, const TObservedRun& b) {
  std::ostringstream out;
  if (a.status != b.status) out << "exit status " << a.status << " vs " << b.status << "\n";
  if (a.report != b.report) out << "report:\n" << a.report << "--- vs ---\n" << b.report;
  for (const auto& [name, node] : a.tree) {
    auto other = b.tree.find(name);
    if (other == b.tree.end()) {
      out << name << ": only in the first\n";
    } else if (!(other->second == node)) {
      out << name << ": kind " << node.kind << "/" << other->second.kind << ", "
          << node.content.size() << "/" << other->second.content.size() << " bytes"
          << (node.content == other->second.content ? "" : " (contents differ)") << ", links "
          << node.links << "/" << other->second.links << ", time " << node.time << "/"
          << other->second.time << "\n";
    }
  }
  for (const auto& [name, node] : b.tree) {
    if (a.tree.count(name) == 0) out << name << ": only in the second\n";
  }
  return out.str();
}

}  // namespace unres::test
