// The tight floor of an extraction: the file-system work of unres on our archives done as cheaply
// as this machine allows, with no checks, for the benchmark to hold unres against. This thread
// parses the directories of the archives and makes every directory, keeping a descriptor of each;
// then the threads take work units off one counter. A unit is a run of entries of one directory
// (cut once it holds 1 MiB of output, so that a large entry is a unit of its own), so that no two
// threads queue on one directory's lock while creating small files; units go largest first.
// Per entry: create relative to the directory's descriptor (O_TRUNC, so that re-extraction
// rewrites in place), write in one call, set the times on the open descriptor, close. zlib entries
// are decoded with libdeflate into a buffer per thread that is reused and never zero-filled.
// Names are taken as ASCII, '\' as '/'; nothing is refused, nothing reported, no failure handled
// beyond the exit status. Later entries of one path win only within one unit.
//   unres_tight_floor <archive or mask>... [-j threads]   (default: the processors it may run on,
//   at most 8)
#include <fcntl.h>
#include <glob.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "floor_common.h"

namespace {

using floor_common::Read;

constexpr std::int32_t kZlib = 2;
constexpr std::size_t kUnitBytes = 1 << 20;
constexpr int kNoDescriptor = -1;  // AT_FDCWD is negative too

// Names are written in UTF-8, as unres writes them.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
    return;
  }
  int more = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
  out += static_cast<char>(((0xFF00 >> (more + 1)) & 0xFF) | (code >> (6 * more)));
  while (more-- > 0) out += static_cast<char>(0x80 | ((code >> (6 * more)) & 0x3F));
}

struct TEntry {
  const unsigned char* payload;
  std::string name;  // the last component
  std::uint64_t time;
  std::int32_t compression;
  std::int32_t size;
  std::int32_t packed;
  std::size_t directory;  // index into TTree::directories
};

struct TDirectory {
  std::string path;  // relative to the current directory; empty for it
  int descriptor;    // AT_FDCWD for the current directory; kNoDescriptor when none was kept
};

struct TUnit {
  std::size_t first;  // indices into the entries of the directory's list
  std::size_t count;
  std::size_t directory;
  std::size_t bytes;
};

class TTree {
 public:
  TTree() {
    directories_.push_back({"", AT_FDCWD});
    index_.emplace("", 0);
  }

  // The index of `path`'s directory, made (with its parents) the first time it is met.
  std::size_t Directory(std::string_view path) {
    auto found = index_.find(std::string(path));
    if (found != index_.end()) return found->second;
    std::size_t cut = path.rfind('/');
    std::size_t parent = cut == std::string_view::npos ? 0 : Directory(path.substr(0, cut));
    std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
    int at = directories_[parent].descriptor;
    std::string spelled(path);
    if (at == kNoDescriptor) {
      // No descriptor of the parent: the whole path, from the current directory.
      at = AT_FDCWD;
      name = spelled;
    }
    ::mkdirat(at, name.c_str(), 0777);
    int descriptor = kNoDescriptor;
    if (kept_ < keep_) {
      descriptor = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (descriptor < 0) descriptor = kNoDescriptor;
      if (descriptor != kNoDescriptor) ++kept_;
    }
    directories_.push_back({spelled, descriptor});
    index_.emplace(std::move(spelled), directories_.size() - 1);
    return directories_.size() - 1;
  }

  const std::vector<TDirectory>& Directories() const { return directories_; }
  // At most `most` directories keep a descriptor, so that the files still find some.
  void Keep(std::size_t most) { keep_ = most; }

 private:
  std::vector<TDirectory> directories_;
  std::size_t kept_ = 0;
  std::size_t keep_ = SIZE_MAX;
  std::unordered_map<std::string, std::size_t> index_;
};

// Adds the entries of one archive; false when it cannot be read.
bool Load(const char* archive, TTree& tree, std::vector<TEntry>& entries) {
  int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0) return false;
  auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  auto count = Read<std::int32_t>(bytes + 82);
  auto at = static_cast<std::size_t>(Read<std::int32_t>(bytes + 86));
  std::string path;
  for (std::int32_t i = 0; i < count; ++i) {
    path.clear();
    for (char16_t c; (c = Read<char16_t>(bytes + at)) != 0; at += 2) {
      char32_t code = c == u'\\' ? U'/' : c;
      char16_t low = Read<char16_t>(bytes + at + 2);
      if (c >= 0xD800 && c < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
      AppendUtf8(path, code);
    }
    at += 2;
    TEntry entry;
    std::size_t cut = path.rfind('/');
    entry.directory =
        cut == std::string::npos ? 0 : tree.Directory(std::string_view(path).substr(0, cut));
    entry.name = cut == std::string::npos ? path : path.substr(cut + 1);
    entry.time = Read<std::uint64_t>(bytes + at);
    entry.compression = Read<std::int32_t>(bytes + at + 8);
    entry.payload = bytes + Read<std::int32_t>(bytes + at + 12);
    entry.size = Read<std::int32_t>(bytes + at + 16);
    entry.packed = Read<std::int32_t>(bytes + at + 20);
    at += 28;
    entries.push_back(std::move(entry));
  }
  return true;
}

struct TWorker {
  libdeflate_decompressor* decoder = libdeflate_alloc_decompressor();
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t capacity = 0;

  ~TWorker() { libdeflate_free_decompressor(decoder); }

  bool Extract(const TEntry& entry, const TDirectory& directory) {
    const unsigned char* content = entry.payload;
    auto length = static_cast<std::size_t>(entry.packed);
    bool ok = true;
    if (entry.compression == kZlib) {
      auto size = static_cast<std::size_t>(entry.size);
      if (size > capacity) {
        buffer.reset(new unsigned char[size]);  // not zero-filled
        capacity = size;
      }
      ok = libdeflate_zlib_decompress(decoder, content, length, buffer.get(), size, nullptr) ==
           LIBDEFLATE_SUCCESS;
      content = buffer.get();
      length = size;
    }
    int at = directory.descriptor;
    std::string spelled;
    const char* name = entry.name.c_str();
    if (at == kNoDescriptor) {
      at = AT_FDCWD;
      spelled = directory.path + '/' + entry.name;
      name = spelled.c_str();
    }
    int file = ::openat(at, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) return false;
    if (::write(file, content, length) != static_cast<ssize_t>(length)) ok = false;
    struct timespec times[2];
    floor_common::FileTimes(entry.time, times);
    if (::futimens(file, times) != 0) ok = false;
    return ::close(file) == 0 && ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    threads = std::min(8u, std::max(1u, static_cast<unsigned>(CPU_COUNT(&cpus))));
  }
  std::vector<std::string> archives;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
      continue;
    }
    glob_t found{};
    if (::glob(argv[i], 0, nullptr, &found) == 0) {
      archives.insert(archives.end(), found.gl_pathv, found.gl_pathv + found.gl_pathc);
    } else {
      archives.emplace_back(argv[i]);
    }
    ::globfree(&found);
  }
  if (archives.empty()) {
    std::fprintf(stderr, "usage: unres_tight_floor <archive or mask>... [-j threads]\n");
    return 2;
  }
  // One descriptor is kept per directory.
  struct rlimit limit {};
  limit.rlim_cur = RLIM_INFINITY;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  TTree tree;
  // Beyond the directories' descriptors: one file a thread, the archives' and the standard ones.
  constexpr std::size_t kReserve = 256;
  if (limit.rlim_cur != RLIM_INFINITY) {
    tree.Keep(limit.rlim_cur > kReserve ? static_cast<std::size_t>(limit.rlim_cur) - kReserve : 0);
  }
  std::vector<TEntry> entries;
  for (const std::string& archive : archives) {
    if (!Load(archive.c_str(), tree, entries)) return 1;
  }
  // The entries of each directory in order, cut into units.
  std::vector<std::vector<std::size_t>> members(tree.Directories().size());
  for (std::size_t i = 0; i < entries.size(); ++i) members[entries[i].directory].push_back(i);
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  std::vector<TUnit> units;
  for (std::size_t d = 0; d < members.size(); ++d) {
    TUnit unit{order.size(), 0, d, 0};
    for (std::size_t i : members[d]) {
      order.push_back(i);
      ++unit.count;
      unit.bytes += static_cast<std::size_t>(entries[i].size);
      if (unit.bytes >= kUnitBytes) {
        units.push_back(unit);
        unit = {order.size(), 0, d, 0};
      }
    }
    if (unit.count != 0) units.push_back(unit);
  }
  std::stable_sort(units.begin(), units.end(),
                   [](const TUnit& a, const TUnit& b) { return a.bytes > b.bytes; });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    TWorker worker;
    for (std::size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units.size();) {
      const TUnit& unit = units[u];
      const TDirectory& directory = tree.Directories()[unit.directory];
      for (std::size_t k = unit.first; k < unit.first + unit.count; ++k) {
        if (!worker.Extract(entries[order[k]], directory)) failed = true;
      }
    }
  };
  threads =
      static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, units.size())));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  return failed ? 1 : 0;
}
