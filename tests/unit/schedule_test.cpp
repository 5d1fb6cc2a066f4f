// The schedule driven by hand, as a fake runner would drive it: the test decides which entry a
// worker takes, which finishes first, and when the loading thread reports, and checks every
// decision (what may start, what is taken, when a wait ends) with no thread and no clock.
#include "extract/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inflate/inflate_split.h"

namespace unres {
namespace {

using platform::TFileIdentity;

// An entry's placed path from its '/'-separated spelling; its leading directories that exist have
// the identities `existing`, one each, in order, and the system gives its components `keys`.
TScheduleEntry Entry(std::size_t index, const std::string& spelling,
                     const std::vector<TFileIdentity>& existing = {},
                     const platform::TNameRule& rule = {},
                     const std::vector<std::string>& keys = {}) {
  TScheduleEntry entry;
  entry.Reset(index);
  entry.lineBound = 40;
  platform::TOutputPath path;
  std::size_t start = 0;
  while (start <= spelling.size()) {
    std::size_t end = spelling.find('/', start);
    if (end == std::string::npos) end = spelling.size();
    if (end > start) path.components.push_back(spelling.substr(start, end - start));
    start = end + 1;
  }
  if (!spelling.empty() && spelling.back() != '/') path.file = path.components.back();
  path.directories = existing;
  path.keys = keys;
  SetPlacedPath(entry, path, rule);
  return entry;
}

TScheduleEntry Refused(std::size_t index) {
  TScheduleEntry entry;
  entry.Reset(index);
  entry.lineBound = 40;
  return entry;
}

constexpr platform::TNameRule kBytes{false, false};
constexpr platform::TNameRule kVfat{true, true};
// "音声/" and two file names of other characters with the same ASCII end.
const char* const kCjk1 = "\xE9\x9F\xB3\xE5\xA3\xB0/\xE6\x9C\x9D.ogg";
const char* const kCjk2 = "\xE9\x9F\xB3\xE5\xA3\xB0/\xE5\xA4\x9C.ogg";

constexpr TFileIdentity kRoot{1, 1};
constexpr TFileIdentity kDirA{1, 2};
constexpr TFileIdentity kDirB{1, 3};

// Two paths, one in the works and one asking to start: whether the second may start beside it.
TEST(Schedule, WhichPathsMayMeet) {
  struct TCase {
    const char* what;
    TScheduleEntry first;
    TScheduleEntry second;
    TAdmitReason reason;
  };
  std::vector<TCase> cases = {
      {"two names", Entry(0, "a.txt"), Entry(1, "b.txt"), arNone},
      {"one name twice", Entry(0, "x"), Entry(1, "x"), arPathsMeet},
      {"names that fold to one", Entry(0, "Readme.TXT"), Entry(1, "readme.txt"), arPathsMeet},
      {"a file a later entry needs as a directory", Entry(0, "x"), Entry(1, "x/y"), arPathsMeet},
      {"a directory a later entry names as a file", Entry(0, "p/q"), Entry(1, "p"), arPathsMeet},
      {"one directory, two files", Entry(0, "d/a"), Entry(1, "d/b"), arNone},
      {"two spellings of a missing directory", Entry(0, "Dir/a"), Entry(1, "dir/b"), arPathsMeet},
      {"two spellings of an existing directory", Entry(0, "Dir/a", {kDirA}),
       Entry(1, "dir/a", {kDirA}), arPathsMeet},
      {"two existing directories told apart by identity", Entry(0, "Dir/a", {kDirA}),
       Entry(1, "dir/a", {kDirB}), arNone},
      {"a directory reached two ways: the identity meets, the names do not",
       Entry(0, "one/x", {kDirA}), Entry(1, "two/x", {kDirA}), arPathsMeet},
      {"the same directory, other files", Entry(0, "one/x", {kDirA}), Entry(1, "two/y", {kDirA}),
       arNone},
      {"non-ASCII names that differ before the run", Entry(0, "x\xC3\xA9"), Entry(1, "y\xC3\xA9"),
       arNone},
      {"a short-name look-alike runs alone", Entry(0, "other"), Entry(1, "LONGNA~1.TXT"), arAlone},
      {"nothing starts beside one", Entry(0, "LONGNA~1.TXT"), Entry(1, "other"), arAlone},
      {"a refused name touches nothing", Entry(0, "x"), Refused(1), arNone},
      // Where the file system compares bytes, names meet only when equal; CJK names with the
      // same ASCII ends no longer wait for each other, nor do '~' names without short names.
      {"bytes: two CJK names", Entry(0, kCjk1, {}, kBytes), Entry(1, kCjk2, {}, kBytes), arNone},
      {"folding: two CJK names may be one", Entry(0, kCjk1), Entry(1, kCjk2), arPathsMeet},
      {"bytes: one CJK name twice", Entry(0, kCjk1, {}, kBytes), Entry(1, kCjk1, {}, kBytes),
       arPathsMeet},
      {"bytes: case variants are two names", Entry(0, "Readme.TXT", {}, kBytes),
       Entry(1, "readme.txt", {}, kBytes), arNone},
      {"bytes on one side only: folded", Entry(0, "Readme.TXT", {}, kBytes), Entry(1, "readme.txt"),
       arPathsMeet},
      {"no short names: '~' runs beside others", Entry(0, "other", {}, kBytes),
       Entry(1, "LONGNA~1.TXT", {}, kBytes), arNone},
      {"short names on a folding file system", Entry(0, "other", {}, kVfat),
       Entry(1, "LONGNA~1.TXT", {}, kVfat), arAlone},
      {"beside a refused name", Refused(0), Entry(1, "x"), arNone},
      // Where the system keys names (Windows), names meet exactly when their keys are equal; a
      // key for every component or none, and '~' names still run alone where short names exist.
      {"keys: two CJK names", Entry(0, kCjk1, {}, {}, {"K", "A"}),
       Entry(1, kCjk2, {}, {}, {"K", "B"}), arNone},
      {"keys: two spellings, one key", Entry(0, "Dir/A.txt", {}, {}, {"DIR", "A.TXT"}),
       Entry(1, "dir/a.txt", {}, {}, {"DIR", "A.TXT"}), arPathsMeet},
      {"keys: a directory of one key", Entry(0, "Dir/a", {}, {}, {"DIR", "A"}),
       Entry(1, "dir/b", {}, {}, {"DIR", "B"}), arPathsMeet},
      {"keys on one side only: folded", Entry(0, kCjk1, {}, {}, {"K", "A"}), Entry(1, kCjk2),
       arPathsMeet},
      {"keys for some components only: folded", Entry(0, kCjk1, {}, {}, {"K", "A"}),
       Entry(1, kCjk2, {}, {}, {"B"}), arPathsMeet},
      {"keys: '~' names run alone", Entry(0, "other", {}, {}, {"OTHER"}),
       Entry(1, "LONGNA~1.TXT", {}, {}, {"LONGNA~1.TXT"}), arAlone},
  };
  // Directories reached two ways by bind mounts: the working directory bound onto "sub", and "a"
  // bound onto its own child "a/b".
  TScheduleEntry atRoot = Entry(0, "x.bin");
  TScheduleEntry inSub = Entry(1, "sub/x.bin", {kRoot});
  atRoot.root = inSub.root = kRoot;
  TScheduleEntry inA = Entry(0, "a/x", {kDirA});
  TScheduleEntry inAB = Entry(1, "a/b/x", {kDirA, kDirA});
  TScheduleEntry otherInAB = Entry(1, "a/b/y", {kDirA, kDirA});
  std::vector<TCase> bound = {
      {"the root bound onto a directory below it", atRoot, inSub, arPathsMeet},
      {"a directory bound onto its own child", inA, inAB, arPathsMeet},
      {"a directory bound onto its own child, other names", inA, otherInAB, arNone},
  };
  for (TCase& c : bound) cases.push_back(c);
  for (TCase& c : cases) {
    TSchedule schedule({8, 4, SIZE_MAX});
    EXPECT_EQ(schedule.Admit(c.first, {}), arNone) << c.what << ": nothing in the works";
    schedule.Start(c.first);
    EXPECT_EQ(schedule.Admit(c.second, {}), c.reason) << c.what;
    EXPECT_EQ(PathsMayMeet(c.first, c.second), c.reason == arPathsMeet) << c.what;
    EXPECT_EQ(PathsMayMeet(c.second, c.first), c.reason == arPathsMeet) << c.what;
  }
}

// What PathReason answers by comparing `entry` with each entry in the works, in order.
TAdmitReason ComparedOneByOne(const TSchedule& schedule, const TScheduleEntry& entry) {
  if (!entry.placed || schedule.Idle()) return arNone;
  if (entry.alone) return arAlone;
  for (std::size_t i = 0; i < schedule.InWorks(); ++i) {
    const TScheduleEntry& other = *schedule.InWorksAt(i);
    if (!other.placed) continue;
    if (other.alone) return arAlone;
    if (PathsMayMeet(other, entry)) return arPathsMeet;
  }
  return arNone;
}

// The schedule keeps an index of the works' paths so that an entry is not compared with each of
// them. Whatever the works hold, as they fill and empty in entry order or lose their last entry,
// each path of the pool asking to start gets the answer of the comparisons one by one.
TEST(Schedule, TheIndexOfTheWorksAnswersAsTheComparisons) {
  const TFileIdentity none{};
  std::vector<TScheduleEntry> pool = {
      Entry(0, "d/a"),                       // the same directory twice
      Entry(1, "d/b"),                       //
      Entry(2, "d/a"),                       // one name twice
      Entry(3, "d"),                         // a file that is the others' directory
      Entry(4, "d/a/deeper"),                // a file below another's file
      Entry(5, "D/c"),                       // a directory spelled two ways
      Entry(6, "d/B"),                       // a file spelled two ways
      Entry(7, "dd/a"),                      // a name that starts as another
      Entry(8, "d."),                        // a name that folds to another
      Entry(9, "d/"),                        // a directory of its own
      Entry(10, "one/x", {kDirA}),           // one directory by two names
      Entry(11, "two/x", {kDirA}),           //
      Entry(12, "two/y", {kDirA}),           //
      Entry(13, "Dir/z", {kDirB}),           // names that fold to one, identities apart
      Entry(14, "dir/z", {kDirA}),           //
      Entry(15, "x/sub/f", {kDirA, kDirB}),  // an identity below another
      Entry(16, "y/sub/f", {kDirB}),         //
      Entry(17, "sub/f", {}, kBytes),        // names compared byte for byte
      Entry(18, "SUB/f", {}, kBytes),        //
      Refused(19),
      Entry(20, "x.bin"),                  // the root bound below itself
      Entry(21, "sub/x.bin", {kRoot}),     //
      Entry(22, "a/b/x", {kDirA, kDirA}),  // a directory bound onto its own child
      Entry(23, "a/x", {kDirA}),           //
      Entry(24, "p/x", {none}),            // directories of unknown identity, met as one
      Entry(25, "q/x", {none}),            //
  };
  // One working directory for all but two: while one of those is in the works, the others are
  // compared with it.
  for (TScheduleEntry& entry : pool) {
    entry.root = entry.index == 3 || entry.index == 11 ? none : kRoot;
  }
  // Deep paths, sharing their directories, past what the index holds at first.
  std::string deep;
  for (int level = 0; level < 31; ++level) deep += "level" + std::to_string(level) + "/";
  for (int i = 0; i < 12; ++i) {
    pool.push_back(Entry(pool.size(), deep + "file" + std::to_string(i % 10)));
  }
  // Paths the index does not hold: while one is in the works, the others are compared with it.
  const std::size_t held = pool.size();
  pool.push_back(Entry(pool.size(), kCjk1));
  pool.push_back(Entry(pool.size(), kCjk2));
  pool.push_back(Entry(pool.size(), "K/a", {}, {}, {"K", "A"}));
  pool.push_back(Entry(pool.size(), "k/b", {}, {}, {"K", "B"}));
  pool.push_back(Entry(pool.size(), "LONGNA~1.TXT", {}, kVfat));  // a path that may be any other
  pool.push_back(Entry(pool.size(), deep + "level31/file"));
  pool.push_back(Entry(pool.size(), "p/x", {none}));  // directories of unknown identity
  pool.push_back(Entry(pool.size(), "q/x", {none}));

  auto checkEvery = [&](const TSchedule& schedule, const std::string& when) {
    for (const TScheduleEntry& entry : pool) {
      ASSERT_EQ(schedule.PathReason(entry), ComparedOneByOne(schedule, entry))
          << when << ", entry " << entry.index;
    }
  };
  // Several orders of starting the paths it holds, or all: as they are, turned by a few places,
  // and reversed.
  std::vector<std::vector<std::size_t>> orders;
  for (std::size_t size : {held, pool.size()}) {
    for (std::size_t turn : {0, 1, 3, 10, 25}) {
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < size; ++i) order.push_back((i + turn) % size);
      orders.push_back(order);
      std::reverse(order.begin(), order.end());
      orders.push_back(order);
    }
  }
  for (const std::vector<std::size_t>& order : orders) {
    std::vector<TScheduleEntry> copies = pool;
    TSchedule schedule({pool.size(), 4, SIZE_MAX});
    std::string from = "from entry " + std::to_string(order.front());
    for (std::size_t i : order) {
      checkEvery(schedule, from + ", before entry " + std::to_string(i) + " starts");
      schedule.Start(copies[i]);
    }
    // The last ones leave before the first: a key's latest entry leaves before the others, and
    // its record is used again for another path, as the loop does.
    for (std::size_t dropped = 0; dropped < 5; ++dropped) {
      TScheduleEntry* last = schedule.DropLastQueued();
      ASSERT_NE(last, nullptr);
      *last = Entry(last->index, "D/a/deeper");
      checkEvery(schedule, from + ", " + std::to_string(dropped + 1) + " dropped");
    }
    while (!schedule.Idle()) {
      std::size_t retired = schedule.Front()->index;
      schedule.Retire();
      checkEvery(schedule, from + ", entry " + std::to_string(retired) + " retired");
    }
  }
  // One key of two entries spelled alike loses the latest of them, whose record then holds the
  // spelling of a path that asks to start: the other one is still spelled otherwise.
  TSchedule schedule({4, 4, SIZE_MAX});
  TScheduleEntry first = Entry(0, "d/a");
  TScheduleEntry latest = Entry(1, "d/b");
  schedule.Start(first);
  schedule.Start(latest);
  ASSERT_EQ(schedule.DropLastQueued(), &latest);
  latest = Entry(1, "D/b");
  EXPECT_EQ(schedule.PathReason(Entry(2, "D/c")), arPathsMeet);
  EXPECT_EQ(schedule.PathReason(Entry(2, "d/c")), arNone);
}

// The resources, one at a time: each holds an entry back while the works hold it, and frees it
// when the works give it back. With nothing in the works, every entry may start.
TEST(Schedule, ResourcesHoldEntriesBack) {
  {
    TSchedule schedule({2, 4, SIZE_MAX});
    TScheduleEntry a = Entry(0, "a");
    TScheduleEntry b = Entry(1, "b");
    TScheduleEntry c = Entry(2, "c");
    schedule.Start(a);
    schedule.Start(b);
    EXPECT_EQ(schedule.Admit(c, {}), arSlot);
    schedule.Retire();
    EXPECT_EQ(schedule.Admit(c, {}), arNone);
  }
  {
    TSchedule schedule({8, 4, SIZE_MAX});
    TScheduleEntry a = Entry(0, "a");
    TScheduleEntry b = Entry(1, "b");
    schedule.Start(a);
    EXPECT_EQ(schedule.Admit(b, {79, false}), arReportRoom);
    EXPECT_EQ(schedule.Admit(b, {80, false}), arNone);
    EXPECT_EQ(schedule.ReportBound(), 40u);
  }
  {
    // Lines that go out as they come: as many entries as workers run ahead, no more.
    TSchedule schedule({8, 2, SIZE_MAX});
    TScheduleEntry a = Entry(0, "a");
    TScheduleEntry b = Entry(1, "b");
    TScheduleEntry c = Entry(2, "c");
    schedule.Start(a);
    EXPECT_EQ(schedule.Admit(b, {SIZE_MAX, true}), arNone);
    schedule.Start(b);
    EXPECT_EQ(schedule.Admit(c, {SIZE_MAX, true}), arReportAhead);
    EXPECT_EQ(schedule.Admit(c, {SIZE_MAX, false}), arNone);
  }
  {
    TSchedule schedule({8, 4, 100});
    TScheduleEntry a = Entry(0, "a");
    TScheduleEntry b = Entry(1, "b");
    TScheduleEntry huge = Entry(2, "huge");
    a.bytes = 60;
    b.bytes = 50;
    huge.bytes = 1000;
    EXPECT_EQ(schedule.Admit(huge, {}), arNone) << "the largest entry alone";
    schedule.Start(a);
    EXPECT_EQ(schedule.Admit(b, {}), arMemory);
    b.bytes = 40;
    EXPECT_EQ(schedule.Admit(b, {}), arNone);
    schedule.Retire();
    b.bytes = 100;
    EXPECT_EQ(schedule.Admit(b, {}), arNone) << "a's memory went back";
  }
  {
    // A worker waiting for a descriptor holds every new entry back until one is given back.
    TSchedule schedule({8, 4, SIZE_MAX});
    TScheduleEntry a = Entry(0, "a");
    TScheduleEntry b = Entry(1, "b");
    TScheduleEntry c = Entry(2, "c");
    schedule.Start(a);
    schedule.Start(b);
    schedule.Take();
    schedule.Take();
    std::size_t seen = schedule.Released();
    schedule.BeginDescriptorWait(b);
    EXPECT_EQ(schedule.Admit(c, {}), arDescriptors);
    EXPECT_EQ(schedule.DescriptorWait(b, seen), dwWait);
    schedule.Finish(a);
    EXPECT_EQ(schedule.DescriptorWait(b, seen), dwRetry);
    schedule.EndDescriptorWait(b);
    EXPECT_EQ(schedule.Admit(c, {}), arNone);
  }
}

// Near a full file system entries run one at a time: an entry starts beside others only while
// what those not done may still write, its own bytes and a block (the file system's unit of
// allocation) for each level of each path fit the free space, and their files fit the free inodes.
// What is done is in the free space reported, and no longer counts.
TEST(Schedule, FreeSpaceHoldsEntriesBack) {
  TSchedule schedule({8, 4, SIZE_MAX});
  TScheduleEntry a = Entry(0, "d/a");
  TScheduleEntry b = Entry(1, "e/b");
  a.writes = 10000;  // three blocks, and one for each of its two levels
  b.writes = 1;      // one block, and two
  schedule.Start(a);
  EXPECT_EQ(schedule.Admit(b, {}, {5 * 4096 + 3 * 4096, UINT64_MAX}), arNone);
  EXPECT_EQ(schedule.Admit(b, {}, {5 * 4096 + 3 * 4096 - 1, UINT64_MAX}), arDiskSpace);
  EXPECT_EQ(schedule.Admit(b, {}, {UINT64_MAX, 4}), arNone);
  EXPECT_EQ(schedule.Admit(b, {}, {UINT64_MAX, 3}), arDiskSpace);
  TScheduleEntry refused = Refused(2);
  EXPECT_EQ(schedule.Admit(refused, {}, {0, 0}), arNone) << "a refused name writes nothing";
  schedule.Take();
  schedule.Finish(a);
  EXPECT_EQ(schedule.Admit(b, {}, {3 * 4096, 2}), arNone) << "what a wrote is no longer to come";
  EXPECT_EQ(schedule.Admit(b, {}, {3 * 4096 - 1, 2}), arDiskSpace);
  schedule.Retire();
  EXPECT_EQ(schedule.Admit(b, {}, {0, 0}), arNone) << "alone, it meets what one thread meets";
  // Where the file system allocates in clusters of 64 KiB, a file of one byte takes one.
  TSchedule clustered({8, 4, SIZE_MAX});
  TScheduleEntry c = Entry(0, "f/c");
  TScheduleEntry d = Entry(1, "g/d");
  c.unit = d.unit = 65536;
  c.writes = 70000;  // two clusters, and two
  d.writes = 1;      // one, and two
  clustered.Start(c);
  EXPECT_EQ(clustered.Admit(d, {}, {7 * 65536, UINT64_MAX}), arNone);
  EXPECT_EQ(clustered.Admit(d, {}, {7 * 65536 - 1, UINT64_MAX}), arDiskSpace);
}

// Workers out of descriptors wait for a return made after their attempt began. Once every worker
// waits and the loading thread is quiet, the earliest entry tries alone, and only a try alone that
// meets no return fails: no wait is left without an end, and entries fail in the one thread's
// order.
TEST(Schedule, DescriptorWaitsEnd) {
  TSchedule schedule({8, 4, SIZE_MAX});
  TScheduleEntry a = Entry(0, "a");
  TScheduleEntry b = Entry(1, "b");
  schedule.Start(a);
  schedule.Start(b);
  schedule.Take();
  schedule.Take();
  schedule.LoaderQuiet(true);
  std::size_t seenA = schedule.Released();
  std::size_t seenB = seenA;
  schedule.BeginDescriptorWait(b);
  EXPECT_EQ(schedule.DescriptorWait(b, seenB), dwWait) << "a holds its descriptors";
  schedule.BeginDescriptorWait(a);
  EXPECT_EQ(schedule.DescriptorWait(b, seenB), dwWait) << "a is earlier";
  EXPECT_EQ(schedule.DescriptorWait(a, seenA), dwAlone);
  seenA = schedule.EndDescriptorWait(a);
  EXPECT_EQ(schedule.DescriptorWait(b, seenB), dwWait) << "a tries alone";
  schedule.BeginDescriptorWait(a);
  EXPECT_EQ(schedule.DescriptorWait(a, seenA), dwFail) << "alone, it failed";
  schedule.EndDescriptorWait(a);
  schedule.Finish(a);
  EXPECT_EQ(schedule.DescriptorWait(b, seenB), dwRetry) << "a's end gave its descriptors back";
  seenB = schedule.EndDescriptorWait(b);
  // A return after the attempt began, not after the wait did: it may be what the attempt lacked.
  std::size_t beforeAttempt = seenB;
  schedule.GiveBackDescriptor();
  schedule.TakeDescriptorAgain();
  schedule.BeginDescriptorWait(b);
  EXPECT_EQ(schedule.DescriptorWait(b, beforeAttempt), dwRetry);
  // The loading thread holds descriptors of its own while it places an entry: no entry tries
  // alone until it is quiet again, which is itself a return.
  schedule.LoaderQuiet(false);
  std::size_t seen = schedule.Released();
  EXPECT_EQ(schedule.DescriptorWait(b, seen), dwWait);
  schedule.LoaderQuiet(true);
  EXPECT_EQ(schedule.DescriptorWait(b, seen), dwRetry);
  EXPECT_EQ(schedule.DescriptorWait(b, schedule.Released()), dwAlone);
  schedule.EndDescriptorWait(b);
}

// Takes runs while a worker may: the entries of each, by index.
std::vector<std::vector<std::size_t>> TakeRuns(TSchedule& schedule,
                                               std::size_t room = kRunEntries) {
  std::vector<std::vector<std::size_t>> runs;
  while (schedule.CanTake()) {
    std::vector<TScheduleEntry*> run(room);
    std::size_t count = schedule.Take(run.data(), room);
    runs.emplace_back();
    for (std::size_t i = 0; i < count; ++i) runs.back().push_back(run[i]->index);
  }
  return runs;
}

using TRuns = std::vector<std::vector<std::size_t>>;

// What a worker takes: the first queued entry of a directory no worker holds, with the entries
// queued right after it in that directory, up to a count; workers share a directory, an entry at
// a time, only for a queue long or large enough.
TEST(Schedule, WorkersTakeRunsOfOneDirectory) {
  struct TCase {
    const char* what;
    std::vector<std::pair<const char*, std::uint64_t>> entries;  // spelling, writes
    std::size_t room;
    TRuns runs;  // taken before any finishes
  };
  // A queue long enough to share: one entry a take, until it is short again; then the last one
  // left, in a held directory, waits.
  std::vector<std::pair<const char*, std::uint64_t>> many(2 * kShareEntries, {"d/f", 1});
  TRuns manyRuns;
  for (std::size_t i = 0; i <= kShareEntries; ++i) manyRuns.push_back({i});
  const std::vector<TCase> cases = {
      {"one run a directory",
       {{"d1/a", 1}, {"d1/b", 1}, {"d2/a", 1}, {"d1/c", 1}, {"d2/b", 1}},
       kRunEntries,
       {{0, 1}, {2}}},
      {"a run ends at the room given",
       {{"d/a", 1}, {"d/b", 1}, {"d/c", 1}, {"e/a", 1}},
       2,
       {{0, 1}, {3}}},
      {"a large queue is shared out, an entry a take; then d/b waits for d",
       {{"d/a", 1}, {"d/big", kShareBytes}, {"d/b", 1}},
       kRunEntries,
       {{0}, {1}}},
      {"a long queue is shared out", many, kRunEntries, manyRuns},
      {"refused names have no directory: one run", {{"", 1}, {"", 1}}, kRunEntries, {{0, 1}}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.what);
    TSchedule schedule({128, 2, SIZE_MAX});
    std::vector<TScheduleEntry> entries;
    entries.reserve(test.entries.size());
    for (const auto& [spelling, writes] : test.entries) {
      entries.push_back(*spelling == '\0' ? Refused(entries.size())
                                          : Entry(entries.size(), spelling));
      entries.back().writes = writes;
    }
    for (TScheduleEntry& entry : entries) schedule.Start(entry);
    EXPECT_EQ(TakeRuns(schedule, test.room), test.runs);
  }

  // Runs leave entries in the works for every worker: half the slots a worker, at most.
  {
    TSchedule few({16, 4, SIZE_MAX});
    std::vector<TScheduleEntry> five;
    for (std::size_t i = 0; i < 5; ++i) five.push_back(Entry(i, "d/f"));
    for (TScheduleEntry& entry : five) few.Start(entry);
    std::vector<TScheduleEntry*> run(kRunEntries);
    EXPECT_EQ(few.Take(run.data(), run.size()), 2u);
  }

  // A long queue in a directory the run makes is shared by a few workers only: each creation there
  // takes the directory's lock; the others take what another directory has queued.
  {
    TSchedule shared({128, 8, SIZE_MAX});
    std::vector<TScheduleEntry> made;
    for (std::size_t i = 0; i < 2 * kShareEntries; ++i) made.push_back(Entry(i, "new/f"));
    made.push_back(Entry(made.size(), "other/f"));
    for (TScheduleEntry& entry : made) {
      entry.newDirectory = true;
      shared.Start(entry);
    }
    // The unheld directory first, then "new" up to the cap.
    TRuns capped = {{0}, {made.size() - 1}};
    for (std::size_t i = 1; i < kCreatorsPerDirectory; ++i) capped.push_back({i});
    EXPECT_EQ(TakeRuns(shared), capped);
    shared.Finish(made[1]);
    EXPECT_EQ(TakeRuns(shared), (TRuns{{kCreatorsPerDirectory}})) << "one has finished";
  }

  // Held directories come free as their runs end, entry by entry.
  TSchedule schedule({16, 4, SIZE_MAX});
  std::vector<TScheduleEntry> entries = {Entry(0, "d1/a"), Entry(1, "d1/b"), Entry(2, "d2/a"),
                                         Entry(3, "d1/c"), Entry(4, "d2/b")};
  for (TScheduleEntry& entry : entries) schedule.Start(entry);
  EXPECT_EQ(TakeRuns(schedule), (TRuns{{0, 1}, {2}})) << "d1 and d2 are held";
  schedule.Finish(entries[2]);
  EXPECT_EQ(TakeRuns(schedule), (TRuns{{4}})) << "d2 is free again";
  schedule.Finish(entries[0], false);
  EXPECT_FALSE(schedule.CanTake()) << "d1 is held until its run ends";
  schedule.Finish(entries[1]);
  EXPECT_EQ(TakeRuns(schedule), (TRuns{{3}}));
}

// A sleeping worker is woken for a run of entries, one more for each further run queued; before
// the loading thread waits, one for each directory's stretch of the queue.
TEST(Schedule, WakesAreForRunsOfEntries) {
  TSchedule schedule({128, 8, SIZE_MAX});
  std::vector<TScheduleEntry> entries;
  for (std::size_t i = 0; i < 2 * kWakeEntries; ++i) entries.push_back(Entry(i, "d/f"));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(schedule.WorthWaking(0), i >= kWakeEntries) << i << " queued";
    EXPECT_FALSE(schedule.WorthWaking(1)) << i << " queued";
    schedule.Start(entries[i]);
  }
  EXPECT_TRUE(schedule.WorthWaking(1));
  EXPECT_EQ(schedule.RunsToTake(8), 1u) << "one directory";
  TSchedule spread({128, 8, SIZE_MAX});
  std::vector<TScheduleEntry> three = {Entry(0, "d1/a"), Entry(1, "d1/b"), Entry(2, "d2/a"),
                                       Entry(3, "d3/a")};
  EXPECT_EQ(spread.RunsToTake(8), 0u) << "nothing queued";
  for (TScheduleEntry& entry : three) spread.Start(entry);
  EXPECT_EQ(spread.RunsToTake(8), 3u);
  EXPECT_EQ(spread.RunsToTake(2), 2u) << "no more than the sleepers";
  spread.Take();
  EXPECT_EQ(spread.RunsToTake(8), 3u) << "d1/b waits for its directory; the others do not";
  spread.Take();
  EXPECT_EQ(spread.RunsToTake(8), 2u);
  TSchedule large({128, 8, SIZE_MAX});
  TScheduleEntry big = Entry(0, "big");
  big.writes = kWakeBytes;
  large.Start(big);
  EXPECT_TRUE(large.WorthWaking(0)) << "one large entry";
  large.Take();
  EXPECT_FALSE(large.WorthWaking(0)) << "nothing queued";
}

// The loading thread takes the front entry only while no worker has it, and holds it as a worker
// would: its directory is passed over by Take, and a descriptor wait counts it.
// Which loaded zlib entry is decoded split over workers, in how many chunks and with how much
// scratch: a stream that decoding bounds, large enough, with two workers free, no other split entry
// in the works, and scratch within the budget beside the works and its own buffers.
TEST(Schedule, LargeStreamsSplitWhenWorkersAndMemoryAllow) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::size_t kSize = std::size_t{100} << 20;
  const std::size_t wanted = decoders::TSplitInflater::ScratchSize(kSize, 8);
  const TSplitRule rule{4 * kMiB, kMiB, 8};
  const TSplitFacts facts{kSize, 30 * kMiB, false, std::size_t{130} << 20};
  struct TCase {
    const char* what;
    TSplitFacts facts;
    std::size_t workers = 8;
    std::size_t memory = SIZE_MAX;
    std::size_t busy = 0;       // entries in the works that workers hold
    std::size_t busyBytes = 0;  // memory each of them holds
    bool otherSplit = false;    // one of them is split
    TSplitRule rule;
    unsigned chunks = 0;
    std::size_t scratch = 0;
  };
  auto with = [&](auto change) {
    TSplitFacts changed = facts;
    change(changed);
    return changed;
  };
  const TCase cases[] = {
      {"all the scratch it wants", facts, 8, SIZE_MAX, 0, 0, false, rule, 8, wanted},
      {"just room for its scratch", facts, 8, facts.bytes + wanted, 0, 0, false, rule, 8, wanted},
      {"a byte less: a chunk fewer", facts, 8, facts.bytes + wanted - 1, 0, 0, false, rule, 7,
       decoders::TSplitInflater::ScratchSize(kSize, 7)},
      {"entries in the works take from the budget", facts, 8, facts.bytes + wanted + 40, 2, 20,
       false, rule, 8, wanted},
      {"a byte more in the works: a chunk fewer", facts, 8, facts.bytes + wanted + 40, 2, 21, false,
       rule, 7, decoders::TSplitInflater::ScratchSize(kSize, 7)},
      {"a larger stream follows it closely", with([](TSplitFacts& f) { f.largerAhead = true; }), 8,
       SIZE_MAX, 0, 0, false, rule, 0, 0},
      {"its first block is stored", with([](TSplitFacts& f) { f.storedFirst = true; }), 8, SIZE_MAX,
       0, 0, false, rule, 0, 0},
      {"its stream is near its size", with([](TSplitFacts& f) { f.packed = kSize / 8 * 7; }), 8,
       SIZE_MAX, 0, 0, false, rule, 0, 0},
      {"too small", with([](TSplitFacts& f) { f.size = 4 * kMiB - 1; }), 8, SIZE_MAX, 0, 0, false,
       rule, 0, 0},
      {"one worker", facts, 1, SIZE_MAX, 0, 0, false, rule, 0, 0},
      {"two workers: two chunks", facts, 2, SIZE_MAX, 0, 0, false, rule, 2,
       decoders::TSplitInflater::ScratchSize(kSize, 2)},
      {"one worker free", facts, 8, SIZE_MAX, 7, 0, false, rule, 0, 0},
      {"two workers free: the others join as they come free", facts, 8, SIZE_MAX, 6, 0, false, rule,
       8, wanted},
      {"another entry in the works is split", facts, 8, SIZE_MAX, 1, 0, true, rule, 0, 0},
      {"a chunk of compressed bytes each at least",
       with([](TSplitFacts& f) { f.packed = 3 * kMiB + 1; }), 8, SIZE_MAX, 0, 0, false, rule, 3,
       decoders::TSplitInflater::ScratchSize(kSize, 3)},
      {"a rule that never splits", facts, 8, SIZE_MAX, 0, 0, false, TSplitRule{}, 0, 0},
  };
  for (const TCase& c : cases) {
    TSchedule schedule({16, c.workers, c.memory}, c.rule);
    std::vector<TScheduleEntry> works(c.busy);
    for (std::size_t i = 0; i < c.busy; ++i) {
      works[i] = Entry(i, std::string(1, static_cast<char>('a' + i)));
      works[i].bytes = c.busyBytes;
      works[i].splitChunks = c.otherSplit && i == 0 ? 8 : 0;
      schedule.Start(works[i]);
      ASSERT_NE(schedule.Take(), nullptr) << c.what;
    }
    const TSplitPlan plan = schedule.PlanSplit(c.facts);
    EXPECT_EQ(plan.chunks, c.chunks) << c.what;
    EXPECT_EQ(plan.scratch, c.scratch) << c.what;
    if (c.chunks != 0) {
      // Chunks of equal input; the last takes the rest, and none is left out.
      EXPECT_EQ(plan.chunkInput, (c.facts.packed + c.chunks - 1) / c.chunks) << c.what;
      EXPECT_GE(plan.chunkInput, rule.chunkLeast) << c.what;
    }
  }
  {
    // Once the split entry is out of the works, the next one may be split.
    TSchedule schedule({16, 8, SIZE_MAX}, rule);
    TScheduleEntry split = Entry(0, "split");
    split.splitChunks = 8;
    schedule.Start(split);
    EXPECT_EQ(schedule.PlanSplit(facts).chunks, 0u);
    EXPECT_TRUE(schedule.Splitting());
    schedule.Finish(*schedule.Take());
    schedule.Retire();
    EXPECT_FALSE(schedule.Splitting());
    EXPECT_EQ(schedule.PlanSplit(facts).chunks, 8u);
  }
  {
    // Once its decode ends, a split entry still in the works gives its scratch back to the
    // budget, and the next one may be split.
    const std::size_t memory = facts.bytes + wanted + facts.bytes + wanted;
    TSchedule schedule({16, 8, memory}, rule);
    TScheduleEntry split = Entry(0, "split");
    split.splitChunks = 8;
    split.bytes = facts.bytes + wanted;
    schedule.Start(split);
    ASSERT_EQ(schedule.Take(), &split);
    TScheduleEntry next = Entry(1, "next");
    next.bytes = facts.bytes + wanted + 1;
    EXPECT_EQ(schedule.Admit(next, {}), arMemory);
    EXPECT_EQ(schedule.PlanSplit(facts).chunks, 0u);
    schedule.EndSplit(split, wanted);
    EXPECT_FALSE(schedule.Splitting());
    EXPECT_EQ(split.bytes, facts.bytes);
    EXPECT_EQ(schedule.Admit(next, {}), arNone);
    EXPECT_EQ(schedule.PlanSplit(facts).chunks, 8u);
  }
  {
    // A helper is busy: with two of three workers helping, the third takes entries alone.
    TSchedule schedule({16, 3, SIZE_MAX}, rule);
    schedule.BeginHelp();
    EXPECT_EQ(schedule.Busy(), 1u);
    EXPECT_EQ(schedule.PlanSplit(facts).chunks, 3u);
    schedule.BeginHelp();
    EXPECT_EQ(schedule.PlanSplit(facts).chunks, 0u);
    schedule.EndHelp();
    schedule.EndHelp();
    EXPECT_EQ(schedule.Busy(), 0u);
  }
}

// Where one wave's scratch does not fit, the fewest waves (of as many chunks as there are
// workers, up to the rule's count) whose scratch fits, else smaller waves; the input bounds the
// chunks.
TEST(Schedule, LargeStreamsSplitInWavesWhereOneDoesNotFit) {
  using decoders::TSplitInflater;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::size_t kSize = std::size_t{100} << 20;
  const TSplitRule rule{4 * kMiB, kMiB, 8, 4};
  const TSplitFacts facts{kSize, 40 * kMiB, false, std::size_t{140} << 20};
  auto waves = [&](unsigned chunks) {
    return facts.bytes + TSplitInflater::ScratchSize(kSize, chunks, 8);
  };
  struct TCase {
    const char* what;
    TSplitFacts facts;
    std::size_t memory;
    TSplitRule rule;
    unsigned chunks;  // 0: not split
    unsigned wave;
  };
  const TCase cases[] = {
      {"room for one wave", facts, waves(8), rule, 8, 8},
      {"a byte short of one wave: two", facts, waves(8) - 1, rule, 16, 8},
      {"just room for two", facts, waves(16), rule, 16, 8},
      {"a byte short of two: three", facts, waves(16) - 1, rule, 24, 8},
      {"just room for four", facts, waves(32), rule, 32, 8},
      {"a byte short of four waves of 8: four of 7", facts, waves(32) - 1, rule, 28, 7},
      {"a rule of one wave: a smaller wave", facts, waves(8) - 1, TSplitRule{4 * kMiB, kMiB, 8}, 7,
       7},
      {"the input bounds the chunks of the last wave",
       TSplitFacts{kSize, 20 * kMiB, false, facts.bytes},
       facts.bytes + TSplitInflater::ScratchSize(kSize, 20, 8), rule, 20, 8},
      {"no more chunks for waves of 8: waves of 7",
       TSplitFacts{kSize, 20 * kMiB, false, facts.bytes},
       facts.bytes + TSplitInflater::ScratchSize(kSize, 20, 8) - 1, rule, 20, 7},
      {"waves of 2 at the least", facts, facts.bytes + TSplitInflater::ScratchSize(kSize, 8, 2),
       rule, 8, 2},
      {"none fits", facts, facts.bytes + TSplitInflater::ScratchSize(kSize, 8, 2) - 1, rule, 0, 0},
  };
  for (const TCase& c : cases) {
    TSchedule schedule({16, 8, c.memory}, c.rule);
    const TSplitPlan plan = schedule.PlanSplit(c.facts);
    EXPECT_EQ(plan.chunks, c.chunks) << c.what;
    EXPECT_EQ(plan.wave, c.wave) << c.what;
    if (c.chunks != 0) {
      EXPECT_EQ(plan.scratch, TSplitInflater::ScratchSize(kSize, c.chunks, c.wave)) << c.what;
      EXPECT_EQ(plan.chunkInput, (c.facts.packed + c.chunks - 1) / c.chunks) << c.what;
      EXPECT_LE(c.facts.bytes + plan.scratch, c.memory) << c.what;
    }
  }
  {
    // The large workload's 110 MB entry, read while its 38 MB one is in the works, on 8 workers
    // within 256 MiB: three waves; with the works empty, two.
    const TSplitFacts large{109967296, 32763443, false, 109967296 + 32763443};
    TSchedule schedule({16, 8, std::size_t{256} << 20}, TSplitRule{4 * kMiB, kMiB, 8, 4});
    EXPECT_EQ(schedule.PlanSplit(large).chunks, 16U);
    TScheduleEntry before = Entry(0, "before");
    before.bytes = 38092328 + 14771869;
    schedule.Start(before);
    ASSERT_NE(schedule.Take(), nullptr);
    const TSplitPlan plan = schedule.PlanSplit(large);
    EXPECT_EQ(plan.chunks, 24U);
    EXPECT_EQ(plan.wave, 8U);
  }
}

TEST(Schedule, TheFrontIsTakenOnlyWhileQueued) {
  TSchedule schedule({8, 4, SIZE_MAX});
  EXPECT_EQ(schedule.TakeFront(), nullptr) << "nothing in the works";
  std::vector<TScheduleEntry> entries = {Entry(0, "d1/a"), Entry(1, "d1/b"), Entry(2, "d2/a")};
  TScheduleEntry decided = Entry(3, "d3/a");
  decided.done = true;
  for (TScheduleEntry& entry : entries) schedule.Start(entry);
  EXPECT_EQ(schedule.TakeFront(), &entries[0]);
  EXPECT_EQ(schedule.TakeFront(), nullptr) << "the front is held";
  EXPECT_EQ(schedule.Take(), &entries[2]) << "d1 is held";
  schedule.LoaderQuiet(true);
  schedule.BeginDescriptorWait(entries[2]);
  EXPECT_EQ(schedule.DescriptorWait(entries[2], schedule.Released()), dwWait)
      << "the front's holder holds a descriptor";
  schedule.EndDescriptorWait(entries[2]);
  schedule.Finish(entries[0]);
  schedule.Retire();
  EXPECT_EQ(schedule.TakeFront(), &entries[1]);
  schedule.Finish(entries[1]);
  schedule.Retire();
  EXPECT_EQ(schedule.TakeFront(), nullptr) << "a worker has the front";
  schedule.Finish(entries[2]);
  schedule.Retire();
  schedule.Start(decided);
  EXPECT_EQ(schedule.TakeFront(), nullptr) << "decided by the loading thread, never queued";
  schedule.Retire();
  EXPECT_TRUE(schedule.Idle());
}

// An interruption: the queued entries after the last one a worker took leave the works, latest
// first; the queued ones before it stay, as do an entry decided by the loading thread and one
// whose name line is out. What they would take goes back.
TEST(Schedule, AnInterruptionDropsWhatIsQueuedAfterTheLastTaken) {
  TSchedule schedule({8, 4, SIZE_MAX});
  std::vector<TScheduleEntry> entries = {Entry(0, "d1/a"), Entry(1, "d1/b"), Entry(2, "d2/a"),
                                         Entry(3, "d1/c"), Entry(4, "d1/d")};
  for (TScheduleEntry& entry : entries) schedule.Start(entry);
  std::uint64_t bytesOfTwo = DiskBytes(entries[0]) + DiskBytes(entries[1]) + DiskBytes(entries[2]);
  EXPECT_EQ(schedule.Take()->index, 0u);
  EXPECT_EQ(schedule.Take()->index, 2u) << "d1 is held: entry 1 stays queued before it";
  EXPECT_EQ(schedule.DropLastQueued(), &entries[4]);
  EXPECT_EQ(schedule.DropLastQueued(), &entries[3]);
  EXPECT_EQ(schedule.DropLastQueued(), nullptr) << "entry 2 is with a worker";
  EXPECT_EQ(schedule.InWorks(), 3u);
  EXPECT_EQ(schedule.ReportBound(), 3 * entries[0].lineBound);
  EXPECT_EQ(schedule.BytesToCome(), bytesOfTwo);
  EXPECT_FALSE(schedule.CanTake()) << "d1 is held";
  schedule.Finish(entries[0]);
  ASSERT_TRUE(schedule.CanTake());
  EXPECT_EQ(schedule.Take()->index, 1u) << "queued before the last taken: it still finishes";
  for (std::size_t i : {2u, 1u}) schedule.Finish(entries[i]);
  while (schedule.Front() != nullptr) schedule.Retire();
  EXPECT_TRUE(schedule.Idle());
  EXPECT_EQ(schedule.BytesToCome(), 0u);

  // The last in the works decided by the loading thread (done at its start), queued with its
  // name line out, or queued with its directories made: it has started as far as the report or
  // the tree shows, and nothing before it is dropped.
  enum TStarted { sDecided, sNameOut, sOnDisk };
  for (TStarted started : {sDecided, sNameOut, sOnDisk}) {
    TSchedule other({8, 4, SIZE_MAX});
    std::vector<TScheduleEntry> two = {Entry(0, "a"), Entry(1, "b")};
    two[1].done = started == sDecided;
    two[1].nameReported = started == sNameOut;
    two[1].begunOnDisk = started == sOnDisk;
    for (TScheduleEntry& entry : two) other.Start(entry);
    EXPECT_EQ(other.DropLastQueued(), nullptr) << "started as " << started;
    EXPECT_EQ(other.InWorks(), 2u);
  }
  TSchedule empty({8, 4, SIZE_MAX});
  EXPECT_EQ(empty.DropLastQueued(), nullptr);
}

// A runner that plays the loop's part by hand: it starts entries in order where the schedule
// admits them (else reports the front entry once it is done), and lets the test choose which
// taken entry finishes next.
class TFakeRunner {
 public:
  TFakeRunner(std::vector<TScheduleEntry>& entries, std::size_t slots)
      : entries_(entries), schedule_({slots, 1, SIZE_MAX}) {}

  // Starts every entry that may start now, in order; false when the next one must wait.
  void StartWhatMay() {
    while (next_ < entries_.size()) {
      TAdmitReason reason = schedule_.Admit(entries_[next_], {});
      if (reason != arNone) {
        waits_.push_back(next_);
        return;
      }
      schedule_.Start(entries_[next_++]);
    }
  }
  // Takes runs while workers may; their entries finish in any order the test picks.
  void TakeAll() {
    while (schedule_.CanTake()) {
      std::vector<TScheduleEntry*> run(kRunEntries);
      std::size_t count = schedule_.Take(run.data(), run.size());
      for (std::size_t i = 0; i < count; ++i) taken_.push_back({run[i], runs_});
      ++runs_;
    }
  }
  // Finishes the taken entry `index`; then reports what is done at the front.
  void Finish(std::size_t index) {
    for (auto i = taken_.begin(); i != taken_.end(); ++i) {
      if (i->first->index != index) continue;
      finished_.push_back(index);
      std::size_t run = i->second;
      TScheduleEntry* entry = i->first;
      taken_.erase(i);
      bool runEnds = std::none_of(taken_.begin(), taken_.end(),
                                  [&](const auto& other) { return other.second == run; });
      schedule_.Finish(*entry, runEnds);
      while (schedule_.Front() != nullptr && schedule_.Front()->done) schedule_.Retire();
      return;
    }
    ADD_FAILURE() << "entry " << index << " is not with a worker";
  }
  bool Taken(std::size_t index) const {
    for (const auto& [entry, run] : taken_) {
      if (entry->index == index) return true;
    }
    return false;
  }
  TSchedule& Schedule() { return schedule_; }
  std::size_t Next() const { return next_; }
  const std::vector<std::size_t>& Finished() const { return finished_; }

 private:
  std::vector<TScheduleEntry>& entries_;
  TSchedule schedule_;
  std::size_t next_ = 0;
  std::vector<std::pair<TScheduleEntry*, std::size_t>> taken_;  // and the run it is in
  std::size_t runs_ = 0;
  std::vector<std::size_t> finished_;
  std::vector<std::size_t> waits_;
};

// The test picks the order of finishing: the first entry last. Entries of other paths overtake
// it; the one whose path meets it does not start until it is reported, and then does.
TEST(Schedule, OvertakesWhereAllowedAndNeverWhereNot) {
  std::vector<TScheduleEntry> entries = {Entry(0, "first/a"), Entry(1, "e1"), Entry(2, "e2"),
                                         Entry(3, "First/A"), Entry(4, "e4")};
  TFakeRunner runner(entries, 8);
  runner.StartWhatMay();
  EXPECT_EQ(runner.Next(), 3u) << "entry 3 may be entry 0's file";
  runner.TakeAll();
  runner.Finish(2);
  runner.Finish(1);
  EXPECT_EQ(runner.Schedule().Admit(entries[3], {}), arPathsMeet);
  runner.Finish(0);
  runner.StartWhatMay();
  EXPECT_EQ(runner.Next(), 5u) << "its wait ended with entry 0's report";
  runner.TakeAll();
  runner.Finish(4);
  runner.Finish(3);
  EXPECT_EQ(runner.Finished(), (std::vector<std::size_t>{2, 1, 0, 4, 3}));
  EXPECT_TRUE(runner.Schedule().Idle());
}

// A file with other links waits at its creation for every earlier entry, whatever order they
// finish in, and only for earlier ones.
TEST(Schedule, ALinkedFileWaitsForEveryEarlierEntry) {
  std::vector<TScheduleEntry> entries = {Entry(0, "a"), Entry(1, "b"), Entry(2, "linked"),
                                         Entry(3, "c")};
  for (const std::vector<std::size_t>& order :
       {std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{1, 0}}) {
    for (TScheduleEntry& entry : entries) entry.done = false;
    TFakeRunner runner(entries, 8);
    runner.StartWhatMay();
    runner.TakeAll();
    ASSERT_TRUE(runner.Taken(2));
    EXPECT_FALSE(runner.Schedule().EarlierDone(entries[2]));
    runner.Finish(3);
    EXPECT_FALSE(runner.Schedule().EarlierDone(entries[2])) << "a later entry is no help";
    runner.Finish(order[0]);
    EXPECT_FALSE(runner.Schedule().EarlierDone(entries[2]));
    runner.Finish(order[1]);
    EXPECT_TRUE(runner.Schedule().EarlierDone(entries[2])) << "the wait ends";
    runner.Finish(2);
    EXPECT_TRUE(runner.Schedule().Idle());
  }
}

// Every order of finishing, over an archive whose paths meet in several ways: whatever the
// workers do, entries start in order, none starts beside one its path may meet, and the run ends
// with every entry finished (no wait is left without an end).
TEST(Schedule, EveryOrderOfFinishingEnds) {
  const char* spellings[] = {"x",   "d/a", "X",   "d/b", "LONG~1", "d", "e/a",
                             "e/A", "f",   "g/h", "G/h", "x/y",    "z"};
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    std::vector<TScheduleEntry> entries;
    for (std::size_t i = 0; i < std::size(spellings); ++i)
      entries.push_back(Entry(i, spellings[i]));
    TFakeRunner runner(entries, 2 + seed % 5);
    std::uint32_t state = seed;
    std::size_t steps = 0;
    while (runner.Finished().size() < entries.size() && steps++ < 1000) {
      runner.StartWhatMay();
      runner.TakeAll();
      // No two entries in the works may meet, nor run beside one that runs alone.
      TSchedule& schedule = runner.Schedule();
      // The works run from the front entry (retired ones are reported) to the last started.
      std::vector<std::size_t> works;
      std::size_t front = schedule.Front() != nullptr ? schedule.Front()->index : runner.Next();
      for (std::size_t i = front; i < runner.Next(); ++i) works.push_back(i);
      for (std::size_t i = 0; i < works.size(); ++i) {
        for (std::size_t j = i + 1; j < works.size(); ++j) {
          const TScheduleEntry& a = entries[works[i]];
          const TScheduleEntry& b = entries[works[j]];
          EXPECT_FALSE(PathsMayMeet(a, b) || a.alone || b.alone)
              << "seed " << seed << ": entries " << a.index << " and " << b.index;
        }
      }
      // The fake runner picks a taken entry to finish.
      std::vector<std::size_t> taken;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (runner.Taken(i)) taken.push_back(i);
      }
      ASSERT_FALSE(taken.empty()) << "seed " << seed << ": nothing runs, nothing may start";
      state = state * 1103515245u + 12345u;
      runner.Finish(taken[(state >> 16) % taken.size()]);
    }
    EXPECT_EQ(runner.Finished().size(), entries.size()) << "seed " << seed;
    EXPECT_TRUE(runner.Schedule().Idle()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace unres
