#include "extract/schedule.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "extract/entry_name.h"

namespace unres {

void TScheduleEntry::Reset(std::size_t entryIndex) {
  index = entryIndex;
  lineBound = 0;
  bytes = 0;
  writes = 0;
  placed = false;
  alone = false;
  namesFile = false;
  exactNames = false;
  components.clear();
  folded.clear();
  keys.clear();
  directories.clear();
  root = platform::TFileIdentity{};
  directory = 0;
  done = false;
  nameReported = false;
  begunOnDisk = false;
}

void SetPlacedPath(TScheduleEntry& entry, platform::TOutputPath& path,
                   const platform::TNameRule& rule) {
  entry.placed = true;
  entry.namesFile = !path.file.empty();
  entry.alone = path.alone;
  entry.exactNames = !rule.folds;
  std::swap(entry.components, path.components);
  std::swap(entry.directories, path.directories);
  std::swap(entry.keys, path.keys);
  if (entry.keys.size() != entry.components.size()) entry.keys.clear();
  entry.folded.clear();
  for (const std::string& component : entry.components) {
    // A short-name look-alike could be any other name in its directory.
    entry.alone = entry.alone || (rule.shortNames && component.find('~') != std::string::npos);
    entry.folded.push_back(FoldComponent(component));
  }
  // The last component is the file's own name.
  std::size_t directories = entry.folded.size();
  if (entry.namesFile && directories > 0) --directories;
  entry.directory = 0;
  const std::vector<std::string>& names = entry.keys.empty() ? entry.folded : entry.keys;
  for (std::size_t i = 0; i < directories; ++i) {
    entry.directory = entry.directory * 31 + std::hash<std::string>()(names[i]);
  }
}

namespace {

// Whether the paths meet below a directory that both reach: `a` from its component `i`, `b` from
// `j`. Two directories that both existed are the same only when their identities are; otherwise
// two names that may be one (by the system's keys where both have them, byte for byte where both
// file systems compare so, else MayBeSameName) are taken to be one, and two spelled differently
// may meet there.
bool MeetBelow(const TScheduleEntry& a, std::size_t i, const TScheduleEntry& b, std::size_t j) {
  const std::vector<platform::TFileIdentity>& aKnown = a.directories;
  const std::vector<platform::TFileIdentity>& bKnown = b.directories;
  for (; i < a.folded.size() && j < b.folded.size(); ++i, ++j) {
    if (i < aKnown.size() && j < bKnown.size()) {
      if (aKnown[i] == bKnown[j]) continue;
      return false;
    }
    // Names compare exactly only where the system or both file systems say how.
    bool same = !a.keys.empty() && !b.keys.empty() ? a.keys[i] == b.keys[j]
                : a.exactNames && b.exactNames     ? a.components[i] == b.components[j]
                                                   : MayBeSameName(a.folded[i], b.folded[j]);
    if (!same) return false;
    bool aFile = a.namesFile && i + 1 == a.folded.size();
    bool bFile = b.namesFile && j + 1 == b.folded.size();
    if (aFile || bFile || a.components[i] != b.components[j]) return true;
  }
  return false;
}

}  // namespace

// The paths are lined up at every directory that both reach, known by its identity: the root (the
// level before the first component), and each existing directory of one that is the root or an
// existing directory of the other (a directory bound onto another, or onto its own child, is
// reached at two depths). They meet when they meet below any of them.
bool PathsMayMeet(const TScheduleEntry& a, const TScheduleEntry& b) {
  if (MeetBelow(a, 0, b, 0)) return true;
  const platform::TFileIdentity none{};
  auto identity = [&](const TScheduleEntry& entry, std::size_t level) {
    return level == 0 ? entry.root : entry.directories[level - 1];
  };
  for (std::size_t i = 0; i <= a.directories.size(); ++i) {
    platform::TFileIdentity aId = identity(a, i);
    if (aId == none) continue;
    for (std::size_t j = 0; j <= b.directories.size(); ++j) {
      if ((i == 0 && j == 0) || !(identity(b, j) == aId)) continue;
      if (MeetBelow(a, i, b, j)) return true;
    }
  }
  return false;
}

// 4 KiB covers a block of directory entries, inode table or extent index on ext4 and tmpfs alike.
constexpr std::uint64_t kBlock = 4096;

std::uint64_t DiskBytes(const TScheduleEntry& entry) {
  std::uint64_t levels = entry.components.empty() ? 1 : entry.components.size();
  return (entry.writes + kBlock - 1) / kBlock * kBlock + levels * kBlock;
}

std::uint64_t DiskFiles(const TScheduleEntry& entry) {
  return entry.components.empty() ? 1 : entry.components.size();
}

TSchedule::TSchedule(const TScheduleLimits& limits)
    : limits_(limits), order_(std::max<std::size_t>(limits.slots, 1)) {
  queue_.reserve(order_.size());
  working_.reserve(order_.size());
}

// The reasons, in the order they are met:
//   1. a free slot: the slots are as many as the descriptors free when the run started allow
//      (PlanWork);
//   2. room in the report for every line of the entries in the works and its own, so that no line
//      allocates or writes while a later entry has started;
//   3. where lines go out as they are reported (a terminal, or a buffer about to be written), no
//      more entries in the works than workers, so that few run ahead of the last line written;
//   4. the memory budget: its buffers fit beside those in the works;
//   5. free descriptors: while a worker waits for one to be given back, nothing new starts;
//   6. free space: where what the entries in the works may still write and its own (DiskBytes,
//      DiskFiles) come near what the file system has free, entries run one at a time, so that the
//      first entry to find no room is the one-thread run's;
//   7. nothing in the works beside a path that may be any other ('~' names, paths through links
//      and mount points), and nothing beside one of those;
//   8. no entry in the works whose path or directory identity may meet its own.
// A refused name touches no file: only the first five hold it back. An existing file with other
// links is met at its creation, where it waits for every earlier entry (EarlierDone).
TAdmitReason TSchedule::Admit(const TScheduleEntry& entry, const TReportFacts& report,
                              const platform::TFreeSpace& space) const {
  if (size_ == 0) return arNone;
  if (size_ >= limits_.slots) return arSlot;
  if (reportBound_ + entry.lineBound > report.room) return arReportRoom;
  if (size_ >= limits_.workers && report.writesAhead) return arReportAhead;
  if (memory_ + entry.bytes > limits_.memory) return arMemory;
  if (descriptorWaiters_ > 0) return arDescriptors;
  if (!entry.placed) return arNone;
  if (spaceBytes_ + DiskBytes(entry) > space.bytes ||
      spaceFiles_ + DiskFiles(entry) > space.files) {
    return arDiskSpace;
  }
  if (entry.alone) return arAlone;
  for (std::size_t i = 0; i < size_; ++i) {
    const TScheduleEntry& other = *At(i);
    if (!other.placed) continue;
    if (other.alone) return arAlone;
    if (PathsMayMeet(other, entry)) return arPathsMeet;
  }
  return arNone;
}

void TSchedule::Start(TScheduleEntry& entry) {
  order_[(head_ + size_++) % order_.size()] = &entry;
  reportBound_ += entry.lineBound;
  memory_ += entry.bytes;
  if (entry.done) return;
  queue_.push_back(&entry);
  if (entry.placed) {
    spaceBytes_ += DiskBytes(entry);
    spaceFiles_ += DiskFiles(entry);
  }
}

TScheduleEntry* TSchedule::Front() const { return size_ == 0 ? nullptr : At(0); }

void TSchedule::Retire() {
  TScheduleEntry* entry = At(0);
  head_ = (head_ + 1) % order_.size();
  --size_;
  reportBound_ -= entry->lineBound;
  memory_ -= entry->bytes;
}

void TSchedule::DropQueue() {
  for (TScheduleEntry* entry : queue_) {
    if (!entry->placed) continue;
    spaceBytes_ -= DiskBytes(*entry);
    spaceFiles_ -= DiskFiles(*entry);
  }
  queue_.clear();
}

TScheduleEntry* TSchedule::DropLastQueued() {
  if (size_ == 0 || queue_.empty()) return nullptr;
  TScheduleEntry* last = At(size_ - 1);
  // The queue is in entry order: the last entry in the works is queued only as its last.
  if (queue_.back() != last || last->nameReported || last->begunOnDisk) return nullptr;
  queue_.pop_back();
  --size_;
  reportBound_ -= last->lineBound;
  memory_ -= last->bytes;
  if (last->placed) {
    spaceBytes_ -= DiskBytes(*last);
    spaceFiles_ -= DiskFiles(*last);
  }
  return last;
}

// Creating a file takes its directory's lock in the kernel, and workers spread over directories do
// not queue for it. Any order of taking gives the same results, since every entry in the queue
// may run beside the others. The waits still end: an entry is passed over only while a worker
// holds an earlier entry of its directory (a worker taking one of two queued entries of a
// directory takes the earlier). That entry comes before any entry that waits for the earlier
// ones, so it does not wait itself and is finished; then its worker takes the next.
TScheduleEntry* TSchedule::Take() {
  std::size_t pick = 0;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (std::find(working_.begin(), working_.end(), queue_[i]->directory) == working_.end()) {
      pick = i;
      break;
    }
  }
  return TakeQueued(pick);
}

TScheduleEntry* TSchedule::TakeFront() {
  if (size_ == 0 || queue_.empty() || queue_.front() != At(0)) return nullptr;
  return TakeQueued(0);
}

TScheduleEntry* TSchedule::TakeQueued(std::size_t at) {
  TScheduleEntry* taken = queue_[at];
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
  working_.push_back(taken->directory);
  ++holders_;
  return taken;
}

void TSchedule::Finish(TScheduleEntry& entry) {
  entry.done = true;
  // What it wrote is in the free space now reported.
  if (entry.placed) {
    spaceBytes_ -= DiskBytes(entry);
    spaceFiles_ -= DiskFiles(entry);
  }
  working_.erase(std::find(working_.begin(), working_.end(), entry.directory));
  GiveBackDescriptor();
}

// The entries before it were all taken before it (or decided by the loading thread), and the
// earliest entry that waits has none before it that waits.
bool TSchedule::EarlierDone(const TScheduleEntry& entry) const {
  for (std::size_t i = 0; i < size_; ++i) {
    const TScheduleEntry* other = At(i);
    if (other->index >= entry.index) return true;
    if (!other->done) return false;
  }
  return true;
}

void TSchedule::GiveBackDescriptor() {
  --holders_;
  ++released_;
}

// A worker never waits holding a descriptor, so whoever holds one gives it back, and the last
// holder to wait finds none held and fails as it would alone.
std::size_t TSchedule::BeginDescriptorWait() {
  --holders_;
  ++descriptorWaiters_;
  return released_;
}

TDescriptorWait TSchedule::DescriptorWait(std::size_t seen) const {
  if (released_ != seen) return dwRetry;
  return holders_ == 0 ? dwFail : dwWait;
}

void TSchedule::EndDescriptorWait() {
  --descriptorWaiters_;
  ++holders_;
}

}  // namespace unres
