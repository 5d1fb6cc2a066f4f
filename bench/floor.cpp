// The machine's floor for an extraction: the work of unres on one of our archives with no checks
// at all, for the benchmark to hold unres against. The directories are made first, on this
// thread; then the entries are shared out over the threads, each one decoded (zlib), created,
// written, closed and given its time. Names are taken as ASCII, '\' as '/'; nothing is refused,
// nothing reported, no failure handled beyond stopping.
//   unres_floor <archive> [threads]     (default: the processors, at most 8)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "floor_common.h"

namespace {

using floor_common::Read;

struct TEntry {
  std::string path;
  std::uint64_t time;
  std::int32_t compression;
  std::int32_t offset;
  std::int32_t size;
  std::int32_t packed;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unres_floor <archive> [threads]\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0) return 1;
  auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return 1;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  auto count = Read<std::int32_t>(bytes + 82);
  auto at = static_cast<std::size_t>(Read<std::int32_t>(bytes + 86));
  std::vector<TEntry> entries;
  for (std::int32_t i = 0; i < count; ++i) {
    TEntry entry;
    for (char16_t c; (c = Read<char16_t>(bytes + at)) != 0; at += 2) {
      entry.path += c == u'\\' ? '/' : static_cast<char>(c);
    }
    at += 2;
    entry.time = Read<std::uint64_t>(bytes + at);
    entry.compression = Read<std::int32_t>(bytes + at + 8);
    entry.offset = Read<std::int32_t>(bytes + at + 12);
    entry.size = Read<std::int32_t>(bytes + at + 16);
    entry.packed = Read<std::int32_t>(bytes + at + 20);
    at += 28;
    entries.push_back(std::move(entry));
  }
  std::set<std::string> made;
  for (const TEntry& entry : entries) {
    for (std::size_t cut = entry.path.find('/'); cut != std::string::npos;
         cut = entry.path.find('/', cut + 1)) {
      std::string directory = entry.path.substr(0, cut);
      if (made.insert(directory).second) ::mkdir(directory.c_str(), 0777);
    }
  }
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                              : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::vector<unsigned char> buffer;
    for (std::size_t i; (i = next++) < entries.size();) {
      const TEntry& entry = entries[i];
      const unsigned char* content = bytes + entry.offset;
      std::size_t length = static_cast<std::size_t>(entry.packed);
      if (entry.compression == 2) {
        buffer.resize(static_cast<std::size_t>(entry.size));
        uLongf out = entry.size;
        if (::uncompress(buffer.data(), &out, content, entry.packed) != Z_OK) failed = true;
        content = buffer.data();
        length = out;
      }
      int file = ::open(entry.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (file < 0 || ::write(file, content, length) != static_cast<ssize_t>(length)) failed = true;
      ::close(file);
      struct timespec times[2];
      floor_common::FileTimes(entry.time, times);
      ::utimensat(AT_FDCWD, entry.path.c_str(), times, 0);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  return failed ? 1 : 0;
}
