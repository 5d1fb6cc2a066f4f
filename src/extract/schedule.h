// The schedule of extraction over threads, as a plain object: no locks, no threads, no platform
// calls. It holds the entries in the works in entry order, the queue the workers take from, and
// what they hold, and it alone decides whether an entry may start (Admit), which one a worker
// takes (Take), and when the waits inside a worker end. Facts come in as values: the paths as
// placed, with the identities of their existing directories; the report's room; the memory an
// entry holds. The loop over threads holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace unres {

// One entry as the schedule sees it, from its admission to its report. The loop's record of an
// entry derives from it; the schedule keeps pointers to these and never owns them.
struct TScheduleEntry {
  std::size_t index = 0;                // in the archive
  std::size_t lineBound = 0;            // bytes that its lines can take in the report
  std::size_t bytes = 0;                // memory its buffers hold once sized
  std::uint64_t writes = 0;             // bytes it writes to its file
  std::uint64_t unit = 4096;            // what its file system allocates at least (TFreeSpace)
  bool placed = false;                  // false: the name is refused, and no file is touched
  bool alone = false;                   // may be any other path: nothing runs beside it
  bool namesFile = false;               // the last component is a file's name
  bool exactNames = false;              // its file system compares names byte for byte
  bool newDirectory = false;            // its directory is one the run makes: the file is new
  std::vector<std::string> components;  // the path as placed, below the root
  std::vector<std::string> folded;      // components, folded (FoldComponent)
  std::vector<std::string> keys;        // the system's key of each component, or none (SetNameKeys)
  std::vector<platform::TFileIdentity> directories;  // of the leading components that exist
  platform::TFileIdentity root;  // of the working directory, where the platform tells it
  std::size_t directory = 0;     // a hash of the folded directory of the file
  bool done = false;             // its work is over (set by Finish, or before Start)
  bool nameReported = false;     // its name line is out: as far as the report shows, it started
  bool repeatsIdentity = false;  // an identity is met twice on its path (set by Start)
  bool indexed = false;          // its path is in the schedule's index of the works (set by Start)
  // Its keys in that index, and whether its file ends there (set by Start, for Retire).
  std::vector<std::pair<std::uint64_t, bool>> pathKeys;
  bool begunOnDisk = false;  // the loading thread made its directories: the tree shows it started
  unsigned splitChunks = 0;  // its stream is decoded in this many chunks over workers (PlanSplit)

  // Made ready for the entry `index` of an archive, with nothing known of it yet; the vectors
  // keep their storage.
  void Reset(std::size_t entryIndex);
};

// Takes the path facts of a placed output path into the entry: its components, their folded
// forms, the system's keys of them where it gives one for each, the identities of its existing
// directories, how its file system compares names, and whether it runs alone (the platform says so,
// or a component that may be a short name where short names exist). The path's vectors are taken,
// not copied; with `spare`, the folded forms are built in the storage of those strings.
void SetPlacedPath(TScheduleEntry& entry, platform::TOutputPath& path,
                   const platform::TNameRule& rule = {}, std::vector<std::string>* spare = nullptr);

// What an entry may take on disk once written: its bytes in whole units of allocation, and a unit
// and an inode for the file and each directory it may make.
std::uint64_t DiskBytes(const TScheduleEntry& entry);
std::uint64_t DiskFiles(const TScheduleEntry& entry);

// Whether two placed paths may meet: the file of one is, or is a directory of, the other's path.
bool PathsMayMeet(const TScheduleEntry& a, const TScheduleEntry& b);

// Why an entry may not start yet, in the order the reasons are looked at. With nothing in the
// works, every entry may start.
enum TAdmitReason : std::uint8_t {
  arNone,         // it may start
  arSlot,         // every slot holds an entry in the works
  arReportRoom,   // its lines and those in the works would not fit the report's storage
  arReportAhead,  // lines go out as they come, and as many entries as workers run ahead
  arMemory,       // its buffers and those in the works exceed the budget
  arDescriptors,  // a worker waits for a descriptor to be given back
  arDiskSpace,    // what the works may still write and its own come near the free space
  arAlone,        // it, or an entry in the works, may be any other path
  arPathsMeet,    // its path may meet that of an entry in the works
};

// What the report says when an entry asks to start: the bytes of lines it can still take without
// allocating, and whether adding the lines in the works and the entry's own would write to
// standard output (where a write may block).
struct TReportFacts {
  std::size_t room = SIZE_MAX;
  bool writesAhead = false;
};

// How workers take entries (Take, CanTake, WorthWaking).
constexpr std::size_t kRunEntries = 32;    // entries of one run, at most
constexpr std::size_t kShareEntries = 16;  // queued entries that let workers share a directory
constexpr std::uint64_t kShareBytes = std::uint64_t{1} << 20;  // or queued writes
// Workers that share a directory the run makes, at most: each creation of a new file takes the
// directory's lock in the kernel, where more workers than these only spin.
constexpr std::size_t kCreatorsPerDirectory = 3;
constexpr std::size_t kWakeEntries = 32;                        // queued entries worth a wake
constexpr std::uint64_t kWakeBytes = std::uint64_t{256} << 10;  // or queued writes

// When a zlib entry's stream is decoded by several workers at once (PlanSplit).
struct TSplitRule {
  std::uint64_t least = std::uint64_t{4} << 20;       // bytes it inflates to, at least
  std::uint64_t chunkLeast = std::uint64_t{1} << 20;  // compressed bytes of a chunk, at least
  unsigned chunks = 0;                                // chunks at most; 0: never split
  // Waves of that many chunks at most: the scratch holds one wave's speculation, so more waves of
  // smaller chunks split a stream in less memory.
  unsigned waves = 1;
  std::size_t scratch = SIZE_MAX;  // scratch bytes at most, besides the memory budget
};

struct TScheduleLimits {
  std::size_t slots = 2;    // entries in the works at once
  std::size_t workers = 1;  // threads that take entries
  std::size_t memory = 0;   // bytes of buffers in the works at once; the largest entry alone
};

// A loaded zlib entry, as PlanSplit sees it.
struct TSplitFacts {
  std::uint64_t size = 0;    // bytes it inflates to
  std::uint64_t packed = 0;  // bytes of its stream
  bool storedFirst = false;  // its first block is a stored one
  std::size_t bytes = 0;     // memory its own buffers hold (TScheduleEntry::bytes)
  bool largerAhead = false;  // a larger stream follows it closely (it may be split instead)
};

// How a stream is split: `chunks` of `chunkInput` compressed bytes (the last takes the rest), in
// waves of `wave` chunks, with `scratch` bytes of scratch memory; no chunks when it is decoded by
// one worker.
struct TSplitPlan {
  unsigned chunks = 0;
  unsigned wave = 0;
  std::size_t chunkInput = 0;
  std::size_t scratch = 0;
};

// How a worker's wait for a descriptor stands.
enum TDescriptorWait : std::uint8_t {
  dwWait,   // none has been given back, and another worker holds some
  dwRetry,  // one has been given back since the attempt began: try again
  dwAlone,  // every worker waits and the loading thread is quiet: the earliest of them tries
            // alone, as the one thread would
  dwFail,   // its try alone failed: the step fails as it would in the one thread
};

class TSchedule {
 public:
  explicit TSchedule(const TScheduleLimits& limits, const TSplitRule& split = {});

  // ---- The loading thread -------------------------------------------------------------------

  // Why `entry`, placed (or refused) and not yet started, may not start now; arNone when it may.
  // The only place that decides it.
  TAdmitReason Admit(const TScheduleEntry& entry, const TReportFacts& report,
                     const platform::TFreeSpace& space = {}) const;
  // The same, with PathReason(entry) asked already.
  TAdmitReason Admit(const TScheduleEntry& entry, const TReportFacts& report,
                     const platform::TFreeSpace& space, TAdmitReason pathReason) const;
  // The last two reasons (arAlone, arPathsMeet), or arNone: what the paths of the entries in the
  // works decide. It reads only those entries and the works' ring, which the loading thread alone
  // changes (Start, Retire, DropLastQueued), so that thread asks it without the loop's lock.
  TAdmitReason PathReason(const TScheduleEntry& entry) const;
  // Enters an admitted entry at the end of the works; queued for the workers unless done already
  // (an entry the loading thread decides itself).
  void Start(TScheduleEntry& entry);
  // The earliest entry in the works, null when none is; Retire takes it out once it is done.
  TScheduleEntry* Front() const;
  void Retire();
  bool Idle() const { return size_ == 0; }
  std::size_t InWorks() const { return size_; }
  // Bytes that the lines of the entries in the works can take.
  std::size_t ReportBound() const { return reportBound_; }
  // What the entries in the works that are not done may still take on disk (DiskBytes, DiskFiles).
  std::uint64_t BytesToCome() const { return spaceBytes_; }
  std::uint64_t FilesToCome() const { return spaceFiles_; }
  // Ends the queue: nothing queued is taken any more. What the workers hold still finishes.
  void DropQueue();
  // The entry `i` of those in the works (InWorks), in entry order.
  TScheduleEntry* InWorksAt(std::size_t i) const { return At(i); }
  // On an interruption, the last entry in the works, taken out of them and of the queue, while no
  // worker has taken it, it is not done, its name line is not out and nothing of it is on disk;
  // null once the last is one of those. Called until null, it leaves every entry up to the last one
  // a worker has taken, the queued ones before it included, so that what finishes is a run stopped
  // after that entry.
  TScheduleEntry* DropLastQueued();
  // Whether the loaded entry of `facts`, not yet started, is decoded split over workers, and how.
  // Only a stream that decoding bounds is split (not one that begins with a stored block, nor one
  // whose compressed bytes come near its size: those are copied at the speed of memory by one
  // worker), of at least `least` bytes, when two workers are free (one takes it, the others
  // help), no other entry in the works is split (the scratch is the run's, one), and its scratch
  // fits the memory budget beside the entries in the works and its own buffers: all the scratch
  // the decoder asks for, since chunks that find no room leave the rest to one thread, after the
  // others, and such a split is slower than none; where one wave's scratch does not fit, the
  // fewest waves (up to the rule's) whose scratch does, and where no number of waves of a chunk
  // for each free worker fits, smaller waves. One followed closely by a larger one is left whole,
  // for the larger one.
  TSplitPlan PlanSplit(const TSplitFacts& facts) const;
  // Whether a stream of `size` bytes may be split at all: the rule's part of PlanSplit, which
  // changes with nothing, asked without the loop's lock.
  bool MaySplit(std::uint64_t size) const { return split_.chunks >= 2 && size >= split_.least; }
  // The split decode of `entry`, which a worker holds, has ended: its `scratch` bytes leave the
  // memory it holds (the loading thread gives them back before it passes the budget), and another
  // entry may be split. Called under the loop's lock.
  void EndSplit(TScheduleEntry& entry, std::size_t scratch);
  // Whether an entry in the works is split. Asked under the loop's lock: EndSplit changes it on a
  // worker.
  bool Splitting() const;

  // ---- The workers --------------------------------------------------------------------------

  // Whether a worker finds an entry to take: a queued entry of a directory no worker holds, or
  // queued work enough that workers share a directory (kShareEntries, kShareBytes), one the run
  // makes by at most kCreatorsPerDirectory of them.
  bool CanTake() const;
  // Whether the queue holds enough to wake a sleeping worker for, beside the `waking` ones woken
  // already: kWakeEntries entries or kWakeBytes of writes each. A wake costs the loading thread a
  // system call, so it is made for a run of entries, not for each; before the loading thread
  // waits, it wakes workers for whatever it may take (CanTake).
  bool WorthWaking(std::size_t waking) const;
  // How many workers to wake for the queue as it stands, at most `most`: one for each stretch of
  // one directory's entries in it, and at least one where CanTake.
  std::size_t RunsToTake(std::size_t most) const;
  // What a worker takes, into `run` (room for `room`, at least one; CanTake): the first queued
  // entry whose directory no worker holds, or the first of all when workers share, and the
  // entries queued right after it in its directory, up to kRunEntries and half the slots a worker
  // (so that the works hold a run for every worker and a queue besides); one entry where workers
  // share, as the queue is then long or large enough that the workers hold the run back. A worker
  // creates one directory's files one after another, so that none queues for that directory's lock
  // behind another. It does them in order; each one then holds a descriptor in turn. Returns how
  // many it took.
  std::size_t Take(TScheduleEntry** run, std::size_t room);
  // The same, one entry.
  TScheduleEntry* Take();
  // The earliest entry in the works, taken as a run of its own, when it is still queued; null
  // otherwise. The loading thread runs it itself rather than wait for a worker to come for it.
  TScheduleEntry* TakeFront();
  // A worker's entry is over; with `runEnds`, so is its run, and its descriptors go back (else
  // the file's does, and the next entry of the run holds one).
  void Finish(TScheduleEntry& entry, bool runEnds = true);
  std::size_t Busy() const { return working_.size() + helping_; }
  // A free worker helps to decode a split entry, and is busy meanwhile.
  void BeginHelp() { ++helping_; }
  void EndHelp() { --helping_; }

  // A file with other links waits, at its creation, for every earlier entry: true once all are
  // done.
  bool EarlierDone(const TScheduleEntry& entry) const;
  // The count of descriptors given back so far. A worker reads it under the lock before it tries
  // a creation: a return after that read may be what its attempt lacked.
  std::size_t Released() const { return released_; }
  // A worker ran out of descriptors for `entry`: it gives back what it holds and waits, from the
  // count it read before the attempt (`seen`), until DescriptorWait says otherwise (it grants a
  // try alone once for each count). The end of the wait gives the count for the next attempt.
  void BeginDescriptorWait(const TScheduleEntry& entry);
  TDescriptorWait DescriptorWait(const TScheduleEntry& entry, std::size_t seen);
  std::size_t EndDescriptorWait(const TScheduleEntry& entry);
  // No worker holds a descriptor and the loading thread is quiet.
  bool AllWait() const { return holders_ == 0 && loaderQuiet_; }
  // A worker closed its file before waiting for earlier entries: a descriptor goes back meanwhile.
  void GiveBackDescriptor();
  void TakeDescriptorAgain() { ++holders_; }
  std::size_t DescriptorWaiters() const { return descriptorWaiters_; }
  // The loading thread opens descriptors of its own while it places an entry and makes its
  // directories. It is quiet while it waits, or does the front entry itself (as a holder): only
  // then may a worker try alone, and its becoming quiet is a return for the workers that wait.
  void LoaderQuiet(bool quiet);

 private:
  TScheduleEntry* At(std::size_t i) const { return order_[(head_ + i) % order_.size()]; }
  // The queue is long or large enough that workers share directories (kShareEntries, kShareBytes).
  bool Sharing() const;
  // Whether one more worker may hold an entry of the directory of `entry`, shared out.
  bool MayShare(const TScheduleEntry& entry) const;
  // Which queued entry a worker takes first (Take), or the queue's size for none.
  std::size_t Pick() const;
  // Takes the queued entries [from, end), all of one directory, as one worker's run.
  void TakeQueued(std::size_t from, std::size_t end, TScheduleEntry** run);

  // The index of the works' paths, which spares PathReason a comparison with each entry in the
  // works. For each anchor of a path (the root, one for all the paths it holds, and each existing
  // directory by identity) and each of the path's prefixes below it, a hash of the prefix's folded
  // names keys one record. Two paths meet only below a common anchor, at a prefix with one key in
  // both, where one of them ends in its file or the spellings differ: with no such key, the entry
  // meets none of them; otherwise they are compared one by one. Paths the index cannot hold
  // (Indexes) are counted, and while any is in the works, every entry is compared one by one.
  struct TPathKey {
    std::uint64_t hash = 0;
    std::uint32_t prefixes = 0;  // paths in the works with this prefix; 0: a free record
    std::uint32_t files = 0;     // of them, those whose file is its last name
    // The latest of them, whose spelling of the prefix's last name all of them share unless
    // `mixed`, and that name's component.
    const TScheduleEntry* spelled = nullptr;
    std::uint32_t last = 0;
    bool mixed = false;  // spelled more ways than one, or its spelling left before the others
  };
  // Whether the index holds the path of `entry`, beside those it holds.
  bool Indexes(const TScheduleEntry& entry) const;
  void IndexPath(TScheduleEntry& entry);
  void UnindexPath(const TScheduleEntry& entry);
  // Whether the index holds a key where the path of `entry` may meet one in the works.
  bool IndexMayMeet(const TScheduleEntry& entry) const;
  std::size_t FindKey(std::uint64_t hash) const;  // its record, or keys_.size()
  void AddKey(std::uint64_t hash, const TScheduleEntry& entry, std::size_t last, bool file);
  void RemoveKey(std::uint64_t hash, const TScheduleEntry& entry, bool file);
  std::vector<TPathKey> keys_;  // open addressing, probed linearly; a power of two long
  std::size_t keysUsed_ = 0;
  std::size_t indexed_ = 0;            // entries in the works that the index holds
  platform::TFileIdentity indexRoot_;  // the working directory of each of them
  std::size_t unindexed_ = 0;          // placed entries in the works that the index does not hold

  TScheduleLimits limits_;
  TSplitRule split_;
  std::vector<TScheduleEntry*> order_;  // a ring: the entries in the works, in entry order
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::vector<TScheduleEntry*> queue_;  // in entry order, for the workers
  std::uint64_t queuedWrites_ = 0;      // what the queued entries write
  std::vector<std::size_t> working_;    // the directories of the entries workers hold
  std::size_t reportBound_ = 0;
  std::size_t memory_ = 0;        // bytes the entries in the works hold
  std::uint64_t spaceBytes_ = 0;  // what those not done may still take on disk
  std::uint64_t spaceFiles_ = 0;
  std::size_t holders_ = 0;   // workers that may hold a descriptor
  std::size_t released_ = 0;  // descriptors given back so far
  std::size_t descriptorWaiters_ = 0;
  bool loaderQuiet_ = false;
  std::vector<std::size_t> descriptorWaiting_;  // the indexes of the entries that wait
  // The entry granted a try alone, and the count of returns then.
  std::size_t alone_ = SIZE_MAX;
  std::size_t aloneSeen_ = 0;
  std::size_t helping_ = 0;  // workers that help to decode a split entry
};

}  // namespace unres
