// The Win32 half of the platform seam: the kernel32 file, directory and console services, through
// their ANSI forms, so that every path is in the ANSI code page like the report.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "platform/platform.h"

// The command line reaches main exactly as the user typed it: the C runtime must not expand
// wildcards in arguments, since the mask is ours to expand.
extern "C" {
int _dowildcard = 0;
}

namespace unres::platform {
namespace {

// The seam keeps a handle as an integer, so that platform.h needs no Windows header.
HANDLE Handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}
std::intptr_t Stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The largest count handed to one ReadFile or WriteFile call.
constexpr std::size_t kMaxTransfer = 1u << 30;

bool WriteAll(HANDLE handle, const char* data, std::size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min(size, kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Path components compare as the file system compares names: without regard to ASCII case.
bool SameComponent(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(x) == FoldCase(y);
         });
}

std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The full path of `path` as GetFullPathNameA makes it, or an empty string.
std::string FullPath(const std::string& path) {
  std::string buffer(MAX_PATH, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length =
        ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return std::string();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, '\0');  // the size asked for includes the terminating zero
  }
  return std::string();
}

// A component that Windows opens as a device wherever it stands in a path: CON, PRN, AUX, NUL,
// COM1-COM9 and LPT1-LPT9 (superscript digits included), CONIN$ and CONOUT$, alone or followed by
// an extension, trailing dots or spaces.
bool IsDeviceName(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), FoldCase);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.size() != 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  // '1'-'9', and the superscripts one, two and three of code page 1252.
  auto digit = static_cast<unsigned char>(base[3]);
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

// A component made of dots and spaces alone. The resolver leaves some of these in place ("..."
// may come back as ".."), and opening such a path would climb out of the working directory.
bool IsDotsOnly(const std::string& component) {
  return component.find_first_not_of(". ") == std::string::npos;
}

}  // namespace

// ---- Process ------------------------------------------------------------------------------------

void InitProcess() {}

std::string_view LineBreak() { return "\r\n"; }

bool WriteStdout(std::string_view data) {
  return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), data.data(), data.size());
}

bool WriteStderr(std::string_view data) {
  return WriteAll(::GetStdHandle(STD_ERROR_HANDLE), data.data(), data.size());
}

bool StdoutIsInteractive() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR;
}

// ---- Memory -------------------------------------------------------------------------------------

// Large pages need a privilege that console programs do not hold; the hint has nothing to do here.
void AdviseLargeBuffer(void*, std::size_t) {}

// ---- Narrow encoding: the ANSI code page --------------------------------------------------------

std::string NarrowName(std::u16string_view name) {
  if (name.empty()) return std::string();
  if (name.size() > static_cast<std::size_t>(INT_MAX / 4)) return std::string(name.size(), '?');
  // No best-fit mapping: a character the code page lacks becomes '?', never a look-alike such as
  // '\' for a full-width reverse solidus.
  const auto* wide = reinterpret_cast<const wchar_t*>(name.data());
  int wideLength = static_cast<int>(name.size());
  int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, wideLength, nullptr, 0,
                                     "?", nullptr);
  if (length <= 0) return std::string(name.size(), '?');
  std::string out(static_cast<std::size_t>(length), '\0');
  length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, wideLength, out.data(), length,
                                 "?", nullptr);
  if (length <= 0) return std::string(name.size(), '?');
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// ---- Directory search ---------------------------------------------------------------------------

struct TSearchState {
  TSearchState() = default;
  TSearchState(const TSearchState&) = delete;
  TSearchState& operator=(const TSearchState&) = delete;

  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data{};
  bool pending = false;  // `data` holds a result not yet examined

  ~TSearchState() {
    if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
  }
};

void TSearchStateDeleter::operator()(TSearchState* state) const { delete state; }

std::size_t MaskPrefixLength(std::string_view mask) {
  std::size_t last = mask.find_last_of("\\/:");
  return last == std::string_view::npos ? 0 : last + 1;
}

TDirectorySearch::TDirectorySearch(const std::string& mask) : state_(new TSearchState) {
  state_->handle = ::FindFirstFileA(mask.c_str(), &state_->data);
  state_->pending = state_->handle != INVALID_HANDLE_VALUE;
}

bool TDirectorySearch::Next(std::string* name) {
  TSearchState& state = *state_;
  for (;;) {
    if (!state.pending) {
      if (state.handle == INVALID_HANDLE_VALUE) return false;
      if (!::FindNextFileA(state.handle, &state.data)) {
        ::FindClose(state.handle);
        state.handle = INVALID_HANDLE_VALUE;
        return false;
      }
    }
    state.pending = false;
    // Files with any attributes are taken, hidden and system ones included; directories never.
    if ((state.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    *name = state.data.cFileName;
    return true;
  }
}

// ---- Archive file -------------------------------------------------------------------------------

TArchiveFile::~TArchiveFile() { Close(); }

bool OpenArchive(const std::string& path, TArchiveFile* archive) {
  archive->Close();
  // Others may read the archive while it is open, but not write it; this is also what keeps the
  // run itself from ever opening it as an output file.
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  archive->handle_ = Stored(handle);
  return true;
}

void TArchiveFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(Handle(handle_));
  handle_ = kClosed;
}

TReadStatus TArchiveFile::ReadAt(std::int64_t offset, void* data, std::size_t size,
                                 std::size_t* got) const {
  *got = 0;
  if (offset < 0 || handle_ == kClosed) return rsFailed;
  HANDLE handle = Handle(handle_);
  // The high half is passed too, so that an offset of 2 GiB or more is never taken as negative.
  LONG high = static_cast<LONG>(offset >> 32);
  DWORD low = ::SetFilePointer(handle, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return rsFailed;
  auto* out = static_cast<char*>(data);
  while (*got < size) {
    DWORD chunk = static_cast<DWORD>(std::min(size - *got, kMaxTransfer));
    DWORD n = 0;
    if (!::ReadFile(handle, out + *got, chunk, &n, nullptr)) return rsFailed;
    if (n == 0) return rsShort;
    *got += n;
  }
  return rsFull;
}

// ---- Output files -------------------------------------------------------------------------------
//
// An entry path, already resolved lexically, is joined to the working directory's full path and
// resolved once more with GetFullPathNameA, for what Windows makes of names; the result must lie
// strictly inside the working directory, component by component. Windows gives
// some names a meaning of their own, and those are refused as well: a component that names a
// device (it would open the device, wherever it stands in the path), a ':' after the drive (an
// alternate data stream of another file) and a component of dots alone that the resolver left.

struct TOutputRoot {
  bool valid = false;
  std::string path;                     // the working directory's full path, no trailing separator
  std::vector<std::string> components;  // of `path`, the drive first
  std::string lastDirectory;            // the directory that the last accepted name needed
  bool deferDirectories = false;        // PlaceSharedOutputPath without creating directories

  // Makes `directory` (a full path inside the root) exist, creating its parents first.
  void MakeDirectory(const std::string& directory) {
    if (directory.size() <= path.size()) return;  // the root itself
    DWORD attributes = ::GetFileAttributesA(directory.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return;
    }
    std::size_t cut = directory.find_last_of('\\');
    if (cut == std::string::npos) return;
    std::string parent = directory.substr(0, cut);
    MakeDirectory(parent);
    DWORD parentAttributes = ::GetFileAttributesA(parent.c_str());
    if (parent.size() > path.size() && (parentAttributes == INVALID_FILE_ATTRIBUTES ||
                                        (parentAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
      return;
    }
    ::CreateDirectoryA(directory.c_str(), nullptr);
  }
};

void TOutputRootDeleter::operator()(TOutputRoot* root) const { delete root; }

TOutputRootPtr OpenOutputRoot() {
  TOutputRootPtr root(new TOutputRoot);
  std::string path = FullPath(".");
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  // Only a drive path ("C:\..."): a root given as a device or UNC form is not one we can check.
  if (path.size() < 2 || path[1] != ':') return root;
  root->components = SplitComponents(path);
  root->path = std::move(path);
  root->valid = !root->components.empty();
  return root;
}

bool PlaceOutputPath(TOutputRoot& root, const TEntryPath& entry, TOutputPath* path) {
  if (!root.valid) return false;
  // Climbing stops at the drive. The components climbed out of must be entered again, in order,
  // and something must follow them.
  std::size_t climb = std::min(entry.climb, root.components.size() - 1);
  std::size_t base = root.components.size() - climb;
  if (entry.components.size() <= climb ||
      !std::equal(root.components.begin() + static_cast<std::ptrdiff_t>(base),
                  root.components.end(), entry.components.begin(), SameComponent)) {
    return false;
  }
  std::string relative;
  for (std::size_t i = climb; i < entry.components.size(); ++i) {
    relative += '\\';
    relative += entry.components[i];
  }
  // What Windows itself makes of the name (trailing dots and spaces dropped, among others) must
  // still lie strictly inside the root.
  std::string full = FullPath(root.path + relative);
  if (full.size() < 2 || full[1] != ':') return false;
  std::vector<std::string> resolved = SplitComponents(full);
  std::size_t rootSize = root.components.size();
  if (resolved.size() <= rootSize || !std::equal(root.components.begin(), root.components.end(),
                                                 resolved.begin(), SameComponent)) {
    return false;
  }
  for (std::size_t i = rootSize; i < resolved.size(); ++i) {
    const std::string& component = resolved[i];
    if (component.find(':') != std::string::npos || IsDotsOnly(component) ||
        IsDeviceName(component)) {
      return false;
    }
  }

  // A name that ends in a separator gets its directories and no file name, so that its creation
  // fails.
  std::size_t directoryEnd = entry.namesDirectory ? resolved.size() : resolved.size() - 1;
  path->directory = root.path;
  for (std::size_t i = rootSize; i < directoryEnd; ++i) {
    path->directory += '\\';
    path->directory += resolved[i];
  }
  path->file = entry.namesDirectory ? std::string() : resolved.back();
  if (!root.deferDirectories && path->directory != root.lastDirectory) {
    root.MakeDirectory(path->directory);
    root.lastDirectory = path->directory;
  }
  return true;
}

TOutputFile::~TOutputFile() { Close(); }

bool TOutputFile::Write(const void* data, std::size_t size) {
  return handle_ != kClosed && WriteAll(Handle(handle_), static_cast<const char*>(data), size);
}

void TOutputFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(Handle(handle_));
  handle_ = kClosed;
}

namespace {

std::string FilePath(const TOutputPath& path) { return path.directory + '\\' + path.file; }

}  // namespace

bool CreateOutputFile(TOutputRoot& root, const TOutputPath& path, const TArchiveFile&,
                      TOutputFile* file) {
  if (!root.valid || path.file.empty()) return false;
  std::string full = FilePath(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 2 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    handle = ::CreateFileA(full.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // The directory that the previous entry needed may have been removed since; make it again.
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_PATH_NOT_FOUND) break;
    if (handle == INVALID_HANDLE_VALUE) root.MakeDirectory(path.directory);
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  file->Close();
  file->handle_ = Stored(handle);
  return true;
}

// ---- Work on several threads --------------------------------------------------------------------
//
// A shared path is a full path, and reaching it needs nothing from the root but its full path;
// CreateOutputFile's retry and ApplyEntryTime only read the root, so any thread may call them.

bool PlaceSharedOutputPath(TOutputRoot& root, const TEntryPath& entry, bool create,
                           TOutputPath* path) {
  root.deferDirectories = !create;
  bool placed = PlaceOutputPath(root, entry, path);
  root.deferDirectories = false;
  path->shared = true;
  return placed;
}

bool CreateNewOutputFile(TOutputRoot& root, const TOutputPath& path, TOutputFile* file) {
  if (!root.valid || path.file.empty()) return false;
  HANDLE handle = ::CreateFileA(FilePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  file->Close();
  file->handle_ = Stored(handle);
  return true;
}

std::size_t UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  std::size_t count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

// Handles are not limited the way POSIX descriptors are.
std::size_t ConcurrentFileLimit() { return 1024; }

namespace {

DWORD WINAPI RunWorker(void* worker) {
  (*static_cast<const std::function<void()>*>(worker))();
  return 0;
}

}  // namespace

void RunWithWorkers(std::size_t count, const std::function<void()>& worker,
                    const std::function<void(std::size_t)>& work) {
  // Workers only decode and write: a small stack leaves a 32-bit address space to entry buffers.
  constexpr SIZE_T kStackSize = SIZE_T{1} << 20;
  std::vector<HANDLE> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    HANDLE thread =
        ::CreateThread(nullptr, kStackSize, RunWorker, const_cast<std::function<void()>*>(&worker),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) break;
    threads.push_back(thread);
  }
  struct TJoiner {
    std::vector<HANDLE>& threads;
    ~TJoiner() {
      for (HANDLE thread : threads) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
      }
    }
  } joiner{threads};
  work(threads.size());
}

void ApplyEntryTime(TOutputRoot& root, const TOutputPath& path, std::uint64_t time) {
  if (!root.valid || path.file.empty()) return;
  FILETIME local;
  local.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFF);
  local.dwHighDateTime = static_cast<DWORD>(time >> 32);
  FILETIME utc;
  if (!::LocalFileTimeToFileTime(&local, &utc)) return;
  // A second open, for writing and shared with no one: a file that another process holds open
  // keeps the times it has.
  HANDLE handle = ::CreateFileA(FilePath(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  ::SetFileTime(handle, &utc, &utc, &utc);
  ::CloseHandle(handle);
}

}  // namespace unres::platform
