// The POSIX half of the platform seam for output files: the output root, the walks to an output
// path's directory, and creating, writing and timing the files. Beyond POSIX it uses only what
// Linux, the BSDs and macOS share (struct tm's tm_gmtoff); Linux-only calls are guarded.
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_io.h"

namespace unres::platform {

using posix::Fd;
using posix::WriteAll;

// ---- Output files -------------------------------------------------------------------------------
//
// Every output path is reached from a handle on the working directory, one component at a time,
// never following a symbolic link (openat with O_NOFOLLOW). Nothing is ever created or written
// through a link, whatever the working directory holds, and paths longer than PATH_MAX work.
// The handles of the last directory walked are kept, so that consecutive entries in the same
// directory (or below a common parent) do not walk it again.

namespace {

// Directory levels deeper than this keep no handle once their child is open, so that a name of
// thousands of components cannot exhaust the process's descriptors.
constexpr std::size_t kKeptLevels = 32;

// Directories are walked with handles that need only search permission on them, so that a
// directory the user may write and search but not read (a drop box) works as it does in a shell.
#ifdef O_PATH  // Linux
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }
bool FileSystemFull(int error) { return error == ENOSPC || error == EDQUOT; }

struct TDirLevel {
  std::string name;
  int fd;
  TFileIdentity identity;
};

TFileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The non-empty components of a '/'-separated path.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The next non-empty component of a '/'-separated path, taken off its front; empty at its end.
std::string_view NextComponent(std::string_view* rest) {
  while (!rest->empty()) {
    std::size_t cut = std::min(rest->find('/'), rest->size());
    std::string_view part = rest->substr(0, cut);
    rest->remove_prefix(std::min(cut + 1, rest->size()));
    if (!part.empty()) return part;
  }
  return {};
}

// The name rule of the directory `fd` (on Linux; elsewhere the file system is not asked, and
// names are taken to fold).
TNameRule DirectoryNameRule(int fd) {
  TNameRule rule;
#ifdef __linux__
  struct statfs facts;
  if (fd < 0 || ::fstatfs(fd, &facts) != 0) return rule;
  constexpr std::uint32_t kVfat = 0x4d44;         // MSDOS_SUPER_MAGIC: vfat, msdos
  constexpr std::uint32_t kExfat = 0x2011BAB0;    // EXFAT_SUPER_MAGIC
  constexpr std::uint32_t kNtfs3 = 0x7366746e;    // NTFS3_SUPER_MAGIC
  constexpr std::uint32_t kNtfs = 0x5346544e;     // NTFS_SB_MAGIC
  constexpr std::uint32_t kCifs = 0xFF534D42;     // CIFS_SUPER_MAGIC
  constexpr std::uint32_t kSmb2 = 0xFE534D42;     // SMB2_SUPER_MAGIC
  constexpr std::uint32_t kSmb = 0x517B;          // SMB_SUPER_MAGIC
  constexpr std::uint32_t kFuseblk = 0x65735546;  // FUSE: what it compares, only its server knows
  auto type = static_cast<std::uint32_t>(facts.f_type);
  rule.shortNames = type == kVfat;
  if (type == kVfat || type == kExfat || type == kNtfs3 || type == kNtfs || type == kCifs ||
      type == kSmb2 || type == kSmb || type == kFuseblk) {
    return rule;
  }
  int flags = 0;
  rule.folds = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
#else
  (void)fd;
#endif
  return rule;
}

// What the directories that the run makes share with the deepest directory above them that
// existed: a directory made here is on its parent's file system, takes its parent's case-folding
// flag, holds only what the run puts in it and is no mount point. So the name rule and the mount
// points of every path through them are asked once, of the directories that existed, and the
// files in them need no look of their own. Asked and read by the loading thread alone.
struct TMadeFacts {
  bool ruleKnown = false;
  TNameRule rule;
  bool mountKnown = false;
  bool mount = false;  // a directory that existed on the way is a mount root
};

}  // namespace

struct TDirectoryHandle {
  // A handle on a directory that exists, or with -1 a pending one (see `pending`).
  explicit TDirectoryHandle(int descriptor) : fd(descriptor), pending(descriptor < 0) {}
  TDirectoryHandle(const TDirectoryHandle&) = delete;
  TDirectoryHandle& operator=(const TDirectoryHandle&) = delete;
  ~TDirectoryHandle() {
    if (fd >= 0) ::close(fd);
    if (base >= 0) ::close(base);
  }
  int fd;
  // The directory was missing when its paths were placed, and is made only once one of their
  // entries has decoded: the first creation that gets there walks from `base` (its deepest
  // directory that existed; -1 for the root) through `rest`, making what is missing, keeps the
  // handle for the others and gives `base` back. `fd` and `base` are then read and set under
  // `walk`.
  const bool pending;
  int base = -1;
  std::string rest;
  // The directories were made ahead of the creations (MakePendingDirectories): the walk there
  // need not make them.
  bool madeAhead = false;
  std::mutex walk;
  // Set by a worker that found the directory gone, so that later entries walk again.
  std::atomic<bool> stale{false};
  // Where the directory is one the run makes (or is below one): what it shares with those above.
  std::shared_ptr<TMadeFacts> made;
};

struct TOutputRoot {
  TOutputRoot() = default;
  TOutputRoot(const TOutputRoot&) = delete;
  TOutputRoot& operator=(const TOutputRoot&) = delete;

  bool valid = false;
  std::vector<std::string> components;  // of the working directory's full path
  int fd = -1;
  std::vector<TDirLevel> levels;  // the directory walked last, below the root
  std::string levelsPath;         // its components joined by '/'
  // The handle given to the paths of the directory placed last, that directory and the identities
  // of its leading directories that exist.
  std::shared_ptr<TDirectoryHandle> placedHandle;
  std::string placedPath;
  std::vector<TFileIdentity> placedDirectories;
  bool placedAlone = false;
  std::uint64_t unit = 0;  // of its file system (AllocationUnit), once FreeSpace has asked
  // The directories found missing when placed (pending), each with the facts it shares.
  std::map<std::string, std::shared_ptr<TMadeFacts>, std::less<>> made;

  ~TOutputRoot() {
    TruncateLevels(0);
    if (fd >= 0) ::close(fd);
  }

  void TruncateLevels(std::size_t count) {
    while (levels.size() > count) {
      if (levels.back().fd >= 0) ::close(levels.back().fd);
      levels.pop_back();
    }
    levelsPath.clear();
  }

  // A handle on the existing directory `path` (components joined by '/', empty for the root
  // itself), or -1 with errno set. A walk that runs out of descriptors gives back every kept
  // handle and walks again holding two at a time; a walk that then fails keeps nothing, so that it
  // cannot make a later entry fail. Any other failed walk keeps the levels it opened (the
  // directories that exist), as a later walk would open them again.
  int Directory(const std::string& path) {
    int result = Walk(path, kKeptLevels);
    if (result < 0 && !OutOfDescriptors(errno)) return result;
    if (result < 0) {
      TruncateLevels(0);
      result = Walk(path, 0);
    }
    if (result < 0) {
      int error = errno;
      TruncateLevels(0);
      errno = error;
    }
    return result;
  }

  // Walks to `path`, keeping the handles of its first `keep` levels (and of its last).
  int Walk(const std::string& path, std::size_t keep) {
    if (path.empty()) return fd;
    if (path == levelsPath && !levels.empty() && levels.back().fd >= 0) return levels.back().fd;
    std::size_t common = 0;
    std::string_view rest = path;
    for (std::string_view part = NextComponent(&rest);
         common < levels.size() && !part.empty() && levels[common].name == part;
         part = NextComponent(&rest)) {
      ++common;
    }
    // Start again below the deepest level of the common part that still holds a handle.
    while (common > 0 && levels[common - 1].fd < 0) --common;
    TruncateLevels(common);
    int parent = common == 0 ? fd : levels[common - 1].fd;
    rest = path;
    for (std::size_t i = 0; i < common; ++i) NextComponent(&rest);
    for (std::size_t i = common;; ++i) {
      std::string_view part = NextComponent(&rest);
      if (part.empty()) break;
      char name[NAME_MAX + 1];
      if (part.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
      }
      part.copy(name, part.size());
      name[part.size()] = '\0';
      int child = ::openat(parent, name, kWalkFlags);
      if (child < 0) return -1;
      struct stat info;
      if (::fstat(child, &info) != 0) {
        int error = errno;
        ::close(child);
        errno = error;
        return -1;
      }
      if (i > keep && levels.back().fd >= 0) {  // the parent, deep in a long chain
        ::close(levels.back().fd);
        levels.back().fd = -1;
      }
      levels.push_back({std::string(part), child, IdentityOf(info)});
      parent = child;
    }
    levelsPath = path;
    return parent;
  }
};

void TOutputRootDeleter::operator()(TOutputRoot* root) const { delete root; }

namespace {

// The full path of `path` as the system resolves it (links followed), or an empty string.
std::string ResolvedPath(const char* path, bool current) {
  char* full = current ? ::getcwd(nullptr, 0) : ::realpath(path, nullptr);
  if (full == nullptr) return std::string();
  std::string resolved = full;
  std::free(full);
  return resolved.empty() || resolved[0] != '/' ? std::string() : resolved;
}

TRootFailure RootFailure(int error) {
  switch (error) {
    case ENOENT:
      return rfMissing;
    case ENOTDIR:
      return rfNotDirectory;
    case EACCES:
    case EPERM:
      return rfDenied;
    default:
      return rfFailed;
  }
}

// The directory `path` (the working directory when `current`) as a root: opened first, then known
// by its full path.
TOutputRootPtr OpenRoot(const char* path, bool current, TRootFailure* failure) {
  TOutputRootPtr root(new TOutputRoot);
  *failure = rfNone;
  root->fd = ::open(path, kWalkFlags & ~O_NOFOLLOW);
  if (root->fd < 0) {
    *failure = RootFailure(errno);
    return root;
  }
  // The working directory's path is the system's own; a named directory's must still lead to the
  // one opened, should it have been renamed in between. (The working directory's ancestors need
  // not be searchable, so its path is not looked up again.)
  std::string full = ResolvedPath(path, current);
  struct stat opened;
  struct stat named;
  if (full.empty() ||
      (!current && (::fstat(root->fd, &opened) != 0 || ::stat(full.c_str(), &named) != 0 ||
                    IdentityOf(opened) != IdentityOf(named)))) {
    *failure = rfFailed;
    return root;
  }
  root->components = SplitPath(full);
  root->valid = true;
  return root;
}

}  // namespace

TOutputRootPtr OpenOutputRoot() {
  TRootFailure failure = rfNone;
  return OpenRoot(".", true, &failure);
}

TOutputRootPtr OpenOutputRoot(const std::string& directory, TRootFailure* failure) {
  TOutputRootPtr root = OpenRoot(directory.c_str(), false, failure);
  if (*failure != rfNone) root.reset();
  return root;
}

namespace {

// The directory of a path placed below the root: its components but the file's, joined by '/'.
void JoinDirectory(TOutputPath* path) {
  std::size_t end = path->components.size() - (path->file.empty() ? 0 : 1);
  path->directory.clear();
  for (std::size_t i = 0; i < end; ++i) {
    if (i > 0) path->directory += '/';
    path->directory += path->components[i];
  }
}

// A descriptor owned by a scope.
struct TOwnedFd {
  TOwnedFd() = default;
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  ~TOwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// Opens the child directory `name` of `parent` without following a link, creating it first
// when asked to and it is missing. Below a directory this walk has just made, the child is
// created straight away instead of being looked for first.
int OpenChild(int parent, const char* name, bool create, bool parentCreated, bool* created) {
  *created = false;
  int child = create && parentCreated ? -1 : ::openat(parent, name, kWalkFlags);
  if (child < 0 && create && (parentCreated || errno == ENOENT)) {
    *created = ::mkdirat(parent, name, 0777) == 0;
    if (*created || errno == EEXIST) child = ::openat(parent, name, kWalkFlags);
  }
  return child;
}

// A descriptor of `directory` below the directory `start` (which stays open), walked afresh
// holding two at a time and without the root's kept handles, allocating nothing, so that any
// thread may call it; -1 with errno set when the walk fails. With `firstMissing` the first
// component was found missing, so its creation is tried first.
int WalkFrom(int start, std::string_view directory, bool create, bool firstMissing = false) {
  int parent = start;
  bool parentCreated = firstMissing;
  while (!directory.empty()) {
    std::size_t cut = std::min(directory.find('/'), directory.size());
    std::string_view part = directory.substr(0, cut);
    directory.remove_prefix(std::min(cut + 1, directory.size()));
    if (part.empty()) continue;
    char name[NAME_MAX + 1];
    int child = -1;
    if (part.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
    } else {
      part.copy(name, part.size());
      name[part.size()] = '\0';
      bool created = false;
      child = OpenChild(parent, name, create, parentCreated, &created);
      parentCreated = created;
    }
    int error = errno;
    if (parent != start) ::close(parent);
    if (child < 0) {
      errno = error;
      return -1;
    }
    parent = child;
  }
  return parent == start ? ::fcntl(start, F_DUPFD_CLOEXEC, 0) : parent;
}

// The same, below the root.
int WalkFromRoot(const TOutputRoot& root, std::string_view directory, bool create) {
  return WalkFrom(root.fd, directory, create);
}

}  // namespace

std::size_t RootClimbLimit(const TOutputRoot& root) {
  return root.valid ? root.components.size() : 0;
}

bool NamesRootComponent(const TOutputRoot& root, std::size_t level, std::string_view name) {
  std::size_t size = root.components.size();
  return root.valid && level > 0 && level <= size && root.components[size - level] == name;
}

// No name below the root means anything of its own to POSIX: the path is only joined.
bool PlaceOutputPathByName(const TOutputRoot& root, TOutputPath* path) {
  if (!root.valid || path->components.empty()) return false;
  JoinDirectory(path);
  return true;
}

namespace {

// The facts of the directory `directory` where it, or one above it, was missing when placed.
std::shared_ptr<TMadeFacts> FindMade(const TOutputRoot& root, std::string_view directory) {
  if (root.made.empty()) return nullptr;
  while (!directory.empty()) {
    auto found = root.made.find(directory);
    if (found != root.made.end()) return found->second;
    std::size_t cut = directory.rfind('/');
    directory = directory.substr(0, cut == std::string_view::npos ? 0 : cut);
  }
  return nullptr;
}

}  // namespace

bool PlaceOutputPath(TOutputRoot& root, TOutputPath* path) {
  if (!PlaceOutputPathByName(root, path)) return false;
  if (root.placedHandle != nullptr && root.placedPath == path->directory &&
      !root.placedHandle->stale.load(std::memory_order_relaxed)) {
    path->handle = root.placedHandle;
    path->directoriesPending = root.placedHandle->pending;
    path->directories = root.placedDirectories;
    path->alone = root.placedAlone;
    return true;
  }
  // A directory that a worker found removed is walked again from the root.
  if (root.placedHandle != nullptr && root.placedHandle->stale.load()) root.TruncateLevels(0);
  root.placedHandle.reset();
  int fd = root.Directory(path->directory);
  int error = errno;
  // The levels walked are the leading directories that exist. A walk that ran out of descriptors
  // may have given them back: not knowing what they are, the path runs alone.
  // (The root itself is walked to by no level: those kept are another path's.)
  root.placedDirectories.clear();
  if (!path->directory.empty()) {
    for (const TDirLevel& level : root.levels) root.placedDirectories.push_back(level.identity);
  }
  root.placedAlone = fd < 0 && OutOfDescriptors(error);
  root.placedPath = path->directory;
  path->directories = root.placedDirectories;
  path->alone = root.placedAlone;
  if (fd < 0) {
    // Missing, and made later: one pending handle for the paths of this directory, holding the
    // deepest of its directories that the walk opened.
    auto pending = std::make_shared<TDirectoryHandle>(-1);
    std::size_t opened = root.levels.size();
    if (opened > 0 && root.levels.back().fd >= 0) {
      pending->base = ::fcntl(root.levels.back().fd, F_DUPFD_CLOEXEC, 0);
      // Without a descriptor to spare, it runs when nothing else holds any.
      if (pending->base < 0) path->alone = root.placedAlone = true;
    }
    std::string_view rest = path->directory;
    for (std::size_t i = 0; pending->base >= 0 && i < opened; ++i) {
      std::size_t cut = rest.find('/');
      rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
    pending->rest = rest;
    // The directories still missing below those the walk opened are the run's to make.
    pending->made = FindMade(root, path->directory);
    if (pending->made == nullptr) pending->made = std::make_shared<TMadeFacts>();
    std::string_view missing = path->directory;
    for (std::size_t level = 0; level < opened && !missing.empty(); ++level) {
      std::size_t cut = missing.find('/');
      missing.remove_prefix(cut == std::string_view::npos ? missing.size() : cut + 1);
    }
    for (std::size_t end = path->directory.size() - missing.size(); end <= path->directory.size();
         ++end) {
      if (end == path->directory.size() || path->directory[end] == '/') {
        if (end > 0) root.made.emplace(path->directory.substr(0, end), pending->made);
      }
    }
    root.placedHandle = std::move(pending);
    path->handle = root.placedHandle;
    path->directoriesPending = true;
    return true;
  }
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    // Reached by a walk of its own from the root, when nothing else holds a descriptor.
    root.placedPath.clear();
    path->alone = true;
    return true;
  }
  root.placedHandle = std::make_shared<TDirectoryHandle>(copy);
  root.placedHandle->made = FindMade(root, path->directory);
  path->handle = root.placedHandle;
  return true;
}

void CloseKeptDirectories(TOutputRoot& root) {
  root.TruncateLevels(0);
  root.placedHandle.reset();
  root.placedPath.clear();
}

TOutputFile::~TOutputFile() { Close(); }

bool TOutputFile::Write(const void* data, std::size_t size) {
  errno = 0;
  bool written = handle_ != kClosed && WriteAll(Fd(handle_), static_cast<const char*>(data), size);
  outOfSpace_ = !written && FileSystemFull(errno);
  return written;
}

namespace {

// What the smallest file or directory takes on the file system of `directory`: 4 KiB, its fragment
// size, or more. A file system that allocates in clusters of several blocks (ext4's bigalloc)
// shows them in nothing statvfs tells, but in what a directory holds beyond its size in blocks. A
// small directory may hold its entries in its inode and nothing else (inline data): then the
// directories above it, up to the file system's own root, are asked.
std::uint64_t AllocationUnit(int directory, std::uint64_t fragment) {
  std::uint64_t unit = std::max<std::uint64_t>(4096, fragment);
  struct stat level;
  if (::fstat(directory, &level) != 0) return unit;
  int at = directory;
  for (int climbed = 0; climbed < 256; ++climbed) {
    auto held = static_cast<std::uint64_t>(level.st_blocks) * 512;
    if (held != 0) {
      auto size = static_cast<std::uint64_t>(level.st_size);
      if (held > (size + unit - 1) / unit * unit) {
        while (unit * 2 <= held) unit *= 2;
      }
      break;
    }
    int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at != directory) ::close(at);
    at = up;
    struct stat above;
    if (up < 0 || ::fstat(up, &above) != 0 || above.st_dev != level.st_dev ||
        above.st_ino == level.st_ino) {
      break;
    }
    level = above;
  }
  if (at >= 0 && at != directory) ::close(at);
  return unit;
}

}  // namespace

TFreeSpace FreeSpace(TOutputRoot& root) {
  TFreeSpace space;
  struct statvfs facts;
  if (!root.valid || ::fstatvfs(root.fd, &facts) != 0) return space;
  space.bytes = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
  // A file system without a count of files (some report none) does not limit them.
  if (facts.f_files != 0) space.files = facts.f_favail;
  if (root.unit == 0) root.unit = AllocationUnit(root.fd, facts.f_frsize);
  space.unit = root.unit;
  return space;
}

// Linux file systems whose names fold case (statfs types), and the one among them that gives
// files short names; elsewhere a directory folds case only where it is marked so (FS_CASEFOLD_FL,
// ext4 and f2fs).
TNameRule NameRule(TOutputRoot& root, const TOutputPath& path) {
  TNameRule rule;
  if (!root.valid || path.handle == nullptr) return rule;
  TDirectoryHandle& handle = *path.handle;
  if (handle.made != nullptr && handle.made->ruleKnown) return handle.made->rule;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(handle.walk);
    fd = handle.fd >= 0 ? handle.fd : handle.base >= 0 ? handle.base : root.fd;
  }
  rule = DirectoryNameRule(fd);
  if (handle.made != nullptr) {
    handle.made->rule = rule;
    handle.made->ruleKnown = true;
  }
  return rule;
}

// The file system's rule decides (NameRule): no keys.
void SetNameKeys(TOutputPath* path) { path->keys.clear(); }

TFileIdentity RootIdentity(TOutputRoot& root) {
  struct stat info;
  if (!root.valid || ::fstat(root.fd, &info) != 0) return TFileIdentity{};
  return IdentityOf(info);
}

bool ThroughMountPoint(TOutputRoot& root, const TOutputPath& path, bool file) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  if (!root.valid) return false;
  if (file) {
    // Looked up in its directory, one name: a directory the run makes holds no file of before.
    if (path.file.empty() || path.handle == nullptr || path.handle->made != nullptr) return false;
    struct statx facts;
    return ::statx(path.handle->fd, path.file.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0,
                   &facts) == 0 &&
           (facts.stx_attributes_mask & facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  TMadeFacts* made = path.handle != nullptr ? path.handle->made.get() : nullptr;
  if (made != nullptr && made->mountKnown) return made->mount;
  bool mount = false;
  std::size_t levels = path.directories.size();
  std::string walked;
  for (std::size_t i = 0; i < levels; ++i) {
    if (i > 0) walked += '/';
    walked += path.components[i];
    struct statx facts;
    if (::statx(root.fd, walked.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &facts) != 0) {
      break;
    }
    if ((facts.stx_attributes_mask & facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
      mount = true;
      break;
    }
  }
  if (made != nullptr) {
    made->mount = mount;
    made->mountKnown = true;
  }
  return mount;
#else
  (void)root;
  (void)path;
  (void)file;
#endif
  return false;
}

void TOutputFile::Close() {
  if (handle_ != kClosed) ::close(Fd(handle_));
  handle_ = kClosed;
}

namespace {

// The descriptor of a path's own handle; for a pending one, with `make`, the walk there that
// makes its directories, done once for every path holding it. -1 when there is none.
int HandleDirectory(const TOutputRoot& root, const TOutputPath& path, bool make) {
  TDirectoryHandle& handle = *path.handle;
  if (!handle.pending) return handle.fd;
  std::lock_guard<std::mutex> lock(handle.walk);
  if (handle.fd < 0 && make) {
    bool create = !handle.madeAhead;
    handle.fd = handle.base >= 0 ? WalkFrom(handle.base, handle.rest, create, create)
                                 : WalkFromRoot(root, path.directory, create);
    // Made, the directory is reached by its own handle: the one it was made from goes back, so
    // that a handle holds one descriptor, made or not.
    if (handle.fd >= 0 && handle.base >= 0) {
      ::close(handle.base);
      handle.base = -1;
    }
  }
  return handle.fd;
}

// The directory of a path on the given attempt: its own handle first, or a walk afresh that
// makes the directories still pending; after a failed open, a walk afresh that makes what is
// missing, as CreateOutputFile's second attempt does.
int PathDirectory(const TOutputRoot& root, const TOutputPath& path, int attempt, TOwnedFd* fresh) {
  if (attempt == 0 && path.handle != nullptr) return HandleDirectory(root, path, true);
  if (fresh->fd >= 0) ::close(fresh->fd);
  fresh->fd = WalkFromRoot(root, path.directory, attempt > 0 || path.directoriesPending);
  return fresh->fd;
}

// What `disposition` makes of the existing file open at `fd`, opened without truncation: the one
// place that reads it. Only a regular file that is not the archive being read is replaced, so
// the archive is never modified: crCreated once it is truncated; crLinked for a file with another
// link that cdReplaceSingleLink leaves untouched.
TCreateResult ReplaceExisting(int fd, const TArchiveFile& archive, TCreateDisposition disposition) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || IdentityOf(info) == archive.Identity()) {
    return crFailed;
  }
  switch (disposition) {
    case cdReplaceSingleLink:
      if (info.st_nlink > 1) return crLinked;
      [[fallthrough]];
    case cdReplace:
      return info.st_size == 0 || ::ftruncate(fd, 0) == 0 ? crCreated : crFailed;
  }
  return crFailed;
}

}  // namespace

// Made as the walk of HandleDirectory makes them, but the last is left closed: the loading thread
// holds no descriptor for the entries in the works. A failure leaves them to the creation.
bool MakePendingDirectories(TOutputRoot& root, const TOutputPath& path) {
  if (!root.valid || !path.directoriesPending || path.handle == nullptr) return false;
  TDirectoryHandle& handle = *path.handle;
  std::lock_guard<std::mutex> lock(handle.walk);
  if (handle.fd >= 0 || handle.madeAhead) return true;
  bool fromBase = handle.base >= 0;
  std::string_view rest = fromBase ? std::string_view(handle.rest) : path.directory;
  std::size_t cut = rest.rfind('/');
  std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  if (last.empty() || last.size() > NAME_MAX) return false;
  int start = fromBase ? handle.base : root.fd;
  TOwnedFd parent;
  if (cut != std::string_view::npos) {
    // What it made on the way stays made, as the creation's own walk would leave it.
    parent.fd = WalkFrom(start, rest.substr(0, cut), true, fromBase);
    if (parent.fd < 0) return true;
  }
  char name[NAME_MAX + 1];
  last.copy(name, last.size());
  name[last.size()] = '\0';
  handle.madeAhead =
      ::mkdirat(parent.fd >= 0 ? parent.fd : start, name, 0777) == 0 || errno == EEXIST;
  return true;
}

TCreateResult CreateOutputFile(TOutputRoot& root, const TOutputPath& path,
                               const TArchiveFile& archive, TCreateDisposition disposition,
                               TOutputFile* file) {
  if (!root.valid) return crFailed;
  if (path.file.empty()) {
    // A name that ends in a separator still gets its directories, which may be pending.
    if (path.directoriesPending) {
      TOwnedFd made;
      if (path.handle != nullptr) {
        HandleDirectory(root, path, true);
      } else {
        made.fd = WalkFromRoot(root, path.directory, true);
      }
    }
    return crFailed;
  }
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  // In a directory that was there before the run the file is likely there too (extraction over an
  // earlier one): it is opened first as it is, and the exclusive create, which would fail there,
  // comes only where nothing has the name. A directory the run makes holds only what the run wrote:
  // the exclusive create comes first. Either way a file counts as new only where that create made
  // it.
  const bool likelyNew =
      path.handle == nullptr || path.handle->pending || path.handle->made != nullptr;
  int fd = -1;
  bool created = false;
  bool afresh = false;
  TOwnedFd fresh;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    int directory = PathDirectory(root, path, attempt, &fresh);
    if (directory < 0) {
      if (OutOfDescriptors(errno)) return crNoDescriptors;
      return FileSystemFull(errno) ? crNoSpace : crFailed;
    }
    // A file made by an exclusive create is new: a regular file with one link, and not the
    // archive. Any name that exists (a link included) takes an open of what is there and the
    // checks below.
    if (!likelyNew) fd = ::openat(directory, path.file.c_str(), flags & ~O_CREAT);
    if (likelyNew || (fd < 0 && errno == ENOENT)) {
      fd = ::openat(directory, path.file.c_str(), flags | O_EXCL, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) fd = ::openat(directory, path.file.c_str(), flags, 0666);
    }
    if (fd >= 0) break;
    // The path's handle may name a directory removed since, and held handles may be what leaves
    // no descriptor for the file: walk again once, afresh, holding two at a time.
    afresh = OutOfDescriptors(errno);
    if (!afresh && errno != ENOENT) return FileSystemFull(errno) ? crNoSpace : crFailed;
    if (path.handle != nullptr) path.handle->stale.store(true, std::memory_order_relaxed);
  }
  if (fd < 0) return afresh ? crNoDescriptors : crFailed;
  TCreateResult result = created ? crCreated : ReplaceExisting(fd, archive, disposition);
  if (result != crCreated) {
    ::close(fd);
    return result;
  }
  file->Close();
  file->handle_ = fd;
  return crCreated;
}

bool ApplyEntryTime(TOutputRoot& root, const TOutputPath& path, std::uint64_t time) {
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  if (!root.valid || path.file.empty()) return true;
  std::time_t now = std::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return true;
  struct timespec times[2];
  times[0].tv_sec = static_cast<std::time_t>(static_cast<std::int64_t>(time / kTicksPerSecond) -
                                             kSecondsFrom1601To1970 - local.tm_gmtoff);
  times[0].tv_nsec = static_cast<long>(time % kTicksPerSecond) * 100;
  times[1] = times[0];
  TOwnedFd fresh;
  int directory = -1;
  if (path.handle != nullptr && !path.handle->stale.load()) {
    directory = HandleDirectory(root, path, false);
  }
  if (directory < 0) directory = fresh.fd = WalkFromRoot(root, path.directory, false);
  if (directory < 0) return !OutOfDescriptors(errno);
  ::utimensat(directory, path.file.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return true;
}

}  // namespace unres::platform
