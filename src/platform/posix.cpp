// The POSIX half of the platform seam, but for output files (posix_output.cpp): the process, its
// threads, names, the directory search and the archive. Beyond POSIX it uses only what Linux, the
// BSDs and macOS share; Linux-only calls are guarded.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "platform/platform.h"
#include "platform/posix_io.h"

namespace unres::platform {

bool posix::WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

using posix::Fd;
using posix::WriteAll;

// ---- Process ------------------------------------------------------------------------------------

namespace {

// The signals that interrupt a run, whether each is noted (it was not ignored when the process
// started), and the first that came (0 while none has). Set up before any thread starts; the
// handler is the only writer of `interruption`.
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kInterruptionCount = sizeof kInterruptions / sizeof kInterruptions[0];
bool noted[kInterruptionCount] = {};
std::atomic<int> interruption{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores it");

// Async-signal-safe: a store and sigaction. From the first signal on, each of them has its default
// action again, so that a second one ends the process at once.
void NoteInterruption(int signal) {
  int none = 0;
  interruption.compare_exchange_strong(none, signal);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (std::size_t i = 0; i < kInterruptionCount; ++i) {
    if (noted[i]) ::sigaction(kInterruptions[i], &byDefault, nullptr);
  }
}

void NoteInterruptions() {
  struct sigaction note {};
  note.sa_handler = NoteInterruption;
  sigemptyset(&note.sa_mask);
  for (int signal : kInterruptions) sigaddset(&note.sa_mask, signal);
  // No SA_RESTART: a report write that waits for standard output returns, so that the run can
  // go on without it.
  note.sa_flags = 0;
  for (std::size_t i = 0; i < kInterruptionCount; ++i) {
    struct sigaction before {};
    if (::sigaction(kInterruptions[i], nullptr, &before) != 0) continue;
    // A command started to ignore a hangup (nohup) or an interrupt (a shell's background job)
    // keeps running through it.
    if (!noted[i] && before.sa_handler == SIG_IGN) continue;
    // Marked first: a signal may come as soon as the handler is in place.
    noted[i] = true;
    if (::sigaction(kInterruptions[i], &note, nullptr) != 0) noted[i] = false;
  }
}

// Workers leave the interruptions to the thread that started them, whose waits for standard
// output they cut short.
class TInterruptionsHeld {
 public:
  TInterruptionsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kInterruptions) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~TInterruptionsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  TInterruptionsHeld(const TInterruptionsHeld&) = delete;
  TInterruptionsHeld& operator=(const TInterruptionsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

bool Interrupted() { return interruption.load() != 0; }

void EndAsInterrupted() {
  int signal = interruption.load();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &pending, nullptr);
  ::raise(signal);
  // Not reached: the signal's default action ends the process. The status a shell would show.
  ::_exit(128 + signal);
}

void InitProcess() {
  // Nothing inherited is relied on: a closed pipe and a file-size limit must come back as failed
  // writes (the report's last resort, "file write error"), never as signals that end the run.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  NoteInterruptions();
#ifdef M_ARENA_MAX
  // One malloc arena for the process: an arena of a thread's own reserves 64 MiB of address space
  // that no free() gives back, and under an address-space limit that reservation would fail a
  // buffer the one-thread run obtains.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

std::string_view LineBreak() { return "\n"; }

bool WriteStdout(std::string_view data) {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t written = Interrupted() ? -1 : ::write(STDOUT_FILENO, next, left);
    if (written <= 0) {
      if (written < 0 && errno == EINTR && !Interrupted()) continue;
      return false;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

namespace {

// A descriptor of standard output whose writes never wait, made on first use: a regular file or
// a block device as it is (a write there waits for no reader); a pipe, a FIFO or a terminal opened
// once more without blocking, which leaves the descriptor that other processes share as it is.
// -1 when there is none; kSocket for a socket, sent to without waiting.
constexpr int kSocket = -2;
int StdoutWithoutWaiting() {
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0) return -1;
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return STDOUT_FILENO;
  if (S_ISSOCK(info.st_mode)) return kSocket;
  return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

std::size_t WriteStdoutWithoutWaiting(std::string_view data) {
  static const int fd = StdoutWithoutWaiting();
  std::size_t done = 0;
  while (done < data.size()) {
    const char* next = data.data() + done;
    std::size_t left = data.size() - done;
    ssize_t written = fd == kSocket ? ::send(STDOUT_FILENO, next, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                      : fd >= 0     ? ::write(fd, next, left)
                                    : -1;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

bool WriteStderr(std::string_view data) {
  return WriteAll(STDERR_FILENO, data.data(), data.size());
}

bool StdoutIsInteractive() { return ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsInteractive() { return ::isatty(STDERR_FILENO) == 1; }

// ---- Memory -------------------------------------------------------------------------------------

void AdviseLargeBuffer([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE  // Linux
  // Whole-entry buffers of many megabytes otherwise cost a page fault per 4 KiB on first use.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < 4 * kHugePage) return;
  // Only the 2 MiB-aligned interior can be backed by huge pages.
  std::size_t skip = (kHugePage - reinterpret_cast<std::uintptr_t>(data) % kHugePage) % kHugePage;
  std::size_t length = (size - skip) & ~(kHugePage - 1);
  if (length > 0) ::madvise(static_cast<char*>(data) + skip, length, MADV_HUGEPAGE);
#endif
}

void* MapPages(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void FreePages(void* data, std::size_t size) { ::munmap(data, size); }

// ---- Threads ----------------------------------------------------------------------------------

namespace {

// Reads at most `size` - 1 bytes of the file at `path` into `buffer`, zero-terminated; false when
// it cannot be read. Allocates nothing: it runs before the run's out-of-memory handling.
bool ReadSmallFile(const char* path, char* buffer, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buffer + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[got] = '\0';
  return got != 0;
}

// The line of /proc/self/cgroup for the hierarchy that holds the CPU controller: "0::<path>" (the
// unified one), or "<n>:<controllers>:<path>" with "cpu" among the controllers; the path, and with
// `v1` which kind it is. Empty when there is none.
std::string_view CpuGroup(std::string_view membership, bool* v1) {
  std::string_view unified;
  while (!membership.empty()) {
    std::size_t end = std::min(membership.find('\n'), membership.size());
    std::string_view line = membership.substr(0, end);
    membership.remove_prefix(std::min(end + 1, membership.size()));
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view group = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) unified = group;
    while (!controllers.empty()) {
      std::size_t comma = std::min(controllers.find(','), controllers.size());
      if (controllers.substr(0, comma) == "cpu") {
        *v1 = true;
        return group;
      }
      controllers.remove_prefix(std::min(comma + 1, controllers.size()));
    }
  }
  *v1 = false;
  return unified;
}

// The first number in a small file and, with `second`, the number after it; false when the file
// cannot be read or does not begin with a number.
bool ReadNumbers(const char* path, long long* first, long long* second) {
  char text[64];
  if (!ReadSmallFile(path, text, sizeof text)) return false;
  char* end = text;
  *first = std::strtoll(text, &end, 10);
  if (end == text) return false;
  if (second != nullptr) *second = std::strtoll(end, nullptr, 10);
  return true;
}

// The CPU quota of the cgroup that the process is in, and of its ancestors: the tightest
// quota/period, left as it is when none is set or it cannot be read. cgroup v2 gives
// "<quota> <period>" in cpu.max ("max" for none); v1 gives cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us. In a container the path may not exist under the mount, whose top is then
// the container's own group: that is read too, as every ancestor is.
void ReadCgroupQuota(TProcessorFacts* facts) {
  char membership[4096];
  if (!ReadSmallFile("/proc/self/cgroup", membership, sizeof membership)) return;
  bool v1 = false;
  std::string_view group = CpuGroup(membership, &v1);
  if (group.empty() || group[0] != '/' || group.size() > PATH_MAX) return;
  std::string_view mount = v1 ? "/sys/fs/cgroup/cpu" : "/sys/fs/cgroup";
  char path[64 + PATH_MAX];
  while (true) {
    std::size_t length = 0;
    auto append = [&](std::string_view part) {
      part.copy(path + length, part.size());
      length += part.size();
      path[length] = '\0';
    };
    append(mount);
    if (group != "/") append(group);
    std::size_t directory = length;
    long long quota = 0;
    long long period = 0;
    if (v1) {
      append("/cpu.cfs_quota_us");
      bool read = ReadNumbers(path, &quota, nullptr);
      length = directory;
      append("/cpu.cfs_period_us");
      if (!read || !ReadNumbers(path, &period, nullptr)) quota = 0;
    } else {
      append("/cpu.max");
      if (!ReadNumbers(path, &quota, &period)) quota = 0;
    }
    // Tighter when quota/period is less than the one kept; compared as products, which the 64-bit
    // mantissa of a long double holds exactly.
    if (quota > 0 && period > 0 &&
        (facts->quotaPeriod == 0 ||
         static_cast<long double>(quota) * static_cast<long double>(facts->quotaPeriod) <
             static_cast<long double>(facts->quotaTime) * static_cast<long double>(period))) {
      facts->quotaTime = static_cast<std::uint64_t>(quota);
      facts->quotaPeriod = static_cast<std::uint64_t>(period);
    }
    if (group == "/") break;
    std::size_t cut = group.rfind('/');
    group = cut == 0 ? group.substr(0, 1) : group.substr(0, cut);
  }
}

void* RunWorker(void* worker) {
  (*static_cast<const std::function<void()>*>(worker))();
  return nullptr;
}

}  // namespace

TProcessorFacts ProcessorFacts() {
  TProcessorFacts facts;
  std::size_t count = 0;
#ifdef CPU_COUNT  // Linux
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0)
    count = static_cast<std::size_t>(CPU_COUNT(&set));
  ReadCgroupQuota(&facts);
#endif
  if (count == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  facts.allowed = count;
  return facts;
}

std::size_t FreeDescriptors() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // No real limit is unlimited: the system's table of open files still is.
  constexpr rlim_t kNoLimit = rlim_t{1} << 20;
  rlim_t allowed = limit.rlim_cur == RLIM_INFINITY ? kNoLimit : std::min(limit.rlim_cur, kNoLimit);
  // Descriptors inherited from the parent count as well as the process's own.
  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {  // Linux
    while (const dirent* item = ::readdir(fds)) {
      if (item->d_name[0] != '.') ++open;
    }
    ::closedir(fds);
    if (open > 0) --open;  // the listing's own
  } else {
    for (rlim_t fd = 0; fd < allowed; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  return allowed > open ? static_cast<std::size_t>(allowed - open) : 0;
}

struct TThreads {
  std::vector<pthread_t> threads;
  ~TThreads() {
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
  }
};

void TThreadsDeleter::operator()(TThreads* threads) const { delete threads; }

TThreadGroup::TThreadGroup(std::size_t count, const std::function<void()>& worker)
    : threads_(new TThreads) {
  // Workers only decode and write: a small stack keeps the address space that they reserve far
  // below what an address-space limit leaves for entry buffers.
  constexpr std::size_t kStackSize = std::size_t{256} << 10;
  // The first conversion to local time loads the time zone, which allocates: done here, a worker
  // never allocates, and so never gets a memory arena of its own.
  ::tzset();
  std::time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  threads_->threads.reserve(count);
  pthread_attr_t attributes;
  bool haveAttributes = ::pthread_attr_init(&attributes) == 0;
  if (haveAttributes) ::pthread_attr_setstacksize(&attributes, kStackSize);
  // Each thread starts with the mask of the one that makes it.
  TInterruptionsHeld held;
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t thread;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the thread only reads it
    void* argument = const_cast<std::function<void()>*>(&worker);
    if (::pthread_create(&thread, haveAttributes ? &attributes : nullptr, RunWorker, argument) !=
        0) {
      break;
    }
    threads_->threads.push_back(thread);
  }
  if (haveAttributes) ::pthread_attr_destroy(&attributes);
}

std::size_t TThreadGroup::Size() const { return threads_->threads.size(); }

// ---- Narrow encoding: UTF-8 ---------------------------------------------------------------------

void AppendNarrowName(std::u16string_view name, std::string* narrow) {
  std::string& out = *narrow;
  out.reserve(out.size() + name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      bool paired =
          c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
      if (!paired) {
        out += '?';
        continue;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

std::string NarrowName(std::u16string_view name) {
  std::string out;
  AppendNarrowName(name, &out);
  return out;
}

// ---- Directory search ---------------------------------------------------------------------------

namespace {

// Length of the UTF-8 character starting at s[i]; a stray byte counts as one character.
std::size_t CharLength(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// '*' matches any run of characters, '?' exactly one; everything else is literal. Backtracks only
// to the last '*', so the cost stays linear in practice and never explodes.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharLength(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      starN += CharLength(name, starN);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

struct TSearchState {
  std::vector<std::string> names;
  std::size_t next = 0;
};

void TSearchStateDeleter::operator()(TSearchState* state) const { delete state; }

std::size_t MaskPrefixLength(std::string_view mask) {
  std::size_t slash = mask.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

TDirectorySearch::TDirectorySearch(const std::string& mask) : state_(new TSearchState) {
  std::size_t prefixLength = MaskPrefixLength(mask);
  std::string_view pattern = std::string_view(mask).substr(prefixLength);
  if (pattern.empty()) return;
  std::string directory = prefixLength == 0 ? std::string(".") : mask.substr(0, prefixLength);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (!WildcardMatch(pattern, name)) continue;
    struct stat info;
    if (::fstatat(::dirfd(dir), item->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    state_->names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(state_->names.begin(), state_->names.end());
}

bool TDirectorySearch::Next(std::string* name) {
  if (state_->next >= state_->names.size()) return false;
  *name = std::move(state_->names[state_->next++]);
  return true;
}

// ---- Archive file -------------------------------------------------------------------------------

TArchiveFile::~TArchiveFile() { Close(); }

bool OpenArchive(const std::string& path, TArchiveFile* archive) {
  archive->Close();
  // The match may have changed since the search: a FIFO put in its place must not block the open,
  // and anything but a regular file is not an archive that can be opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  archive->identity_ = {static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
  archive->handle_ = fd;
  return true;
}

void TArchiveFile::Close() {
  if (handle_ != kClosed) ::close(Fd(handle_));
  handle_ = kClosed;
}

TReadStatus TArchiveFile::ReadAt(std::int64_t offset, void* data, std::size_t size,
                                 std::size_t* got) const {
  *got = 0;
  if (offset < 0 || handle_ == kClosed) return rsFailed;
  auto* out = static_cast<char*>(data);
  // A single read of more than about 2 GiB comes back short; carry on until the end of the file.
  while (*got < size) {
    ssize_t n = ::pread(Fd(handle_), out + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return rsFailed;
    }
    if (n == 0) return rsShort;
    *got += static_cast<std::size_t>(n);
  }
  return rsFull;
}

bool MapArchiveRange(const TArchiveFile& archive, std::int64_t offset, std::size_t size,
                     TArchiveView* view) {
  return MapArchiveWindow(archive, offset, size, size, view);
}

bool MapArchiveWindow(const TArchiveFile& archive, std::int64_t offset, std::size_t size,
                      std::size_t most, TArchiveView* view) {
  view->Release();
  struct stat info;
  // The last page of a mapping reads as zeros past the end of the file: a range that runs past it
  // is left to a read, which tells that it is short.
  if (offset < 0 || size == 0 || archive.handle_ == TArchiveFile::kClosed ||
      ::fstat(Fd(archive.handle_), &info) != 0 || info.st_size < offset ||
      static_cast<std::uint64_t>(info.st_size - offset) < size) {
    return false;
  }
  size = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max(size, most), static_cast<std::uint64_t>(info.st_size - offset)));
#ifdef MADV_POPULATE_READ  // Linux 5.14
  auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  std::int64_t start = offset - offset % page;
  auto skip = static_cast<std::size_t>(offset - start);
  if (size > SIZE_MAX - skip) return false;
  const std::size_t length = skip + size;
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, Fd(archive.handle_),
                      static_cast<off_t>(start));
  if (base == MAP_FAILED) return false;
  // Every page is read in now, as a read would: a failure, or pages gone past the end of a file
  // cut short meanwhile, fails the call instead of raising a signal.
  if (::madvise(base, length, MADV_POPULATE_READ) != 0) {
    ::munmap(base, length);
    return false;
  }
  try {
    view->mapping_ = std::shared_ptr<const void>(
        base, [length](const void* mapped) { ::munmap(const_cast<void*>(mapped), length); });
  } catch (const std::bad_alloc&) {
    // The mapping went with the failed hand-over: the range is read instead.
    return false;
  }
  view->data_ = static_cast<const char*>(base) + skip;
  view->size_ = size;
  view->offset_ = offset;
  return true;
#else
  return false;
#endif
}

}  // namespace unres::platform
