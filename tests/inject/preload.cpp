// Preloaded into unres by the fault-injection driver (LD_PRELOAD). It marks where main begins, so
// that the driver can tell the dynamic loader's system calls from the program's; and, for the
// faults strace cannot make faithfully, it counts the program's calls of read, pread, write and
// malloc from main on and makes the n-th of one kind misbehave: a read or write that moves only
// half the bytes asked for (the bytes really moved, as a short transfer does), or a malloc that
// returns null. Controlled by UNRES_INJECT_MODE (count, short-read, short-write, malloc),
// UNRES_INJECT_N and UNRES_INJECT_LOG (where the counts and the hit are written).
// Built with the plain 32-bit off_t where that is the default, so that read, pread and pread64 here
// are the three symbols of those names, whichever of them the program calls.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

enum TMode { mNone, mCount, mShortRead, mShortWrite, mMalloc };

using TMain = int (*)(int, char**, char**);
using TStartMain = int (*)(TMain, int, char**, void (*)(), void (*)(), void (*)(), void*);
using TRead = ssize_t (*)(int, void*, std::size_t);
using TPread = ssize_t (*)(int, void*, std::size_t, __off64_t);
using TWrite = ssize_t (*)(int, const void*, std::size_t);

TMode mode = mNone;
long target = 0;
int logFd = -1;
TMain realMain = nullptr;
TRead realRead = nullptr;
TPread realPread = nullptr;
TWrite realWrite = nullptr;
std::atomic<bool> armed{false};
std::atomic<long> reads{0};
std::atomic<long> writes{0};
std::atomic<long> mallocs{0};
thread_local bool inside = false;  // set while this library itself works, so it counts nothing

void Log(const char* format, ...) {
  if (logFd < 0) return;
  char line[768];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length <= 0) return;
  std::size_t size = static_cast<std::size_t>(length);
  if (size >= sizeof line) size = sizeof line - 1;
  if (::syscall(SYS_write, logFd, line, size) < 0) return;
}

// What the descriptor names (a path, pipe:[...]), for the driver to classify the hit.
const char* FdPath(int fd, char* buffer, std::size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = ::readlink(link, buffer, size - 1);
  buffer[length < 0 ? 0 : length] = '\0';
  return buffer;
}

void LogCounts() {
  inside = true;
  Log("count read=%ld write=%ld malloc=%ld\n", reads.load(), writes.load(), mallocs.load());
}

// True when this call is the n-th of its kind and the mode makes such calls misbehave.
bool Hit(std::atomic<long>& counter, TMode kind) {
  if (!armed.load(std::memory_order_relaxed) || inside) return false;
  return counter.fetch_add(1) + 1 == target && mode == kind;
}

// Moves half of `size` bytes (all of them when there are fewer than two) and logs what was hit;
// `offset` is the file position of a positioned read, -1 otherwise.
template <typename TCall>
ssize_t ShortTransfer(const char* what, int fd, long long offset, std::size_t size, TCall call) {
  inside = true;
  char path[512];
  ssize_t done = call(size < 2 ? size : size / 2);
  Log("%s%s fd=%d offset=%lld count=%zu done=%zd path=%s\n", what, size < 2 ? "-none" : "", fd,
      offset, size, done, FdPath(fd, path, sizeof path));
  inside = false;
  return done;
}

int WrappedMain(int argc, char** argv, char** envp) {
  realRead = reinterpret_cast<TRead>(::dlsym(RTLD_NEXT, "read"));
  realPread = reinterpret_cast<TPread>(::dlsym(RTLD_NEXT, "pread64"));
  realWrite = reinterpret_cast<TWrite>(::dlsym(RTLD_NEXT, "write"));
  const char* modeName = std::getenv("UNRES_INJECT_MODE");
  const char* n = std::getenv("UNRES_INJECT_N");
  const char* logPath = std::getenv("UNRES_INJECT_LOG");
  if (modeName != nullptr) {
    if (std::strcmp(modeName, "count") == 0) mode = mCount;
    if (std::strcmp(modeName, "short-read") == 0) mode = mShortRead;
    if (std::strcmp(modeName, "short-write") == 0) mode = mShortWrite;
    if (std::strcmp(modeName, "malloc") == 0) mode = mMalloc;
  }
  if (n != nullptr) target = std::strtol(n, nullptr, 10);
  if (mode != mNone && logPath != nullptr) {
    logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (mode == mCount) std::atexit(LogCounts);
  // Only unres itself is preloaded: no program it might start (a sanitizer's symbolizer).
  ::unsetenv("LD_PRELOAD");
  // The marker the driver looks for in the trace: every later call is the program's.
  ::syscall(SYS_faccessat, AT_FDCWD, "/unres-inject: main", F_OK);
  armed = true;
  return realMain(argc, argv, envp);
}

}  // namespace

extern "C" {

int __libc_start_main(TMain main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtldFini)(), void* stackEnd) {
  auto real = reinterpret_cast<TStartMain>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  realMain = main;
  return real(WrappedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

void* malloc(std::size_t size) noexcept {
  if (Hit(mallocs, mMalloc)) {
    inside = true;
    // Who asked: the C library (for one of its own calls, which then fails with ENOMEM), the C++
    // library (operator new, which throws), zlib, or the program itself.
    Dl_info caller;
    const char* from = "?";
    if (::dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr) {
      from = std::strrchr(caller.dli_fname, '/') != nullptr
                 ? std::strrchr(caller.dli_fname, '/') + 1
                 : caller.dli_fname;
    }
    Log("malloc size=%zu caller=%s\n", size, from);
    inside = false;
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

ssize_t read(int fd, void* data, std::size_t size) {
  if (realRead == nullptr) return ::syscall(SYS_read, fd, data, size);
  if (Hit(reads, mShortRead)) {
    return ShortTransfer("short-read", fd, -1, size,
                         [&](std::size_t count) { return realRead(fd, data, count); });
  }
  return realRead(fd, data, size);
}

ssize_t pread64(int fd, void* data, std::size_t size, __off64_t offset) {
  if (realPread == nullptr) return ::syscall(SYS_pread64, fd, data, size, offset);
  if (Hit(reads, mShortRead)) {
    return ShortTransfer("short-read", fd, offset, size,
                         [&](std::size_t count) { return realPread(fd, data, count, offset); });
  }
  return realPread(fd, data, size, offset);
}

ssize_t pread(int fd, void* data, std::size_t size, off_t offset) {
  return pread64(fd, data, size, offset);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (realWrite == nullptr) return ::syscall(SYS_write, fd, data, size);
  if (Hit(writes, mShortWrite)) {
    return ShortTransfer("short-write", fd, -1, size,
                         [&](std::size_t count) { return realWrite(fd, data, count); });
  }
  return realWrite(fd, data, size);
}

}  // extern "C"
