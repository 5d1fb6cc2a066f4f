// The Win32 half of the platform seam: the kernel32 file, directory and console services, through
// their ANSI forms, so that every path is in the ANSI code page like the report. The UTF-16 forms
// serve only to tell whether the code page holds a name exactly: the working directory's, and
// each match of the directory search.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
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

template <typename TChar>
bool IsSeparator(TChar c) {
  return c == '\\' || c == '/';
}

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

template <typename TChar>
std::vector<std::basic_string<TChar>> SplitComponents(std::basic_string_view<TChar> path) {
  std::vector<std::basic_string<TChar>> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// UTF-16 text in the ANSI code page. No best-fit mapping: a character the code page lacks becomes
// '?', never a look-alike such as '\' for a full-width reverse solidus; text that cannot be
// converted at all becomes '?' throughout.
std::string Ansi(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  if (wide.size() > static_cast<std::size_t>(INT_MAX / 4)) return std::string(wide.size(), '?');
  int wideLength = static_cast<int>(wide.size());
  int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, nullptr,
                                     0, "?", nullptr);
  if (length <= 0) return std::string(wide.size(), '?');
  std::string out(static_cast<std::size_t>(length), '\0');
  length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, out.data(),
                                 length, "?", nullptr);
  if (length <= 0) return std::string(wide.size(), '?');
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// ANSI text in UTF-16, as the ANSI services themselves take it.
std::wstring Wide(std::string_view ansi) {
  if (ansi.empty() || ansi.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
  int ansiLength = static_cast<int>(ansi.size());
  int length = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansiLength, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  length = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansiLength, out.data(), length);
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

// The ANSI form of `wide` when the code page holds it exactly, so that the ANSI services take it
// back as the same name; false when it is empty or some character has no exact form.
bool ExactAnsi(std::wstring_view wide, std::string* ansi) {
  *ansi = Ansi(wide);
  return !wide.empty() && Wide(*ansi) == wide;
}

// Names compare as the system compares file names: case-insensitively by its own case table, which
// goes beyond ASCII (é and É, ÿ and Ÿ are one letter).
bool SameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() > static_cast<std::size_t>(INT_MAX) ||
      b.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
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

namespace {

// The status that a process ended by a console interrupt has (STATUS_CONTROL_C_EXIT).
constexpr UINT kInterruptedStatus = 0xC000013AU;

// Set by the console's handler thread when an interrupt came.
std::atomic<bool> interrupted{false};

// Runs on a thread of its own that the system starts for each console event. A second Ctrl-C or
// Ctrl-Break ends the process at once. When the console closes (or the user logs off, or the system
// shuts down) the system ends the process within seconds of this handler's start, or as soon as
// it returns: it waits for the run to end the process itself, which it does once the entries it
// has started are written, unless those seconds run out first.
BOOL WINAPI NoteConsoleEvent(DWORD event) {
  bool again = interrupted.exchange(true);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (again) ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
      return TRUE;
    default:
      ::Sleep(INFINITE);
      return TRUE;
  }
}

}  // namespace

void InitProcess() {
  // A Ctrl-C that the process was started to ignore (a new process group) never reaches it.
  ::SetConsoleCtrlHandler(NoteConsoleEvent, TRUE);
}

bool Interrupted() { return interrupted.load(); }

void EndAsInterrupted() { ::ExitProcess(kInterruptedStatus); }

std::string_view LineBreak() { return "\r\n"; }

bool WriteStdout(std::string_view data) {
  return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), data.data(), data.size());
}

std::size_t WriteStdoutWithoutWaiting(std::string_view data) {
  // A file and a console take what they are given. A pipe that its reader has stopped reading
  // would make a write wait, and tells no writer how much it would take: it is given nothing.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) == FILE_TYPE_PIPE) {
    return 0;
  }
  return WriteAll(out, data.data(), data.size()) ? data.size() : 0;
}

bool WriteStderr(std::string_view data) {
  return WriteAll(::GetStdHandle(STD_ERROR_HANDLE), data.data(), data.size());
}

bool StdoutIsInteractive() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR;
}

// A console, not merely a character device (NUL is one too).
bool StderrIsInteractive() {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode) != 0;
}

// ---- Memory -------------------------------------------------------------------------------------

// Large pages need a privilege that console programs do not hold; the hint has nothing to do here.
void AdviseLargeBuffer(void*, std::size_t) {}

void* MapPages(std::size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// A release takes back the whole reservation, and only with a size of 0.
void FreePages(void* data, std::size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

// ---- Narrow encoding: the ANSI code page --------------------------------------------------------

std::string NarrowName(std::u16string_view name) {
  return Ansi(std::wstring_view(reinterpret_cast<const wchar_t*>(name.data()), name.size()));
}

// ---- Directory search ---------------------------------------------------------------------------

struct TSearchState {
  TSearchState() = default;
  TSearchState(const TSearchState&) = delete;
  TSearchState& operator=(const TSearchState&) = delete;

  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds a result not yet examined

  ~TSearchState() {
    if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
  }
};

void TSearchStateDeleter::operator()(TSearchState* state) const { delete state; }

namespace {

// The name by which a match is opened again: its own where the code page holds it exactly, else
// its short name where that is held exactly. Else its name with '?' for what the code page lacks,
// which no file name holds, so that it is reported not accessible: the ANSI search would give a
// look-alike instead ("a.res" for a full-width "ａ.res"), and that may be another file.
std::string MatchName(const WIN32_FIND_DATAW& data) {
  std::string name;
  if (ExactAnsi(data.cFileName, &name)) return name;
  std::string shortName;
  return ExactAnsi(data.cAlternateFileName, &shortName) ? shortName : name;
}

}  // namespace

std::size_t MaskPrefixLength(std::string_view mask) {
  std::size_t last = mask.find_last_of("\\/:");
  return last == std::string_view::npos ? 0 : last + 1;
}

// The search runs on the mask's UTF-16 form, which is what the ANSI search would search for, so
// that each match's name can be checked before it is given out in the code page.
TDirectorySearch::TDirectorySearch(const std::string& mask) : state_(new TSearchState) {
  std::wstring wide = Wide(mask);
  if (wide.empty()) return;
  state_->handle = ::FindFirstFileW(wide.c_str(), &state_->data);
  state_->pending = state_->handle != INVALID_HANDLE_VALUE;
}

bool TDirectorySearch::Next(std::string* name) {
  TSearchState& state = *state_;
  for (;;) {
    if (!state.pending) {
      if (state.handle == INVALID_HANDLE_VALUE) return false;
      if (!::FindNextFileW(state.handle, &state.data)) {
        ::FindClose(state.handle);
        state.handle = INVALID_HANDLE_VALUE;
        return false;
      }
    }
    state.pending = false;
    // Files with any attributes are taken, hidden and system ones included; directories never.
    if ((state.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    *name = MatchName(state.data);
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
  // A device or a pipe of that name is no archive (the search yields those too).
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return false;
  }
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
// An entry path, already resolved lexically, is placed below the working directory and resolved
// once more with GetFullPathNameA, for what Windows makes of names; the result must lie strictly
// inside the working directory, with as many components as the entry path gave. Windows gives
// some names a meaning of their own, and those are refused as well: a component that names a
// device (it would open the device, wherever it stands in the path), a ':' after the drive (an
// alternate data stream of another file) and a component of dots alone that the resolver left.
//
// Output paths are built on the working directory's full path where the ANSI code page holds its
// name exactly. Where it does not, the ANSI full path is a look-alike that may name another
// directory ("work" for a full-width "ｗork"), so output paths are built relative to the working
// directory instead (".\sub\file"), which the system resolves from the directory itself.
//
// Of the root, PlaceOutputPath alone changes anything (what it looked up last); CreateOutputFile
// and ApplyEntryTime only read it, and the search and archive functions never see it.

struct TOutputRoot {
  bool valid = false;
  // What output paths are built on: the working directory's exact ANSI full path, or ".".
  std::string base;
  // What GetFullPathNameA makes of the working directory, exact or not: every full path below it
  // begins with these bytes and a separator.
  std::string fullPath;
  // The working directory's components in UTF-16, the drive first, as a climbing name must name
  // them again.
  std::vector<std::wstring> components;
  // The directory whose leading directories PlaceOutputPath looked up last: what they are,
  // as many as existed, and whether one of them is a reparse point (a junction, a link).
  std::string knownDirectory;
  std::vector<TFileIdentity> known;
  bool knownThroughLink = false;
  bool knownWhole = false;  // every one of them existed
};

namespace {

// The room for a path: no Windows call takes a longer one, so a longer path is never made and
// fails where it is used. The functions that workers call build paths in this room on the stack
// and allocate nothing.
constexpr std::size_t kPathRoom = 32768;

// Makes the directory named by the first `length` bytes of `path` (the root's base and components
// below it) exist, creating its parents first; the bytes of `path` are as they were after.
void MakeDirectoryPrefix(const TOutputRoot& root, char* path, std::size_t length) {
  if (length <= root.base.size()) return;  // the root itself
  char kept = path[length];
  path[length] = '\0';
  DWORD attributes = ::GetFileAttributesA(path);
  path[length] = kept;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return;
  }
  std::size_t cut = length;
  while (cut > 0 && path[cut - 1] != '\\') --cut;
  if (cut == 0) return;
  --cut;
  MakeDirectoryPrefix(root, path, cut);
  path[cut] = '\0';
  DWORD parentAttributes = ::GetFileAttributesA(path);
  path[cut] = '\\';
  if (cut > root.base.size() && (parentAttributes == INVALID_FILE_ATTRIBUTES ||
                                 (parentAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
    return;
  }
  path[length] = '\0';
  ::CreateDirectoryA(path, nullptr);
  path[length] = kept;
}

// Makes `directory` (the root's base and components below it) exist, creating its parents first.
void MakeDirectory(const TOutputRoot& root, const std::string& directory) {
  char path[kPathRoom];
  if (directory.size() >= sizeof path) return;
  directory.copy(path, directory.size());
  path[directory.size()] = '\0';
  MakeDirectoryPrefix(root, path, directory.size());
}

std::wstring CurrentDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::wstring();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, L'\0');  // the size asked for includes the terminating zero
  }
  return std::wstring();
}

template <typename TString>
void DropTrailingSeparators(TString* path) {
  while (path->size() > 1 && IsSeparator(path->back())) path->pop_back();
}

}  // namespace

void TOutputRootDeleter::operator()(TOutputRoot* root) const { delete root; }

TOutputRootPtr OpenOutputRoot() {
  TOutputRootPtr root(new TOutputRoot);
  std::wstring wide = CurrentDirectory();
  std::string full = FullPath(".");
  DropTrailingSeparators(&wide);
  DropTrailingSeparators(&full);
  // Only a drive path ("C:\..."): a root given as a device or UNC form is not one we can check.
  if (wide.size() < 2 || wide[1] != L':' || full.size() < 2) return root;
  std::string exact;
  root->base = ExactAnsi(wide, &exact) && exact == full ? exact : ".";
  root->fullPath = std::move(full);
  root->components = SplitComponents(std::wstring_view(wide));
  root->valid = !root->components.empty();
  return root;
}

namespace {

TRootFailure RootFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return rfMissing;
    case ERROR_DIRECTORY:
      return rfNotDirectory;
    case ERROR_ACCESS_DENIED:
      return rfDenied;
    default:
      return rfFailed;
  }
}

}  // namespace

// A named directory is reached by its ANSI name as the system resolves it, so its ANSI full path
// names it exactly: output paths are built on that path.
TOutputRootPtr OpenOutputRoot(const std::string& directory, TRootFailure* failure) {
  *failure = rfNone;
  DWORD attributes =
      directory.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *failure = directory.empty() ? rfMissing : RootFailure(::GetLastError());
    return nullptr;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *failure = rfNotDirectory;
    return nullptr;
  }
  std::string full = FullPath(directory);
  DropTrailingSeparators(&full);
  std::wstring wide = Wide(full);
  if (wide.size() < 2 || wide[1] != L':' || full.size() < 2) {
    *failure = rfFailed;
    return nullptr;
  }
  TOutputRootPtr root(new TOutputRoot);
  root->base = full;
  root->fullPath = std::move(full);
  root->components = SplitComponents(std::wstring_view(wide));
  root->valid = !root->components.empty();
  if (!root->valid) {
    *failure = rfFailed;
    root.reset();
  }
  return root;
}

namespace {

// The checks of PlaceOutputPath and the path they give, creating nothing.
bool PlacePath(const TOutputRoot& root, const TEntryPath& entry, TOutputPath* path) {
  if (!root.valid) return false;
  // Climbing stops at the drive. The components climbed out of must be named again, in order, and
  // something must follow them.
  std::size_t climb = std::min(entry.climb, root.components.size() - 1);
  std::size_t first = root.components.size() - climb;
  if (entry.components.size() <= climb) return false;
  for (std::size_t i = 0; i < climb; ++i) {
    if (!SameName(root.components[first + i], Wide(entry.components[i]))) return false;
  }
  std::string relative;
  for (std::size_t i = climb; i < entry.components.size(); ++i) {
    relative += '\\';
    relative += entry.components[i];
  }
  // What Windows itself makes of the name (trailing dots and spaces dropped, among others) must
  // still lie strictly inside the root, one component for each that the name gave.
  std::string full = FullPath(root.base + relative);
  const std::string& prefix = root.fullPath;
  if (full.size() <= prefix.size() + 1 || full.compare(0, prefix.size(), prefix) != 0 ||
      full[prefix.size()] != '\\') {
    return false;
  }
  std::vector<std::string> resolved =
      SplitComponents(std::string_view(full).substr(prefix.size() + 1));
  if (resolved.size() != entry.components.size() - climb) return false;
  for (const std::string& component : resolved) {
    if (component.find(':') != std::string::npos || IsDotsOnly(component) ||
        IsDeviceName(component)) {
      return false;
    }
  }

  // A name that ends in a separator gets its directories and no file name, so that its creation
  // fails.
  std::size_t directoryEnd = entry.namesDirectory ? resolved.size() : resolved.size() - 1;
  path->directory = root.base;
  for (std::size_t i = 0; i < directoryEnd; ++i) {
    path->directory += '\\';
    path->directory += resolved[i];
  }
  path->file = entry.namesDirectory ? std::string() : resolved.back();
  path->components = std::move(resolved);
  return true;
}

}  // namespace

namespace {

bool FileSystemFull(DWORD error) {
  constexpr DWORD kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in every SDK
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kDiskQuotaExceeded;
}

}  // namespace

TOutputFile::~TOutputFile() { Close(); }

bool TOutputFile::Write(const void* data, std::size_t size) {
  ::SetLastError(ERROR_SUCCESS);
  bool written =
      handle_ != kClosed && WriteAll(Handle(handle_), static_cast<const char*>(data), size);
  outOfSpace_ = !written && FileSystemFull(::GetLastError());
  return written;
}

// Names are compared as the system does, case-insensitively, and short names may exist.
TNameRule NameRule(TOutputRoot&, const TOutputPath&) { return TNameRule{}; }

TFreeSpace FreeSpace(TOutputRoot& root) {
  TFreeSpace space;
  ULARGE_INTEGER available;
  if (root.valid && ::GetDiskFreeSpaceExA(root.base.c_str(), &available, nullptr, nullptr)) {
    space.bytes = available.QuadPart;
  }
  return space;
}

void TOutputFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(Handle(handle_));
  handle_ = kClosed;
}

namespace {

// The file's full path in `buffer`; false when it does not fit, as no call would take it.
bool FilePath(const TOutputPath& path, char (&buffer)[kPathRoom]) {
  if (path.directory.size() + 1 + path.file.size() >= kPathRoom) return false;
  path.directory.copy(buffer, path.directory.size());
  buffer[path.directory.size()] = '\\';
  path.file.copy(buffer + path.directory.size() + 1, path.file.size());
  buffer[path.directory.size() + 1 + path.file.size()] = '\0';
  return true;
}

}  // namespace

namespace {

bool OutOfHandles(DWORD error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_NO_SYSTEM_RESOURCES;
}

// The links of the existing file `full`, looked at without opening it for reading or writing; 0
// when it cannot be looked at.
DWORD LinkCount(const char* full) {
  HANDLE handle = ::CreateFileA(full, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION information;
  DWORD links = ::GetFileInformationByHandle(handle, &information) ? information.nNumberOfLinks : 0;
  ::CloseHandle(handle);
  return links;
}

}  // namespace

TCreateResult CreateOutputFile(TOutputRoot& root, const TOutputPath& path, const TArchiveFile&,
                               TCreateDisposition disposition, TOutputFile* file) {
  if (!root.valid) return crFailed;
  if (path.directoriesPending) MakeDirectory(root, path.directory);
  char full[kPathRoom];
  if (path.file.empty() || !FilePath(path, full)) return crFailed;
  if (disposition == cdReplaceSingleLink && LinkCount(full) > 1) return crLinked;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 2 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    handle = ::CreateFileA(full, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = ::GetLastError();
    if (OutOfHandles(error)) return crNoDescriptors;
    if (FileSystemFull(error)) return crNoSpace;
    // Its directory may have been removed since the path was placed; make it again.
    if (error != ERROR_PATH_NOT_FOUND) return crFailed;
    MakeDirectory(root, path.directory);
  }
  if (handle == INVALID_HANDLE_VALUE) return crFailed;
  file->Close();
  file->handle_ = Stored(handle);
  return crCreated;
}

// ---- Placing a path -----------------------------------------------------------------------------
//
// A placed path is a full path, and reaching it needs nothing from the root but its full path;
// CreateOutputFile's retry and ApplyEntryTime only read the root, so any thread may call them.

namespace {

// What the directory `path` is: its volume's serial number and its file index, and whether it is a
// reparse point; false when it cannot be opened (it is missing).
bool DirectoryIdentity(const char* path, TFileIdentity* identity, bool* reparsePoint) {
  HANDLE handle = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  bool known = ::GetFileInformationByHandle(handle, &information) != 0 &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ::CloseHandle(handle);
  if (!known) return false;
  identity->device = information.dwVolumeSerialNumber;
  identity->inode = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  *reparsePoint = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

// Looks up the leading directories of `directory` (the root's base and components below it) that
// exist, unless it is the directory looked up last.
void LookUpDirectories(TOutputRoot& root, const std::string& directory) {
  if (directory == root.knownDirectory) return;
  root.knownDirectory = directory;
  root.known.clear();
  root.knownThroughLink = false;
  root.knownWhole = false;
  char path[kPathRoom];
  if (directory.size() >= sizeof path) return;
  directory.copy(path, directory.size());
  path[directory.size()] = '\0';
  std::size_t at = root.base.size();
  while (at < directory.size()) {
    std::size_t end = std::min(directory.find('\\', at + 1), directory.size());
    char kept = path[end];
    path[end] = '\0';
    TFileIdentity identity;
    bool reparsePoint = false;
    bool exists = DirectoryIdentity(path, &identity, &reparsePoint);
    path[end] = kept;
    if (!exists) return;
    root.known.push_back(identity);
    root.knownThroughLink = root.knownThroughLink || reparsePoint;
    at = end;
  }
  root.knownWhole = true;
}

}  // namespace

bool PlaceOutputPathByName(const TOutputRoot& root, const TEntryPath& entry, TOutputPath* path) {
  path->directoriesPending = false;
  path->handle.reset();
  path->directories.clear();
  path->alone = false;
  return PlacePath(root, entry, path);
}

bool PlaceOutputPath(TOutputRoot& root, const TEntryPath& entry, TOutputPath* path) {
  if (!PlacePath(root, entry, path)) return false;
  LookUpDirectories(root, path->directory);
  path->directoriesPending = !root.knownWhole;
  path->directories = root.known;
  path->alone = root.knownThroughLink;
  return true;
}

namespace {

std::size_t CountBits(DWORD_PTR mask) {
  std::size_t count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

// The CPU rate cap of the job that holds the process, in units of 1/10000 of the whole system's
// processor time; 0 when the process is in no job or its job has no cap. A hard cap gives it as
// CpuRate; a minimum and maximum rate, as MaxRate, the high half of the same field.
DWORD JobCpuRateCap() {
  constexpr DWORD kMinMaxRate = 0x10;  // JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob) return 0;
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                   nullptr) ||
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0) {
    return 0;
  }
  if ((rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) return rate.CpuRate;
  if ((rate.ControlFlags & kMinMaxRate) != 0) return rate.CpuRate >> 16;
  return 0;  // a weight shares the processors out, and caps nothing
}

}  // namespace

TProcessorFacts ProcessorFacts() {
  TProcessorFacts facts;
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
    return facts;
  }
  facts.allowed = CountBits(process);
  // The cap is a share of every processor of the system: so much processor time per period.
  constexpr std::uint64_t kRatePeriod = 10000;
  DWORD cap = JobCpuRateCap();
  if (cap != 0) {
    facts.quotaTime = std::uint64_t{cap} * CountBits(system);
    facts.quotaPeriod = kRatePeriod;
  }
  return facts;
}

// Handles are not limited the way POSIX descriptors are.
std::size_t FreeDescriptors() { return SIZE_MAX; }

namespace {

DWORD WINAPI RunWorker(void* worker) {
  (*static_cast<const std::function<void()>*>(worker))();
  return 0;
}

}  // namespace

struct TThreads {
  std::vector<HANDLE> threads;
  ~TThreads() {
    for (HANDLE thread : threads) {
      ::WaitForSingleObject(thread, INFINITE);
      ::CloseHandle(thread);
    }
  }
};

void TThreadsDeleter::operator()(TThreads* threads) const { delete threads; }

TThreadGroup::TThreadGroup(std::size_t count, const std::function<void()>& worker)
    : threads_(new TThreads) {
  // Workers only decode and write: a small stack leaves a 32-bit address space to entry buffers.
  constexpr SIZE_T kStackSize = SIZE_T{256} << 10;
  threads_->threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    HANDLE thread =
        ::CreateThread(nullptr, kStackSize, RunWorker, const_cast<std::function<void()>*>(&worker),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) break;
    threads_->threads.push_back(thread);
  }
}

std::size_t TThreadGroup::Size() const { return threads_->threads.size(); }

bool ApplyEntryTime(TOutputRoot& root, const TOutputPath& path, std::uint64_t time) {
  if (!root.valid || path.file.empty()) return true;
  FILETIME local;
  local.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFF);
  local.dwHighDateTime = static_cast<DWORD>(time >> 32);
  FILETIME utc;
  if (!::LocalFileTimeToFileTime(&local, &utc)) return true;
  // A second open, for writing and shared with no one: a file that another process holds open
  // keeps the times it has.
  char full[kPathRoom];
  if (!FilePath(path, full)) return true;
  HANDLE handle =
      ::CreateFileA(full, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return !OutOfHandles(::GetLastError());
  ::SetFileTime(handle, &utc, &utc, &utc);
  ::CloseHandle(handle);
  return true;
}

TFileIdentity RootIdentity(TOutputRoot& root) {
  TFileIdentity identity;
  bool reparsePoint = false;
  if (!root.valid || !DirectoryIdentity(root.base.c_str(), &identity, &reparsePoint)) {
    return TFileIdentity{};
  }
  return identity;
}

// A mount point is a reparse point, which placement handles.
bool ThroughMountPoint(TOutputRoot&, const TOutputPath&, bool) { return false; }

}  // namespace unres::platform
