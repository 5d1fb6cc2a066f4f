// The Win32 half of the platform seam for output files: the output root, placing a path, and
// creating, writing and timing the files, through the ANSI services. The UTF-16 forms serve to
// tell whether the code page holds the working directory's name exactly, to compare names as the
// system does, and to read a file's final path.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_io.h"

namespace unres::platform {

using win32::ExactAnsi;
using win32::Handle;
using win32::Stored;
using win32::Wide;
using win32::WriteAll;

namespace {

template <typename TChar>
bool IsSeparator(TChar c) {
  return c == '\\' || c == '/';
}

// The position of the character after the one at `at`: in ANSI text a lead byte and the byte after
// it, which may be '\', are one character.
std::size_t NextChar(std::string_view path, std::size_t at) { return win32::NextChar(path, at); }
std::size_t NextChar(std::wstring_view /*path*/, std::size_t at) { return at + 1; }

// The position of the first separator character of `path` at or after `from` (where a character
// starts), or path.size(). Found from the start of a character, never the second byte of one.
template <typename TChar>
std::size_t FindSeparator(std::basic_string_view<TChar> path, std::size_t from) {
  while (from < path.size() && !IsSeparator(path[from])) from = NextChar(path, from);
  return std::min(from, path.size());
}

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

template <typename TChar>
std::vector<std::basic_string<TChar>> SplitComponents(std::basic_string_view<TChar> path) {
  std::vector<std::basic_string<TChar>> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = FindSeparator(path, start);
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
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

// Whether `attributes` are those of a reparse point: a junction or a link, which may lead
// anywhere, or a mount point.
bool ReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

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
  // What output paths are built on: the root's exact ANSI full path, or "." for a working
  // directory whose name the code page does not hold.
  std::string base;
  // What GetFullPathNameA makes of the working directory, exact or not: every full path below it
  // begins with these bytes and a separator.
  std::string fullPath;
  // The working directory's components in UTF-16, the drive first, as a climbing name must name
  // them again.
  std::vector<std::wstring> components;
  // The working directory's final path (links above it resolved) in UTF-16, as
  // GetFinalPathNameByHandleW gives it, without a trailing separator: every file reached from
  // it through no link has this final path, a separator and its components below the root.
  std::wstring finalPath;
  // The directory whose leading directories PlaceOutputPath looked up last: what they are,
  // as many as existed, and whether one of them is a reparse point (a junction, a link, a mount
  // point).
  std::string knownDirectory;
  std::vector<TFileIdentity> known;
  bool knownThroughLink = false;
  bool knownWhole = false;  // every one of them existed
  bool knownMade = false;   // it has been made since (MakePendingDirectories)
  std::uint64_t unit = 0;   // of its volume (its cluster), once FreeSpace has asked
};

namespace {

// The room for a path: no Windows call takes a longer one, so a longer path is never made and
// fails where it is used. The functions that workers call build paths in this room on the stack
// and allocate nothing.
constexpr std::size_t kPathRoom = 32768;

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

// Drops the separators that end `path`, all but a first character. The end is found from the
// start, as a '\' that ends ANSI text may be the second byte of a character.
template <typename TChar>
void DropTrailingSeparators(std::basic_string<TChar>* path) {
  std::basic_string_view<TChar> view(*path);
  std::size_t end = std::min<std::size_t>(view.size(), 1);
  for (std::size_t at = 0; at < view.size(); at = NextChar(view, at)) {
    if (!IsSeparator(view[at])) end = std::max(end, NextChar(view, at));
  }
  path->resize(end);
}

// The final path of the directory `directory` (links above it resolved), as
// GetFinalPathNameByHandleW gives it, without a trailing separator; empty when it cannot be had.
std::wstring FinalDirectoryPath(const std::wstring& directory) {
  HANDLE handle =
      ::CreateFileW(directory.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring finalPath(kPathRoom, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(handle, finalPath.data(),
                                             static_cast<DWORD>(finalPath.size()), 0);
  ::CloseHandle(handle);
  if (length == 0 || length >= finalPath.size()) return std::wstring();
  finalPath.resize(length);
  DropTrailingSeparators(&finalPath);
  return finalPath;
}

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
  root->finalPath = FinalDirectoryPath(L".");
  root->valid = !root->finalPath.empty() && !root->components.empty();
  return root;
}

// A named directory is reached by its ANSI name as the system resolves it, so its ANSI full path
// names it exactly: output paths are built on that path. Its final path is its own, links on the
// way to it followed.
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
  root->finalPath = FinalDirectoryPath(wide);
  root->valid = !root->finalPath.empty() && !root->components.empty();
  if (!root->valid) {
    *failure = rfFailed;
    root.reset();
  }
  return root;
}

std::size_t RootClimbLimit(const TOutputRoot& root) {
  return root.valid ? root.components.size() - 1 : 0;
}

bool NamesRootComponent(const TOutputRoot& root, std::size_t level, std::string_view name) {
  std::size_t size = root.components.size();
  return root.valid && level > 0 && level < size &&
         SameName(root.components[size - level], Wide(name));
}

// ---- Placing a path -----------------------------------------------------------------------------
//
// A placed path is a full path, and reaching it needs nothing from the root but its full path;
// CreateOutputFile's retry and ApplyEntryTime only read the root, so any thread may call them.

namespace {

// What Windows itself makes of `components` below the root (trailing dots and spaces dropped,
// among others): false unless it still lies strictly inside the root, one component for each
// given, and none of them is one that Windows gives a meaning of its own.
bool ResolveComponents(const TOutputRoot& root, std::vector<std::string>* components) {
  std::string relative;
  for (const std::string& component : *components) {
    relative += '\\';
    relative += component;
  }
  std::string full = FullPath(root.base + relative);
  const std::string& prefix = root.fullPath;
  if (full.size() <= prefix.size() + 1 || full.compare(0, prefix.size(), prefix) != 0 ||
      full[prefix.size()] != '\\') {
    return false;
  }
  std::vector<std::string> resolved =
      SplitComponents(std::string_view(full).substr(prefix.size() + 1));
  if (resolved.size() != components->size()) return false;
  for (const std::string& component : resolved) {
    if (component.find(':') != std::string::npos || IsDotsOnly(component) ||
        IsDeviceName(component)) {
      return false;
    }
  }
  *components = std::move(resolved);
  return true;
}

// What the directory `path` is: its volume's serial number and its file index, and whether it is a
// reparse point; false when it cannot be opened (it is missing). The name's own attributes tell a
// reparse point: a handle on it may show its target's.
bool DirectoryIdentity(const char* path, TFileIdentity* identity, bool* reparsePoint) {
  DWORD attributes = ::GetFileAttributesA(path);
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
  *reparsePoint = ReparsePoint(attributes) ||
                  (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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
  root.knownMade = false;
  char path[kPathRoom];
  if (directory.size() >= sizeof path) return;
  directory.copy(path, directory.size());
  path[directory.size()] = '\0';
  std::size_t at = root.base.size();
  while (at < directory.size()) {
    std::size_t end = FindSeparator(std::string_view(directory), at + 1);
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

bool PlaceOutputPathByName(const TOutputRoot& root, TOutputPath* path) {
  if (!root.valid || path->components.empty() || !ResolveComponents(root, &path->components)) {
    return false;
  }
  std::size_t directoryEnd = path->components.size() - (path->file.empty() ? 0 : 1);
  path->directory = root.base;
  for (std::size_t i = 0; i < directoryEnd; ++i) {
    path->directory += '\\';
    path->directory += path->components[i];
  }
  if (!path->file.empty()) path->file = path->components.back();
  return true;
}

// Placement keeps no handle open: what it keeps are names and identities.
void CloseKeptDirectories(TOutputRoot&) {}

bool PlaceOutputPath(TOutputRoot& root, TOutputPath* path) {
  if (!PlaceOutputPathByName(root, path)) return false;
  LookUpDirectories(root, path->directory);
  // A path through a reparse point may lead anywhere, out of the root included.
  if (root.knownThroughLink) return false;
  path->directoriesPending = !root.knownWhole;
  path->directories = root.known;
  return true;
}

// ---- Creating and writing a file ----------------------------------------------------------------

namespace {

// Makes the directory named by the first `length` bytes of `path` (the root's base and components
// below it) exist, creating its parents first; the bytes of `path` are as they were after. False
// when one of them is a reparse point, below which nothing is made; what cannot be made for
// another reason (a file in the way) is left to the file's creation to find.
bool MakeDirectoryPrefix(const TOutputRoot& root, char* path, std::size_t length) {
  if (length <= root.base.size()) return true;  // the root itself
  char kept = path[length];
  path[length] = '\0';
  DWORD attributes = ::GetFileAttributesA(path);
  path[length] = kept;
  if (ReparsePoint(attributes)) return false;
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;
  // The separator before the last component, found from the start of the path: scanning back
  // could take the second byte of a double-byte character for one.
  std::string_view prefix(path, length);
  std::size_t cut = std::string_view::npos;
  for (std::size_t at = FindSeparator(prefix, 0); at < length; at = FindSeparator(prefix, at + 1)) {
    cut = at;
  }
  if (cut == std::string_view::npos) return true;
  if (!MakeDirectoryPrefix(root, path, cut)) return false;
  path[length] = '\0';
  // A name that shows no attributes may still be a link to nothing, which the creation refuses
  // as a name that exists, or follows where the system makes a link's target: what is there
  // afterwards is looked at again.
  ::CreateDirectoryA(path, nullptr);
  attributes = ::GetFileAttributesA(path);
  path[length] = kept;
  return !ReparsePoint(attributes);
}

// Makes `directory` (the root's base and components below it) exist, creating its parents first;
// false as MakeDirectoryPrefix. Kept apart, so that its room is off the stack when the file is
// opened.
[[gnu::noinline]] bool MakeDirectory(const TOutputRoot& root, const std::string& directory) {
  char path[kPathRoom];
  if (directory.size() >= sizeof path) return true;
  directory.copy(path, directory.size());
  path[directory.size()] = '\0';
  return MakeDirectoryPrefix(root, path, directory.size());
}

// The file's full path in `buffer`; false when it does not fit, as no call would take it.
bool FilePath(const TOutputPath& path, char (&buffer)[kPathRoom]) {
  if (path.directory.size() + 1 + path.file.size() >= kPathRoom) return false;
  path.directory.copy(buffer, path.directory.size());
  buffer[path.directory.size()] = '\\';
  path.file.copy(buffer + path.directory.size() + 1, path.file.size());
  buffer[path.directory.size() + 1 + path.file.size()] = '\0';
  return true;
}

bool OutOfHandles(DWORD error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_NO_SYSTEM_RESOURCES;
}

// Whether `final` (a final path's part below the root: a separator and a component, each time)
// holds the components of `expected` (the same, as the entry's path gives them), by the system's
// rule for names.
bool SameComponents(std::wstring_view final, std::string_view expected) {
  while (!expected.empty()) {
    if (final.empty() || !IsSeparator(final[0]) || !IsSeparator(expected[0])) return false;
    final.remove_prefix(1);
    expected.remove_prefix(1);
    std::size_t finalEnd = std::min(final.find_first_of(L"\\/"), final.size());
    std::size_t expectedEnd = FindSeparator(expected, 0);
    wchar_t name[MAX_PATH];
    int length = expectedEnd == 0 || expectedEnd > MAX_PATH
                     ? 0
                     : ::MultiByteToWideChar(CP_ACP, 0, expected.data(),
                                             static_cast<int>(expectedEnd), name, MAX_PATH);
    if (length <= 0 || !SameName(final.substr(0, finalEnd),
                                 std::wstring_view(name, static_cast<std::size_t>(length)))) {
      return false;
    }
    final.remove_prefix(finalEnd);
    expected.remove_prefix(expectedEnd);
  }
  return final.empty();
}

// SameComponents for the long form of `full` (the root's base and components below it). Kept out
// of ReachedDirectly, so that its room on a worker's stack is taken only for a short name.
[[gnu::noinline]] bool SameLongComponents(const TOutputRoot& root, std::wstring_view below,
                                          const char* full) {
  char longForm[kPathRoom];
  DWORD length = ::GetLongPathNameA(full, longForm, kPathRoom);
  if (length <= root.base.size() || length >= kPathRoom) return false;
  return SameComponents(below,
                        std::string_view(longForm + root.base.size(), length - root.base.size()));
}

// Whether the open `handle` is the file at `full` (the root's base and components below it),
// reached through no link: its final path, every link resolved, is the root's followed by the
// same components. This is what tells a file link from its target wherever the link's own
// attributes do not show it. A short name ("LONGNA~1.TXT") is taken in its long form.
bool ReachedDirectly(const TOutputRoot& root, HANDLE handle, const char* full) {
  wchar_t final[kPathRoom];
  DWORD length = ::GetFinalPathNameByHandleW(handle, final, kPathRoom, 0);
  if (length == 0 || length >= kPathRoom) return false;
  std::wstring_view below(final, length);
  const std::wstring& prefix = root.finalPath;
  if (below.size() <= prefix.size() || !SameName(below.substr(0, prefix.size()), prefix)) {
    return false;
  }
  below.remove_prefix(prefix.size());
  std::string_view expected(full);
  expected.remove_prefix(root.base.size());
  if (SameComponents(below, expected)) return true;
  return expected.find('~') != std::string_view::npos && SameLongComponents(root, below, full);
}

// Closes the open `handle` on a file the run has just made where it must not be, and deletes that
// file: by its final path, which names it and no link, since the handle itself was not opened
// for deleting (others may open an output file while it is written without sharing that). Kept
// apart, as SameLongComponents is, so that a worker's stack holds one final path at a time.
[[gnu::noinline]] void DiscardNewFile(HANDLE handle) {
  wchar_t final[kPathRoom];
  DWORD length = ::GetFinalPathNameByHandleW(handle, final, kPathRoom, 0);
  ::CloseHandle(handle);
  if (length == 0 || length >= kPathRoom) return;
  HANDLE again = ::CreateFileW(
      final, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
}

// What CreateOutputFile opens: the file at `full` that exists, or a new one, never one that a
// link leads to (a file link, a link to nothing, or one on the way there); nothing is truncated
// or created before the checks. `created` tells which; INVALID_HANDLE_VALUE with the last error
// set when none may be opened.
HANDLE OpenOutput(const TOutputRoot& root, const char* full, bool* created) {
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  *created = false;
  // The name's own attributes: a reparse point there (a file link, a junction) is refused
  // before it is opened at all. A name that shows none may still be a link to nothing, which
  // CREATE_NEW refuses as a name that exists.
  DWORD attributes = ::GetFileAttributesA(full);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    handle =
        ::CreateFileA(full, kAccess, kShare, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    *created = handle != INVALID_HANDLE_VALUE;
    DWORD error = ::GetLastError();
    if (handle == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS &&
        error != ERROR_ALREADY_EXISTS) {
      return INVALID_HANDLE_VALUE;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    handle = ::CreateFileA(full, kAccess, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    // A name that exists and cannot be opened existing is a link to nothing.
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) ::SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (ReachedDirectly(root, handle, full)) return handle;
  // Made through a link that appeared after the look above: the new file goes again.
  if (*created) {
    DiscardNewFile(handle);
  } else {
    ::CloseHandle(handle);
  }
  ::SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

// The links of the open file `handle`; 0 when it cannot be looked at.
DWORD LinkCount(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  return ::GetFileInformationByHandle(handle, &information) ? information.nNumberOfLinks : 0;
}

// What `disposition` makes of the existing file open at `handle`, opened without truncation: the
// one place that reads it. crCreated once the file is truncated; crLinked for a file with another
// link that cdReplaceSingleLink leaves untouched.
TCreateResult ReplaceExisting(HANDLE handle, TCreateDisposition disposition) {
  switch (disposition) {
    case cdReplaceSingleLink:
      if (LinkCount(handle) > 1) return crLinked;
      [[fallthrough]];
    case cdReplace:
      return ::SetEndOfFile(handle) ? crCreated : crFailed;
  }
  return crFailed;
}

bool FileSystemFull(DWORD error) {
  constexpr DWORD kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in every SDK
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kDiskQuotaExceeded;
}

}  // namespace

// Made as the creation makes them, which still looks for them (it keeps no handle) and makes them
// again if they are gone. The paths of one directory come one after another: the first makes it.
bool MakePendingDirectories(TOutputRoot& root, const TOutputPath& path) {
  if (!root.valid || !path.directoriesPending) return false;
  bool last = path.directory == root.knownDirectory;
  if (last && root.knownMade) return true;
  bool made = MakeDirectory(root, path.directory);
  if (last) root.knownMade = made;
  return true;
}

TCreateResult CreateOutputFile(TOutputRoot& root, const TOutputPath& path, const TArchiveFile&,
                               TCreateDisposition disposition, TOutputFile* file) {
  if (!root.valid) return crFailed;
  if (path.directoriesPending && !MakeDirectory(root, path.directory)) return crFailed;
  char full[kPathRoom];
  if (path.file.empty() || !FilePath(path, full)) return crFailed;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool created = false;
  for (int attempt = 0; attempt < 2 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    handle = OpenOutput(root, full, &created);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = ::GetLastError();
    if (OutOfHandles(error)) return crNoDescriptors;
    if (FileSystemFull(error)) return crNoSpace;
    // Its directory may have been removed since the path was placed; make it again.
    if (error != ERROR_PATH_NOT_FOUND || !MakeDirectory(root, path.directory)) return crFailed;
  }
  if (handle == INVALID_HANDLE_VALUE) return crFailed;
  TCreateResult result = created ? crCreated : ReplaceExisting(handle, disposition);
  if (result != crCreated) {
    ::CloseHandle(handle);
    return result;
  }
  file->Close();
  file->handle_ = Stored(handle);
  return crCreated;
}

TOutputFile::~TOutputFile() { Close(); }

bool TOutputFile::Write(const void* data, std::size_t size) {
  ::SetLastError(ERROR_SUCCESS);
  bool written =
      handle_ != kClosed && WriteAll(Handle(handle_), static_cast<const char*>(data), size);
  outOfSpace_ = !written && FileSystemFull(::GetLastError());
  return written;
}

void TOutputFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(Handle(handle_));
  handle_ = kClosed;
}

// Names are compared as the system does, case-insensitively, and short names may exist.
TNameRule NameRule(TOutputRoot&, const TOutputPath&) { return TNameRule{}; }

// The names that the ANSI services give the system, in the form its ordinal case-insensitive
// comparison sees them: UTF-16 by the ANSI code page, each unit upper-cased by the invariant
// mapping, which changes no length.
void SetNameKeys(TOutputPath* path) {
  path->keys.clear();
  std::vector<std::string> keys;
  keys.reserve(path->components.size());
  for (const std::string& component : path->components) {
    std::string_view name = component;
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::wstring wide = Wide(name);
    if (wide.empty() != name.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return;
    std::wstring upper(wide.size(), L'\0');
    int length = static_cast<int>(wide.size());
    if (length > 0 && ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length,
                                      upper.data(), length, nullptr, nullptr, 0) != length) {
      return;
    }
    keys.emplace_back(reinterpret_cast<const char*>(upper.data()), upper.size() * sizeof(wchar_t));
  }
  path->keys = std::move(keys);
}

TFreeSpace FreeSpace(TOutputRoot& root) {
  TFreeSpace space;
  ULARGE_INTEGER available;
  if (root.valid && ::GetDiskFreeSpaceExA(root.base.c_str(), &available, nullptr, nullptr)) {
    space.bytes = available.QuadPart;
  }
  // The cluster is told of a volume's root (or mount point) only; it is asked once.
  if (root.valid && root.unit == 0) {
    root.unit = space.unit;
    char volume[MAX_PATH];
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    if (::GetVolumePathNameA(root.base.c_str(), volume, sizeof volume) &&
        ::GetDiskFreeSpaceA(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                            &clusters)) {
      root.unit = std::max<std::uint64_t>(
          root.unit, std::uint64_t{sectorsPerCluster} * std::uint64_t{bytesPerSector});
    }
  }
  if (root.unit != 0) space.unit = root.unit;
  return space;
}

TFileIdentity RootIdentity(TOutputRoot& root) {
  TFileIdentity identity;
  bool reparsePoint = false;
  if (!root.valid || !DirectoryIdentity(root.base.c_str(), &identity, &reparsePoint)) {
    return TFileIdentity{};
  }
  return identity;
}

// A mount point is a reparse point, which placing refuses.
bool ThroughMountPoint(TOutputRoot&, const TOutputPath&, bool) { return false; }

// ---- Times --------------------------------------------------------------------------------------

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
  // A link put in the file's place since it was written keeps its target's times.
  if (ReachedDirectly(root, handle, full)) ::SetFileTime(handle, &utc, &utc, &utc);
  ::CloseHandle(handle);
  return true;
}

}  // namespace unres::platform
