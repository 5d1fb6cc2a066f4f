// The one seam between unres and the operating system. Everything above this header is portable;
// posix.cpp and win32.cpp implement it, and the build picks one. Both halves return the same result
// kinds, so callers never learn which platform they run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace unres::platform {

// ---- Process ------------------------------------------------------------------------------------

// Prepares the process before anything else runs (on POSIX: a closed pipe and a file-size limit
// become write errors instead of signals), and notes interruptions from then on.
void InitProcess();

// An interruption (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl-C, Ctrl-Break or the console closing)
// asks the run to stop: it starts nothing new, finishes what it has started and then ends as the
// interruption ends a process. A second interruption ends the process at once, as a kill does.
// One that the process was started to ignore (as nohup starts a command) stays ignored.
// Interrupted tells whether one came; any thread may ask.
bool Interrupted();

// Ends the process as the interruption that came ends one (on POSIX the signal's own default
// action, on Windows the status of a console interrupt). Only after Interrupted().
[[noreturn]] void EndAsInterrupted();

// The line break that ends every report line.
std::string_view LineBreak();

// Writes all of `data` to standard output or standard error; false when the write fails, or when
// an interruption cut short a write that was waiting for standard output to take it.
bool WriteStdout(std::string_view data);
// Writes to standard output what it takes without waiting (a pipe nobody reads, a stopped
// terminal), all or a leading part of `data`; the count of bytes written, 0 on a failure.
std::size_t WriteStdoutWithoutWaiting(std::string_view data);
bool WriteStderr(std::string_view data);

// True when standard output is a terminal, where each report line should appear as it is made.
bool StdoutIsInteractive();

// True when standard error is a terminal, where a person reads what it says.
bool StderrIsInteractive();

// ---- Memory -------------------------------------------------------------------------------------

// A hint that the `size` bytes at `data`, about to be filled whole, are best backed by large pages;
// it changes nothing in what the memory holds, and touches none of it.
void AdviseLargeBuffer(void* data, std::size_t size);

// `size` bytes of pages mapped for this process alone, whose address space goes back to the system
// as soon as FreePages releases them (a heap may keep a freed block's range for itself, and under
// an address-space limit that range is what a later buffer lacks); null when the system gives
// none. FreePages takes the size the block was mapped with.
void* MapPages(std::size_t size);
void FreePages(void* data, std::size_t size);

// ---- Threads ----------------------------------------------------------------------------------

// What the system says about the processors of this process: how many its affinity mask allows
// (or, without a mask, how many are online), at least 1; and a CPU quota, where one is set: at
// most `quotaTime` of processor time in each `quotaPeriod` of wall time, both in one unit (on
// Linux the tightest of the cgroup and its ancestors; on Windows the CPU rate cap of the job that
// holds the process). No quota: both 0.
struct TProcessorFacts {
  std::size_t allowed = 1;
  std::uint64_t quotaTime = 0;
  std::uint64_t quotaPeriod = 0;
};
TProcessorFacts ProcessorFacts();

// How many more files and directories the process may open now: its limit on open descriptors
// less those open; SIZE_MAX where handles are not limited that way.
std::size_t FreeDescriptors();

// Threads with small stacks, all running one function, joined when the group is destroyed (the
// function must have been made to return by then). What converting times needs (the time zone) is
// loaded before the first thread starts, so that the threads need not allocate for it.
struct TThreads;
struct TThreadsDeleter {
  void operator()(TThreads* threads) const;
};
class TThreadGroup {
 public:
  // Starts up to `count` threads running `worker`, which must outlive them; Size() tells how many
  // the system gave.
  TThreadGroup(std::size_t count, const std::function<void()>& worker);
  std::size_t Size() const;

 private:
  std::unique_ptr<TThreads, TThreadsDeleter> threads_;
};

// ---- Narrow encoding ----------------------------------------------------------------------------

// Converts a UTF-16 entry name to the platform's narrow encoding, the one conversion used for both
// report lines and output paths. A character the encoding cannot hold becomes '?'.
std::string NarrowName(std::u16string_view name);
// The same, appended to `narrow`, in the storage it has where that is enough.
void AppendNarrowName(std::u16string_view name, std::string* narrow);

// ---- Directory search ---------------------------------------------------------------------------

// Length of the directory prefix of a mask: everything up to and including its last directory
// separator, or 0 when it has none.
std::size_t MaskPrefixLength(std::string_view mask);

struct TSearchState;
struct TSearchStateDeleter {
  void operator()(TSearchState* state) const;
};

// A directory search for a mask: yields the names (without the prefix) of the regular files whose
// names match, never directories. Owns whatever the search holds until it is destroyed.
class TDirectorySearch {
 public:
  // Starts the search; when nothing matches the search is empty and Next() returns false at once.
  explicit TDirectorySearch(const std::string& mask);
  // Yields the next matching file name; false when there is none left.
  bool Next(std::string* name);

 private:
  std::unique_ptr<TSearchState, TSearchStateDeleter> state_;
};

// ---- Archive file -------------------------------------------------------------------------------

// What tells a file or directory apart from every other on the system: device and inode; volume
// serial number and file index.
struct TFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};

enum TReadStatus {
  rsFull,    // every byte asked for was read
  rsShort,   // the file ended first; the bytes before its end were read
  rsFailed,  // the read itself failed, or the position cannot be set
};

class TArchiveView;

// An archive opened for reading only; other processes may read it but not write it.
class TArchiveFile {
 public:
  TArchiveFile() = default;
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;
  ~TArchiveFile();

  void Close();

  // Reads `size` bytes at `offset` into `data`, as one positioned read; `*got` receives the count
  // read. A negative offset cannot be positioned and fails.
  TReadStatus ReadAt(std::int64_t offset, void* data, std::size_t size, std::size_t* got) const;

  using TIdentity = TFileIdentity;
  TIdentity Identity() const { return identity_; }

 private:
  friend bool OpenArchive(const std::string& path, TArchiveFile* archive);
  friend bool MapArchiveWindow(const TArchiveFile&, std::int64_t, std::size_t, std::size_t,
                               TArchiveView*);
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  TIdentity identity_;
};

// Opens the existing file at `path` for reading only, never creating it; false (and nothing left
// pending) when it cannot be opened.
bool OpenArchive(const std::string& path, TArchiveFile* archive);

// A range of the archive mapped into memory, its pages read in when it was made, for an output
// file to be written from (TOutputFile::Write). Only the system reads its bytes: a file cut short
// under a mapping ends a process that touches a page past the new end, while a write that copies
// from it only fails. Views of parts of one mapping share it (Part); it is unmapped when the last
// of them is released or destroyed, on whichever thread that is.
class TArchiveView {
 public:
  TArchiveView() = default;
  TArchiveView(const TArchiveView&) = delete;
  TArchiveView& operator=(const TArchiveView&) = delete;
  ~TArchiveView() = default;

  bool Mapped() const { return data_ != nullptr; }
  void Release() {
    mapping_.reset();
    data_ = nullptr;
    size_ = 0;
    offset_ = 0;
  }
  // Makes `part` the view of the `size` bytes at `offset` of the archive, sharing this mapping;
  // false, with `part` released, when they are not all within this view (or `size` is 0).
  bool Part(std::int64_t offset, std::size_t size, TArchiveView* part) const {
    part->Release();
    if (data_ == nullptr || size == 0 || offset < offset_ ||
        static_cast<std::uint64_t>(offset - offset_) > size_ ||
        size > size_ - static_cast<std::size_t>(offset - offset_)) {
      return false;
    }
    part->mapping_ = mapping_;
    part->data_ = data_ + (offset - offset_);
    part->size_ = size;
    part->offset_ = offset;
    return true;
  }

 private:
  friend bool MapArchiveWindow(const TArchiveFile&, std::int64_t, std::size_t, std::size_t,
                               TArchiveView*);
  friend class TOutputFile;
  std::shared_ptr<const void> mapping_;  // unmaps the whole mapping once no view holds it
  const char* data_ = nullptr;           // the range's first byte
  std::size_t size_ = 0;
  std::int64_t offset_ = 0;  // of the range's first byte in the archive
};

// Maps the `size` bytes at `offset` and reads them in now, so that every one of them was there
// when the call returned. False, with nothing mapped, when the system gives no such mapping or any
// of the bytes is not there to be read (past the end of the file, a failed read): a read of its
// own then decides what the range holds. Windows maps nothing: a 32-bit process keeps its address
// space for the entries' buffers.
bool MapArchiveRange(const TArchiveFile& archive, std::int64_t offset, std::size_t size,
                     TArchiveView* view);
// The same, with up to `most` bytes from `offset` mapped and read in, as far as the file reaches
// (never fewer than `size`): a window that the views of later ranges share (TArchiveView::Part).
bool MapArchiveWindow(const TArchiveFile& archive, std::int64_t offset, std::size_t size,
                      std::size_t most, TArchiveView* view);

// ---- Output files -------------------------------------------------------------------------------

// The extraction root: the current working directory, or a directory named to take its place,
// taken once per run. Every output path lies strictly inside it.
struct TOutputRoot;
struct TOutputRootDeleter {
  void operator()(TOutputRoot* root) const;
};
using TOutputRootPtr = std::unique_ptr<TOutputRoot, TOutputRootDeleter>;

// Why a directory named as the root cannot be it.
enum TRootFailure {
  rfNone,
  rfMissing,       // it, or a directory on the way to it, does not exist
  rfNotDirectory,  // it, or a component on the way to it, is no directory
  rfDenied,        // the process may not search it
  rfFailed,        // anything else (its full path cannot be had, a name too long, ...)
};

// The working directory as the root. A root that cannot be had refuses every path.
TOutputRootPtr OpenOutputRoot();
// The directory `directory` as the root, reached as the system resolves the name (links
// followed, relative to the working directory), then known by its full path and kept open, as the
// working directory is. Null, with `*failure` set, when it is not an existing directory.
TOutputRootPtr OpenOutputRoot(const std::string& directory, TRootFailure* failure);

// How a name that climbs out of the root ('..' beyond its start) meets the root's own path: how
// many of the root's components it may climb out of (every one on POSIX, where climbing stops at
// '/'; all but the drive on Windows), and whether `name` is the root's component `level` levels
// up (1: the root's own name), by the platform's rule for names. An unusable root gives 0 and
// false.
std::size_t RootClimbLimit(const TOutputRoot& root);
bool NamesRootComponent(const TOutputRoot& root, std::size_t level, std::string_view name);

// A handle on a placed path's directory, shared by the entries in flight that use it and given
// back when the last of them is done.
struct TDirectoryHandle;

// A placed output path: its directory part and its final component, in the form the platform
// half needs to reach them again. Any thread may create, write and time it: it reaches its
// directory through a handle of its own (shared by the paths of one directory), never through the
// root's kept ones.
struct TOutputPath {
  std::string directory;
  std::string file;
  // Set on a path whose directories were missing when it was placed: the file's creation makes
  // them first.
  bool directoriesPending = false;
  std::shared_ptr<TDirectoryHandle> handle;
  // The path as placed, below the root: its components (the file's last, unless the name ends in
  // a separator), and what the leading ones that existed as directories are, one identity each,
  // in order. `alone` is set when it runs through a link or a mount point of the system's own,
  // which may make it any other path.
  std::vector<std::string> components;
  std::vector<TFileIdentity> directories;
  bool alone = false;
  // Where the system compares names by a rule of its own, a key for each component (SetNameKeys):
  // two names are one there exactly when their keys are equal byte for byte. Else empty.
  std::vector<std::string> keys;
};

// Places a path below the root, creating nothing: `path->components` come in as its components
// below the root and `path->file` as the last of them, or empty for a name that ended in a
// separator; every other field comes in as a new TOutputPath has it and is filled here. The
// platform may give the components the form its system resolves them to, and refuses the path when
// one of them has a meaning of its own there (on Windows a device, a stream, dots alone, one that
// resolves to another count of components) or leads through a reparse point. The directories of an
// accepted path that are missing are pending: CreateOutputFile makes them, and its failures to make
// them are its own.
bool PlaceOutputPath(TOutputRoot& root, TOutputPath* path);

// Closes what PlaceOutputPath keeps open for the paths to come (the directories it walked last,
// the last directory's handle), as a run with no descriptor left needs; later placements open them
// again.
void CloseKeptDirectories(TOutputRoot& root);

// The checks of PlaceOutputPath that the names of the components alone decide, with the path
// they give, on the same input: nothing on disk is looked at, no directory is pending and no
// handle is made, so the path is for knowing whether a name is accepted, never for creating its
// file.
bool PlaceOutputPathByName(const TOutputRoot& root, TOutputPath* path);

// How the file system of a placed path's directory compares names: byte for byte, or folding case
// (and perhaps normalizing) as case-insensitive file systems do; and whether it gives files short
// names ("LONGNA~1.TXT") by which a name may reach another file. Where it cannot be told: both.
struct TNameRule {
  bool folds = true;
  bool shortNames = true;
};
TNameRule NameRule(TOutputRoot& root, const TOutputPath& path);

// Gives a placed path the keys of its components where the system itself decides which names are
// one: on Windows its ordinal case-insensitive comparison, so a key is the component without the
// trailing dots and spaces Windows drops, in UTF-16 with every unit in its upper-case form. On
// POSIX the file system decides (NameRule) and `keys` is left empty, as it is on Windows for a
// component that cannot be keyed.
void SetNameKeys(TOutputPath* path);

// What the root itself is, so that a directory below it that is the root reached another way (a
// bind mount) is known as the root; zero when it cannot be told.
TFileIdentity RootIdentity(TOutputRoot& root);

// Whether a placed path reaches a mount point below the root: with `file`, its file is one; else
// one of its existing directories is (on Linux a mount root, statx's STATX_ATTR_MOUNT_ROOT). Such a
// path may reach what another path reaches. On Windows a mount point is a reparse point, which
// placement handles; false.
bool ThroughMountPoint(TOutputRoot& root, const TOutputPath& path, bool file);

// What CreateOutputFile does with a name that exists.
enum TCreateDisposition {
  cdReplace,            // a regular file is truncated, as anything else of that name fails
  cdReplaceSingleLink,  // as cdReplace, but a file with more than one link is left untouched
};

// What CreateOutputFile did.
enum TCreateResult {
  crCreated,        // the file is open, new or truncated
  crLinked,         // cdReplaceSingleLink found a file with more than one link, and left it
  crNoDescriptors,  // the process has no descriptor or handle left to create it with
  crNoSpace,        // the file system has no room (or quota) left for the file or its directories
  crFailed,         // a creation error
};

// An output file open for reading and writing; other processes may read and write it.
class TOutputFile {
 public:
  TOutputFile() = default;
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  ~TOutputFile();

  // Writes all of `data`, or of the range `view` maps; false when the write fails or is short.
  bool Write(const void* data, std::size_t size);
  bool Write(const TArchiveView& view);
  // After a failed Write: whether the file system had no room (or quota) left.
  bool OutOfSpace() const { return outOfSpace_; }
  void Close();

 private:
  friend TCreateResult CreateOutputFile(TOutputRoot&, const TOutputPath&, const TArchiveFile&,
                                        TCreateDisposition, TOutputFile*);
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  bool outOfSpace_ = false;
};

inline bool TOutputFile::Write(const TArchiveView& view) { return Write(view.data_, view.size_); }

// What the file system of the root may still take from this process: bytes and files (blocks and
// inodes available to it); UINT64_MAX for what it does not limit or does not say. Quotas do not
// show here. `unit` is what the smallest file or directory takes of `bytes`: the file system's
// cluster, and never less than 4 KiB.
struct TFreeSpace {
  std::uint64_t bytes = UINT64_MAX;
  std::uint64_t files = UINT64_MAX;
  std::uint64_t unit = 4096;
};
TFreeSpace FreeSpace(TOutputRoot& root);

// Creates the file at `path`, or truncates it when it exists, making the path's pending
// directories first. Fails for a read-only file, a directory or link of that name, a missing
// directory, and for the open `archive` itself, which is never modified.
TCreateResult CreateOutputFile(TOutputRoot& root, const TOutputPath& path,
                               const TArchiveFile& archive, TCreateDisposition disposition,
                               TOutputFile* file);

// Makes the pending directories of a placed path now, for CreateOutputFile to find made; their
// failures stay CreateOutputFile's, which tries again. False when it touched nothing on disk.
bool MakePendingDirectories(TOutputRoot& root, const TOutputPath& path);

// CreateOutputFile, TOutputFile and ApplyEntryTime may run on several threads at once; everything
// else about the root runs on one thread.

// Gives the closed file at `path` the entry time: 100-ns ticks since 1601-01-01 in local time,
// converted to UTC with the offset in force now. False only when no descriptor was left to reach
// the file; silent on every other failure.
bool ApplyEntryTime(TOutputRoot& root, const TOutputPath& path, std::uint64_t time);

}  // namespace unres::platform
