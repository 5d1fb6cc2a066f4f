#include "extract/schedule.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "extract/entry_name.h"
#include "inflate/inflate_split.h"

namespace unres {

void TScheduleEntry::Reset(std::size_t entryIndex) {
  index = entryIndex;
  lineBound = 0;
  bytes = 0;
  writes = 0;
  unit = 4096;
  placed = false;
  alone = false;
  namesFile = false;
  exactNames = false;
  newDirectory = false;
  components.clear();
  folded.clear();
  keys.clear();
  directories.clear();
  root = platform::TFileIdentity{};
  directory = 0;
  done = false;
  nameReported = false;
  repeatsIdentity = false;
  indexed = false;
  pathKeys.clear();
  begunOnDisk = false;
  splitChunks = 0;
}

void SetPlacedPath(TScheduleEntry& entry, platform::TOutputPath& path,
                   const platform::TNameRule& rule, std::vector<std::string>* spare) {
  entry.placed = true;
  entry.namesFile = !path.file.empty();
  entry.alone = path.alone;
  entry.exactNames = !rule.folds;
  entry.newDirectory = path.directoriesPending;
  std::swap(entry.components, path.components);
  std::swap(entry.directories, path.directories);
  std::swap(entry.keys, path.keys);
  if (entry.keys.size() != entry.components.size()) entry.keys.clear();
  if (spare == nullptr) {
    entry.folded.clear();
  } else {
    KeepNames(entry.folded, spare);
  }
  for (const std::string& component : entry.components) {
    // A short-name look-alike could be any other name in its directory.
    entry.alone = entry.alone || (rule.shortNames && component.find('~') != std::string::npos);
    entry.folded.push_back(spare == nullptr ? std::string() : TakeName({}, spare));
    FoldComponent(component, &entry.folded.back());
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

// Whether an identity is met twice on the way from the root to the entry's deepest existing
// directory: one directory bound onto another, or onto its own child.
bool RepeatsIdentity(const TScheduleEntry& entry) {
  const platform::TFileIdentity none{};
  const std::vector<platform::TFileIdentity>& known = entry.directories;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] == none) continue;
    if (known[i] == entry.root) return true;
    for (std::size_t j = i + 1; j < known.size(); ++j) {
      if (known[i] == known[j]) return true;
    }
  }
  return false;
}

// PathsMayMeet, with whether each path repeats an identity. Lined up at a directory that the walk
// from the root passed by its identity, at the same depth in both, the paths meet below it as they
// meet below the root: that pair is not looked at again. Where neither path repeats an identity
// and both have one root, a directory of the passed part is met at no other depth in either, so
// only the directories below it are lined up.
bool MeetLinedUp(const TScheduleEntry& a, const TScheduleEntry& b, bool aRepeats, bool bRepeats) {
  if (MeetBelow(a, 0, b, 0)) return true;
  std::size_t passed = 0;
  while (passed < a.directories.size() && passed < b.directories.size() &&
         a.directories[passed] == b.directories[passed]) {
    ++passed;
  }
  std::size_t from = !aRepeats && !bRepeats && a.root == b.root ? passed + 1 : 0;
  const platform::TFileIdentity none{};
  auto identity = [&](const TScheduleEntry& entry, std::size_t level) {
    return level == 0 ? entry.root : entry.directories[level - 1];
  };
  for (std::size_t i = from; i <= a.directories.size(); ++i) {
    platform::TFileIdentity aId = identity(a, i);
    if (aId == none) continue;
    for (std::size_t j = from; j <= b.directories.size(); ++j) {
      if ((i == j && i <= passed) || !(identity(b, j) == aId)) continue;
      if (MeetBelow(a, i, b, j)) return true;
    }
  }
  return false;
}

// What the index of the works' paths holds: paths of at most this many components, each
// component hashed once for each anchor.
constexpr std::size_t kIndexDepth = 32;
constexpr std::uint64_t kByName = 0x6A09E667F3BCC908ULL;      // the anchor of the root by name
constexpr std::uint64_t kByIdentity = 0xBB67AE8584CAA73BULL;  // the seed of an identity's anchor

std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  return hash ^ (value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2));
}

// Where a key's record is first looked for: the hash with its bits spread to the low ones.
std::size_t Home(std::uint64_t hash, std::size_t mask) {
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 33;
  return static_cast<std::size_t>(hash) & mask;
}

// Whether the index may hold the path: a placed one that may not be any other, with none of the
// system's keys (names compared by them are not folded names), ASCII names (where a folded name
// stands for many, names that may be one have no one hash), and at most kIndexDepth components.
bool Indexable(const TScheduleEntry& entry) {
  if (!entry.placed || entry.alone || !entry.keys.empty() || entry.folded.size() > kIndexDepth) {
    return false;
  }
  for (const std::string& name : entry.folded) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

std::uint64_t IdentityAnchor(const platform::TFileIdentity& known) {
  return Mix(Mix(kByIdentity, known.device), known.inode);
}

// Calls `visit(hash, last, file)` for the prefix of components [from, last] below each anchor of
// the path at component `from`, `file` where the prefix is the path and names a file. The anchors
// are those at which MeetLinedUp lines paths up: the root (by its identity where known; the paths
// in the index have one root, so the walk by name is that one), and each existing directory. Two
// paths that meet below a pair of anchors also meet below the deepest directory that both passed
// by one identity on the way, with names spelled alike from there to where they meet: that prefix
// hashes alike in both. Stops once `visit` is false.
template <typename TVisit>
void ForEachPrefix(const TScheduleEntry& entry, TVisit&& visit) {
  std::array<std::uint64_t, kIndexDepth> names{};
  const std::size_t size = entry.folded.size();
  for (std::size_t i = 0; i < size; ++i) names[i] = std::hash<std::string>()(entry.folded[i]);
  auto walk = [&](std::uint64_t hash, std::size_t from) {
    for (std::size_t last = from; last < size; ++last) {
      hash = Mix(hash, names[last]);
      if (!visit(hash, last, entry.namesFile && last + 1 == size)) return false;
    }
    return true;
  };
  const platform::TFileIdentity none{};
  if (!walk(entry.root == none ? kByName : IdentityAnchor(entry.root), 0)) return;
  for (std::size_t level = 1; level <= entry.directories.size(); ++level) {
    if (!walk(IdentityAnchor(entry.directories[level - 1]), level)) return;
  }
}

}  // namespace

// The paths are lined up at every directory that both reach, known by its identity: the root (the
// level before the first component), and each existing directory of one that is the root or an
// existing directory of the other (a directory bound onto another, or onto its own child, is
// reached at two depths). They meet when they meet below any of them.
bool PathsMayMeet(const TScheduleEntry& a, const TScheduleEntry& b) {
  return MeetLinedUp(a, b, RepeatsIdentity(a), RepeatsIdentity(b));
}

// A unit of at least 4 KiB for each level covers a block of directory entries, inode table or
// extent index on ext4 and tmpfs alike.
std::uint64_t DiskBytes(const TScheduleEntry& entry) {
  std::uint64_t levels = entry.components.empty() ? 1 : entry.components.size();
  std::uint64_t unit = std::max<std::uint64_t>(entry.unit, 1);
  return (entry.writes + unit - 1) / unit * unit + levels * unit;
}

std::uint64_t DiskFiles(const TScheduleEntry& entry) {
  return entry.components.empty() ? 1 : entry.components.size();
}

TSchedule::TSchedule(const TScheduleLimits& limits, const TSplitRule& split)
    : limits_(limits), split_(split), order_(std::max<std::size_t>(limits.slots, 1)) {
  queue_.reserve(order_.size());
  working_.reserve(order_.size());
  // Each waiter holds an entry in the works: a wait never allocates.
  descriptorWaiting_.reserve(order_.size());
  // Room for a few prefixes an entry at half the records: the index grows only for deep paths.
  std::size_t records = 64;
  while (records < order_.size() * 16) records *= 2;
  keys_.resize(records);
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
  return Admit(entry, report, space, PathReason(entry));
}

TAdmitReason TSchedule::Admit(const TScheduleEntry& entry, const TReportFacts& report,
                              const platform::TFreeSpace& space, TAdmitReason pathReason) const {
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
  return pathReason;
}

TAdmitReason TSchedule::PathReason(const TScheduleEntry& entry) const {
  if (!entry.placed || size_ == 0) return arNone;
  if (entry.alone) return arAlone;
  // With every placed path in the works indexed, an entry that meets no key meets none of them.
  if (unindexed_ == 0 && Indexes(entry) && !IndexMayMeet(entry)) return arNone;
  bool repeats = RepeatsIdentity(entry);
  for (std::size_t i = 0; i < size_; ++i) {
    const TScheduleEntry& other = *At(i);
    if (!other.placed) continue;
    if (other.alone) return arAlone;
    if (MeetLinedUp(other, entry, other.repeatsIdentity, repeats)) return arPathsMeet;
  }
  return arNone;
}

void TSchedule::Start(TScheduleEntry& entry) {
  entry.repeatsIdentity = RepeatsIdentity(entry);
  IndexPath(entry);
  order_[(head_ + size_++) % order_.size()] = &entry;
  reportBound_ += entry.lineBound;
  memory_ += entry.bytes;
  if (entry.done) return;
  queue_.push_back(&entry);
  queuedWrites_ += entry.writes;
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
  UnindexPath(*entry);
}

bool TSchedule::Indexes(const TScheduleEntry& entry) const {
  return Indexable(entry) && (indexed_ == 0 || entry.root == indexRoot_);
}

void TSchedule::IndexPath(TScheduleEntry& entry) {
  entry.indexed = Indexes(entry);
  entry.pathKeys.clear();
  if (!entry.indexed) {
    if (entry.placed) ++unindexed_;
    return;
  }
  if (indexed_++ == 0) indexRoot_ = entry.root;
  ForEachPrefix(entry, [&](std::uint64_t hash, std::size_t last, bool file) {
    AddKey(hash, entry, last, file);
    entry.pathKeys.emplace_back(hash, file);
    return true;
  });
}

void TSchedule::UnindexPath(const TScheduleEntry& entry) {
  if (!entry.indexed) {
    if (entry.placed) --unindexed_;
    return;
  }
  --indexed_;
  for (const auto& [hash, file] : entry.pathKeys) RemoveKey(hash, entry, file);
}

// A path meets one in the works where they share a prefix's key and one of them ends there in its
// file, or the two spell the prefix differently (names that fold to one). A key's hash that two
// prefixes share only makes the entries be compared one by one.
bool TSchedule::IndexMayMeet(const TScheduleEntry& entry) const {
  bool may = false;
  ForEachPrefix(entry, [&](std::uint64_t hash, std::size_t last, bool file) {
    std::size_t found = FindKey(hash);
    if (found == keys_.size()) return true;
    const TPathKey& key = keys_[found];
    // Spelled alike up to the prefix's last name (the shorter prefixes' keys said so), two paths
    // are spelled otherwise where that name is.
    may = key.files > 0 || file || key.mixed ||
          key.spelled->components[key.last] != entry.components[last];
    return !may;
  });
  return may;
}

std::size_t TSchedule::FindKey(std::uint64_t hash) const {
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t i = Home(hash, mask);; i = (i + 1) & mask) {
    if (keys_[i].prefixes == 0) return keys_.size();
    if (keys_[i].hash == hash) return i;
  }
}

void TSchedule::AddKey(std::uint64_t hash, const TScheduleEntry& entry, std::size_t last,
                       bool file) {
  if ((keysUsed_ + 1) * 2 > keys_.size()) {
    std::vector<TPathKey> old(keys_.size() * 2);
    old.swap(keys_);
    const std::size_t mask = keys_.size() - 1;
    for (const TPathKey& key : old) {
      if (key.prefixes == 0) continue;
      std::size_t i = Home(key.hash, mask);
      while (keys_[i].prefixes != 0) i = (i + 1) & mask;
      keys_[i] = key;
    }
  }
  const std::size_t mask = keys_.size() - 1;
  std::size_t i = Home(hash, mask);
  while (keys_[i].prefixes != 0 && keys_[i].hash != hash) i = (i + 1) & mask;
  TPathKey& key = keys_[i];
  if (key.prefixes == 0) {
    key = TPathKey{hash, 0, 0, nullptr, 0, false};
    ++keysUsed_;
  } else if (!key.mixed && key.spelled->components[key.last] != entry.components[last]) {
    key.mixed = true;
  }
  // The latest entry of the spelling stands for it: entries leave the works in entry order, so
  // it leaves last.
  key.spelled = &entry;
  key.last = static_cast<std::uint32_t>(last);
  ++key.prefixes;
  if (file) ++key.files;
}

void TSchedule::RemoveKey(std::uint64_t hash, const TScheduleEntry& entry, bool file) {
  std::size_t i = FindKey(hash);
  TPathKey& key = keys_[i];
  --key.prefixes;
  if (file) --key.files;
  if (key.prefixes > 0) {
    // Its spelling leaves first only where the last entry is dropped: compare one by one.
    if (key.spelled == &entry) key.mixed = true;
    return;
  }
  // Records after it that were placed past their home while it was taken move back.
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t j = (i + 1) & mask; keys_[j].prefixes != 0; j = (j + 1) & mask) {
    std::size_t home = Home(keys_[j].hash, mask);
    bool stays = i <= j ? home > i && home <= j : home > i || home <= j;
    if (stays) continue;
    keys_[i] = keys_[j];
    i = j;
  }
  keys_[i] = TPathKey{};
  --keysUsed_;
}

void TSchedule::DropQueue() {
  for (TScheduleEntry* entry : queue_) {
    if (!entry->placed) continue;
    spaceBytes_ -= DiskBytes(*entry);
    spaceFiles_ -= DiskFiles(*entry);
  }
  queue_.clear();
  queuedWrites_ = 0;
}

TScheduleEntry* TSchedule::DropLastQueued() {
  if (size_ == 0 || queue_.empty()) return nullptr;
  TScheduleEntry* last = At(size_ - 1);
  // The queue is in entry order: the last entry in the works is queued only as its last.
  if (queue_.back() != last || last->nameReported || last->begunOnDisk) return nullptr;
  queue_.pop_back();
  queuedWrites_ -= last->writes;
  --size_;
  reportBound_ -= last->lineBound;
  memory_ -= last->bytes;
  UnindexPath(*last);
  if (last->placed) {
    spaceBytes_ -= DiskBytes(*last);
    spaceFiles_ -= DiskFiles(*last);
  }
  return last;
}

TSplitPlan TSchedule::PlanSplit(const TSplitFacts& facts) const {
  const TSplitRule& rule = split_;
  const std::size_t busy = Busy();
  if (!MaySplit(facts.size) || facts.storedFirst || facts.largerAhead || facts.packed == 0 ||
      facts.packed >= facts.size - facts.size / 8 || busy + 2 > limits_.workers) {
    return {};
  }
  if (Splitting()) return {};
  const std::uint64_t byInput = facts.packed / std::max<std::uint64_t>(rule.chunkLeast, 1);
  const auto most =
      static_cast<unsigned>(std::min<std::uint64_t>({rule.chunks, limits_.workers, byInput}));
  if (most < 2 || facts.size > SIZE_MAX) return {};
  const auto size = static_cast<std::size_t>(facts.size);
  const std::size_t held = memory_ + facts.bytes;
  const std::size_t room =
      std::min(held < limits_.memory ? limits_.memory - held : 0, rule.scratch);
  // The largest waves, then the fewest, whose scratch fits; each wave of `wave` chunks but for
  // the input running out.
  for (unsigned wave = most; wave >= 2; --wave) {
    for (unsigned waves = 1; waves <= rule.waves; ++waves) {
      const auto chunks =
          static_cast<unsigned>(std::min<std::uint64_t>(std::uint64_t{wave} * waves, byInput));
      if (chunks <= wave * (waves - 1)) break;
      const std::size_t wanted = decoders::TSplitInflater::ScratchSize(size, chunks, wave);
      if (wanted > room) continue;
      const auto packed = static_cast<std::size_t>(facts.packed);
      return {chunks, wave, (packed + chunks - 1) / chunks, wanted};
    }
  }
  return {};
}

void TSchedule::EndSplit(TScheduleEntry& entry, std::size_t scratch) {
  memory_ -= scratch;
  entry.bytes -= scratch;
  entry.splitChunks = 0;
}

bool TSchedule::Splitting() const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (At(i)->splitChunks != 0) return true;
  }
  return false;
}

// Creating a file takes its directory's lock in the kernel: workers spread over directories, each
// with a run of one directory's entries, do not queue for it. Any order of taking gives the same
// results, since every entry in the queue may run beside the others. The waits still end: an
// entry is passed over only while a worker holds an earlier entry of its directory (a run is the
// first queued entry of its directory and those queued right after it, so what that worker holds
// there is all earlier). Those come before any entry that waits for the earlier ones, so they do
// not wait themselves and are finished; then their worker takes the next. Workers share a
// directory only where the queue holds enough for both.
namespace {

bool Holds(const std::vector<std::size_t>& working, std::size_t directory) {
  return std::find(working.begin(), working.end(), directory) != working.end();
}

}  // namespace

bool TSchedule::Sharing() const {
  return queue_.size() >= kShareEntries || queuedWrites_ >= kShareBytes;
}

bool TSchedule::MayShare(const TScheduleEntry& entry) const {
  if (!entry.newDirectory) return true;
  auto holders = std::count(working_.begin(), working_.end(), entry.directory);
  return static_cast<std::size_t>(holders) < kCreatorsPerDirectory;
}

std::size_t TSchedule::Pick() const {
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    // One directory's entries are queued together: one look at what the workers hold does for
    // them all, which keeps the lock's hold short with a long queue of one directory.
    if (i > 0 && queue_[i]->directory == queue_[i - 1]->directory) continue;
    if (!Holds(working_, queue_[i]->directory)) return i;
  }
  if (!Sharing()) return queue_.size();
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (MayShare(*queue_[i])) return i;
  }
  return queue_.size();
}

bool TSchedule::CanTake() const { return Pick() < queue_.size(); }

bool TSchedule::WorthWaking(std::size_t waking) const {
  return CanTake() && (queue_.size() >= kWakeEntries * (waking + 1) ||
                       queuedWrites_ >= kWakeBytes * (waking + 1));
}

std::size_t TSchedule::RunsToTake(std::size_t most) const {
  if (!CanTake()) return 0;
  std::size_t runs = 1;
  for (std::size_t i = 1; i < queue_.size() && runs < most; ++i) {
    if (queue_[i]->directory != queue_[i - 1]->directory) ++runs;
  }
  return runs;
}

std::size_t TSchedule::Take(TScheduleEntry** run, std::size_t room) {
  std::size_t pick = Pick();
  if (pick == queue_.size()) pick = 0;
  std::size_t directory = queue_[pick]->directory;
  // Runs short enough that the entries in the works give every worker one and a queue besides;
  // with a queue long enough to share, the workers are what holds the run back, and each takes
  // one entry at a time.
  std::size_t most =
      Sharing() ? 1
                : std::min({room, kRunEntries,
                            std::max<std::size_t>(1, limits_.slots / (2 * limits_.workers))});
  std::size_t end = pick + 1;
  while (end < queue_.size() && end - pick < most && queue_[end]->directory == directory) ++end;
  TakeQueued(pick, end, run);
  return end - pick;
}

TScheduleEntry* TSchedule::TakeFront() {
  if (size_ == 0 || queue_.empty() || queue_.front() != At(0)) return nullptr;
  TScheduleEntry* taken = nullptr;
  TakeQueued(0, 1, &taken);
  return taken;
}

void TSchedule::TakeQueued(std::size_t from, std::size_t end, TScheduleEntry** run) {
  for (std::size_t i = from; i < end; ++i) {
    *run++ = queue_[i];
    queuedWrites_ -= queue_[i]->writes;
    working_.push_back(queue_[i]->directory);
  }
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(from),
               queue_.begin() + static_cast<std::ptrdiff_t>(end));
  ++holders_;
}

TScheduleEntry* TSchedule::Take() {
  TScheduleEntry* taken = nullptr;
  Take(&taken, 1);
  return taken;
}

void TSchedule::Finish(TScheduleEntry& entry, bool runEnds) {
  entry.done = true;
  // What it wrote is in the free space now reported.
  if (entry.placed) {
    spaceBytes_ -= DiskBytes(entry);
    spaceFiles_ -= DiskFiles(entry);
  }
  working_.erase(std::find(working_.begin(), working_.end(), entry.directory));
  if (alone_ == entry.index) alone_ = SIZE_MAX;
  if (runEnds) {
    GiveBackDescriptor();
  } else {
    ++released_;
  }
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

// A worker never waits holding a descriptor, so whoever holds one gives it back. Workers that
// retry together may each fail for the other's descriptors: once all wait with nothing given back,
// the earliest tries alone, and only a try alone fails.
void TSchedule::BeginDescriptorWait(const TScheduleEntry& entry) {
  --holders_;
  ++descriptorWaiters_;
  descriptorWaiting_.push_back(entry.index);
}

TDescriptorWait TSchedule::DescriptorWait(const TScheduleEntry& entry, std::size_t seen) {
  if (released_ != seen) return dwRetry;
  if (!AllWait() ||
      entry.index != *std::min_element(descriptorWaiting_.begin(), descriptorWaiting_.end())) {
    return dwWait;
  }
  if (alone_ == entry.index && aloneSeen_ == seen) return dwFail;
  alone_ = entry.index;
  aloneSeen_ = released_;
  return dwAlone;
}

void TSchedule::LoaderQuiet(bool quiet) {
  if (quiet && !loaderQuiet_) ++released_;
  loaderQuiet_ = quiet;
}

std::size_t TSchedule::EndDescriptorWait(const TScheduleEntry& entry) {
  --descriptorWaiters_;
  ++holders_;
  descriptorWaiting_.erase(
      std::find(descriptorWaiting_.begin(), descriptorWaiting_.end(), entry.index));
  return released_;
}

}  // namespace unres
