// Extraction over threads against the sequential loop: the same archives, in the same scene, run
// with one thread and with several, must leave identical report bytes, exit statuses, file trees,
// contents, link counts and times. And the rule that decides which entries may name the same
// file, on file systems that fold case and normalize names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "extract/entry_name.h"
#include "extract/extract.h"
#include "extract/extract_parallel.h"
#include "extract/schedule.h"
#include "extract/work_plan.h"
#include "inflate/inflate_split.h"
#include "platform/platform.h"
#include "support/differential.h"
#include "support/res_builder.h"
#include "support/test_util.h"
#include "support/zlib_streams.h"

#if !UNRES_TEST_WINDOWS
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#endif

namespace unres {
namespace {

namespace fs = std::filesystem;
using test::Stored;
using test::TDifferentialScene;
using test::TTestArchive;
using test::TTestEntry;
using test::Zlib;

constexpr bool kWindows = UNRES_TEST_WINDOWS != 0;

TEST(ParallelNames, FoldedNamesThatMayBeOne) {
  struct TCase {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Readme.TXT", "readme.txt", true},
      {"name. . ", "NAME", true},  // Windows drops trailing dots and spaces
      {"a.txt", "b.txt", false},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", true},  // casefold: U+00DF folds to "ss"
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin", true},                                   // U+212A KELVIN SIGN folds to "k"
      {"\xC3\xA9t\xC3\xA9", "e\xCC\x81t\xC3\xA9", true},  // precomposed and decomposed
      {"\xEF\xAC\x81le", "FILE", true},                   // U+FB01, the "fi" ligature
      {"\xE5\x86\x99"
       "1.jpg",
       "\xE5\x86\x99"
       "2.jpg",
       false},
      {"x\xC3\xA9", "y\xC3\xA9", false},
      {"\xC3\xA9"
       "1",
       "\xC3\xA9"
       "2",
       false},
      {"\xC3\xA9x", "\xC3\xA9y", true},  // the byte after may end a double-byte character
      {"\x83\x41", "\x83\x61", true},  // double-byte code page: a lead byte and an ASCII trail byte
      {"\x84\x40", "\x84\x70", true},  // Shift_JIS Cyrillic capital and small A
      {"abc", "ab", false},
      {"a\xC3\xA9"
       "c",
       "ac", true},  // the run may fold to nothing that matters
  };
  for (const TCase& c : cases) {
    std::string a = FoldComponent(c.a);
    std::string b = FoldComponent(c.b);
    EXPECT_EQ(MayBeSameName(a, b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(MayBeSameName(b, a), c.same) << c.b << " / " << c.a;
  }
}

TEST(ParallelPlan, ThreadsAndJobsFromProcessorsAndFreeDescriptors) {
  constexpr std::size_t kUnlimited = SIZE_MAX;
  struct TCase {
    std::size_t processors;
    std::size_t freeDescriptors;
    std::size_t threads;
    std::size_t jobs;
  } cases[] = {
      {0, kUnlimited, 1, 0},    {1, kUnlimited, 1, 0},
      {2, kUnlimited, 2, 256},  {8, kUnlimited, 8, 256},
      {15, kUnlimited, 8, 256},  // at most 8 workers
      {8, 1024 - 3, 8, 256},     // a shell's usual limit
      {8, 512, 8, 152},          // (512 - 40 - 16) / 3
      {8, 128 - 113, 1, 0},      // 110 inherited of 128: the sequential loop
      {8, 40 + 16 + 48, 8, 16},  // two entries a worker, just
      {8, 40 + 16 + 47, 1, 0},   // one descriptor fewer
      {4, 200, 4, 50},          {2, 0, 1, 0},
  };
  for (const TCase& c : cases) {
    TWorkPlan plan = PlanWork(c.processors, c.freeDescriptors);
    EXPECT_EQ(plan.threads, c.threads) << c.processors << " / " << c.freeDescriptors;
    EXPECT_EQ(plan.jobs, c.jobs) << c.processors << " / " << c.freeDescriptors;
  }
}

TEST(ParallelPlan, ProcessorsFromTheAffinityAndTheQuota) {
  struct TCase {
    platform::TProcessorFacts facts;
    std::size_t processors;
    std::size_t threads;  // of the plan, descriptors unlimited
  } cases[] = {
      {{8, 0, 0}, 8, 8},              // no quota
      {{15, 0, 0}, 15, 8},            // at most 8 workers all the same
      {{0, 0, 0}, 1, 1},              // a count the system did not give
      {{8, 150000, 100000}, 2, 2},    // 1.5 processors' time keeps 2 busy
      {{8, 200000, 100000}, 2, 2},    // exactly 2
      {{8, 200001, 100000}, 3, 3},    // a little over: rounded up
      {{8, 50000, 100000}, 1, 1},     // below one processor: the sequential loop
      {{8, 1, 1000000}, 1, 1},        // the least quota there is
      {{4, 800000, 100000}, 4, 4},    // a quota above the affinity's processors
      {{8, 5000 * 16, 10000}, 8, 8},  // a job capped at half of 16 processors
      {{8, 1000 * 16, 10000}, 2, 2},  // at a tenth of them
      {{8, UINT64_MAX, 1}, 8, 8},     // the largest quota
      {{8, 100000, 0}, 8, 8},         // no period: no quota
  };
  for (const TCase& c : cases) {
    std::size_t processors = UsableProcessors(c.facts);
    EXPECT_EQ(processors, c.processors)
        << c.facts.allowed << " allowed, quota " << c.facts.quotaTime << "/" << c.facts.quotaPeriod;
    EXPECT_EQ(PlanWork(processors, SIZE_MAX).threads, c.threads) << processors << " processors";
  }
}

TEST(ParallelPlan, AnArchiveWorthTheThreads) {
  auto entries = [](std::size_t count, std::int32_t compression, std::int32_t size) {
    TRESEntries list(count);
    for (TRESEntry& entry : list) {
      entry.Compression = compression;
      entry.Size = size;
      entry.PackedSize = compression == ctZlib ? size / 100 : size;
    }
    return list;
  };
  TWorkPlan eight{8, 64};
  constexpr std::int32_t kMiB = 1 << 20;
  EXPECT_TRUE(WorthThreads(eight, entries(16, ctStored, 10)));
  EXPECT_FALSE(WorthThreads(eight, entries(15, ctStored, 10)));
  EXPECT_FALSE(WorthThreads(eight, entries(5, ctZlib, 2000)));         // one of many small archives
  EXPECT_TRUE(WorthThreads(eight, entries(3, ctStored, 100 * kMiB)));  // written while read
  EXPECT_FALSE(WorthThreads(eight, entries(3, ctStored, kMiB)));
  EXPECT_TRUE(WorthThreads(eight, entries(3, ctZlib, 4 * kMiB)));
  EXPECT_FALSE(WorthThreads(eight, entries(1, ctZlib, 300 * kMiB)));
  // One stream the threads split, where the build splits streams: a stream of 4 MiB is 4 chunks,
  // and its buffers and scratch fit the budget of a 32-bit build too.
  TRESEntries one = entries(1, ctZlib, 16 * kMiB);
  one[0].PackedSize = 4 * kMiB;
  EXPECT_EQ(WorthThreads(eight, one), UNRES_INFLATE_UNRES != 0);
  one[0].PackedSize = 15 * kMiB;  // within an eighth of its size
  EXPECT_FALSE(WorthThreads(eight, one));
  one[0].PackedSize = kMiB;  // one chunk
  EXPECT_FALSE(WorthThreads(eight, one));
  one = entries(1, ctZlib, 200 * kMiB);  // its scratch does not fit the budget beside it
  one[0].PackedSize = 50 * kMiB;
  EXPECT_FALSE(WorthThreads(eight, one));
  EXPECT_FALSE(WorthThreads(TWorkPlan{}, entries(100, ctZlib, kMiB)));
}

// Runs the scene with one thread and with several; every run must match the first.
void ExpectSameAcrossThreads(const TDifferentialScene& scene, const std::string& what) {
  test::TObservedRun sequential = test::RunDifferentialScene(scene, 1);
  // The record sees what it compares: the archive, with its bytes.
  auto archive = sequential.tree.find(scene.archiveInWork ? "work/archive.res" : "archive.res");
  ASSERT_NE(archive, sequential.tree.end()) << what;
  EXPECT_EQ(archive->second.kind, 'f') << what;
  EXPECT_EQ(archive->second.content, scene.archive) << what;
  for (std::size_t threads : {2, 4, 8}) {
    test::TObservedRun parallel = test::RunDifferentialScene(scene, threads);
    std::string difference = test::DescribeDifference(sequential, parallel);
    EXPECT_TRUE(difference.empty()) << what << ", " << threads << " threads:\n" << difference;
  }
}

// An order of finishing: entry `later` finishing while entry `held` is still in the works.
struct TOvertake {
  std::size_t held;
  std::size_t later;
  bool overtakes;
};

// Whether the schedule lets entry `later` finish while `held` is in the works, from the paths as
// the platform places them in the scene's tree: the entries before `held` are reported, those
// between it and `later` started (and done) where the schedule admits them; an existing file
// with other links is created once every earlier entry is done.
bool MayOvertake(const TDifferentialScene& scene, const std::vector<TTestEntry>& entries,
                 const TOvertake& overtake) {
  test::TScratchDir scratch;
  fs::create_directories(scratch.Path() / "work");
  fs::create_directories(scratch.Path() / "outside");
  if (scene.archiveInWork) test::WriteBytes(scratch.Path() / "work" / "archive.res", scene.archive);
  if (scene.prepare) scene.prepare(scratch.Path());
  fs::path previous = fs::current_path();
  fs::current_path(scratch.Path() / "work");
  platform::TOutputRootPtr root = platform::OpenOutputRoot();
  std::vector<TScheduleEntry> placed(entries.size());
  bool linked = false;
  for (std::size_t i = overtake.held; i <= overtake.later; ++i) {
    placed[i].Reset(i);
    platform::TOutputPath path;
    if (!ResolveOutputPath(*root, entries[i].name, &path)) continue;
    platform::TNameRule rule = platform::NameRule(*root, path);
    platform::SetNameKeys(&path);
    SetPlacedPath(placed[i], path, rule);
    if (i != overtake.later) continue;
    // The platform's own answer, as a worker gets it: a file with other links is left alone.
    platform::TArchiveFile none;
    platform::TOutputFile file;
    linked = platform::CreateOutputFile(*root, path, none, platform::cdReplaceSingleLink, &file) ==
             platform::crLinked;
  }
  root.reset();
  fs::current_path(previous);
  TSchedule schedule({64, 4, SIZE_MAX});
  schedule.Start(placed[overtake.held]);
  for (std::size_t i = overtake.held + 1; i < overtake.later; ++i) {
    if (schedule.Admit(placed[i], {}) != arNone) return false;
    placed[i].done = true;
    schedule.Start(placed[i]);
  }
  if (schedule.Admit(placed[overtake.later], {}) != arNone) return false;
  schedule.Start(placed[overtake.later]);
  return !linked || schedule.EarlierDone(placed[overtake.later]);
}

std::string Archive(std::vector<TTestEntry> entries) {
  TTestArchive archive;
  archive.entries = std::move(entries);
  return test::BuildArchive(archive);
}

// Files that take a while to decode, so that later entries overtake them on other threads.
std::string Slow(char fill) { return std::string(std::size_t{3} << 20, fill); }

// A file already in place, with a time of its own.
void Existing(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test::WriteBytes(path, content);
  fs::last_write_time(path, fs::file_time_type(std::chrono::hours(24 * 365 * 31)));
}

// The record itself: it sees an extracted file with its directory, bytes and time, and two runs
// that wrote different bytes differ.
TEST(ParallelDifferential, TheRecordSeesWhatARunWrites) {
  TDifferentialScene scene;
  scene.archive = Archive({Stored(u"dir\\f.txt", "abc")});
  test::TObservedRun run = test::RunDifferentialScene(scene, 1);
  ASSERT_EQ(run.tree.count("work/dir/f.txt"), 1u);
  const test::TObservedNode& file = run.tree.at("work/dir/f.txt");
  EXPECT_EQ(file.kind, 'f');
  EXPECT_EQ(file.content, "abc");
  EXPECT_EQ(file.links, 1u);
  EXPECT_NE(file.time, test::TFileTime{});
  EXPECT_EQ(run.tree.at("work/dir").kind, 'd');
  TDifferentialScene other;
  other.archive = Archive({Stored(u"dir\\f.txt", "abd")});
  EXPECT_NE(test::DescribeDifference(run, test::RunDifferentialScene(other, 1)), "");
}

TEST(ParallelDifferential, HandMadeArchives) {
  struct TCase {
    const char* what;
    std::vector<TTestEntry> entries;
    // Orders of finishing: each later entry may overtake the held one where nothing stops it, and
    // waits for it where its path may meet the held one's (or an entry's between them).
    std::vector<TOvertake> overtakes;
    std::function<void(const fs::path&)> prepare = nullptr;
    bool archiveInWork = false;
  };
  TTestEntry badZlib = Zlib(u"bad.z", "never");
  badZlib.payload = "this is not a zlib stream";
  TTestEntry shortZlib = Zlib(u"short.z", std::string(5000, 's'));
  shortZlib.size = 4000;  // the stream holds more than declared
  TTestEntry pastEnd = Stored(u"past_end", "x");
  pastEnd.packedSize = 1 << 20;  // its bytes run past the archive's end: a read error
  TTestEntry hugeZlib = Zlib(u"huge.z", "tiny");
  hugeZlib.size = 0x7FFFFFF0;  // more than any run obtains under the tests' address space
  TTestEntry badInNewDirectory = Zlib(u"new\\bad\\b.z", "never");
  badInNewDirectory.payload = "this is not a zlib stream either";
  // Streams that fail in new directories of several entries, whose directories their workers make.
  TTestEntry badBeforeGood = Zlib(u"w\\a.z", "never");
  badBeforeGood.payload = "not a zlib stream, before a good one";
  TTestEntry badTwice1 = Zlib(u"v\\a.z", "never");
  badTwice1.payload = "not a zlib stream, the first";
  TTestEntry badTwice2 = Zlib(u"v\\b.z", "never");
  badTwice2.payload = "not a zlib stream, the second";
  TTestEntry unsupported1 = Stored(u"code1", "c1");
  unsupported1.compression = 1;
  TTestEntry unsupported99 = Stored(u"code99", "c99");
  unsupported99.compression = 99;

  std::vector<TCase> cases = {
      {"the same name twice, in every order of kinds",
       {Zlib(u"twice", Slow('a')), Stored(u"twice", "second"), Stored(u"other", "o"),
        Stored(u"again", "1"), Zlib(u"again", Slow('b')), Stored(u"d\\same", "x"),
        Zlib(u"d/same", "y")},
       {{0, 1, false}, {1, 2, true}}},
      {"a file that a later entry needs as a directory, and the reverse",
       {Zlib(u"x", Slow('x')), Stored(u"x\\y", "under a file"), Zlib(u"p\\q", Slow('p')),
        Stored(u"p", "where a directory is"), Stored(u"r\\s\\t", "deep"), Zlib(u"r\\s", "s")},
       {{0, 1, false}, {1, 2, true}}},
      {"case variants of files and directories",
       {Zlib(u"Case.txt", Slow('c')), Stored(u"CASE.TXT", "upper"), Stored(u"case.txt", "lower"),
        Zlib(u"Dir\\a", Slow('d')), Stored(u"dir\\b", "b"), Stored(u"DIR\\c", "c"),
        Stored(u"name.", "dot"), Stored(u"name", "plain"),
        Stored(test::Utf16("stra\xC3\x9F"
                           "e"),
               "sharp s"),
        Stored(u"STRASSE", "ss")},
       // Case variants are one name on Windows, two where names are compared byte for byte.
       {{0, 1, !kWindows}, {2, 3, true}}},
      {"files, directories and links already in the working directory",
       {Zlib(u"exists.txt", Slow('e')), Stored(u"exists.txt", "replaced"),
        Stored(u"adir", "a directory of that name"), Zlib(u"h1", Slow('h')),
        Stored(u"h2", "through the other link"), Stored(u"h3", "out"), Stored(u"fresh", "new")},
       {{0, 1, false}, {3, 4, false}, {3, 6, true}},
       [](const fs::path& scratch) {
         Existing(scratch / "work" / "exists.txt", "old content, longer than the new one");
         fs::create_directory(scratch / "work" / "adir");
         Existing(scratch / "work" / "h1", "linked");
         fs::create_hard_link(scratch / "work" / "h1", scratch / "work" / "h2");
         Existing(scratch / "outside" / "target", "outside");
         fs::create_hard_link(scratch / "outside" / "target", scratch / "work" / "h3");
         if (!kWindows) fs::create_symlink("../outside/target", scratch / "work" / "link");
       }},
      {"a link where an entry lands",
       {Zlib(u"first", Slow('f')), Stored(u"link", "never through it"),
        Stored(u"linkdir\\file", "nor below it")},
       {{0, 1, true}, {0, 2, true}},
       [](const fs::path& scratch) {
         if (kWindows) return;
         fs::create_symlink("../outside/target", scratch / "work" / "link");
         fs::create_directory_symlink("../outside", scratch / "work" / "linkdir");
         Existing(scratch / "outside" / "target", "outside");
       }},
      {"a read error mid-archive ends it",
       {Zlib(u"one", Slow('1')), Stored(u"two", "2"), Zlib(u"three", Slow('3')), pastEnd,
        Stored(u"after", "never"), Zlib(u"after.z", "never")},
       {{0, 1, true}}},
      {"an entry as large as the format allows",
       {Zlib(u"before", Slow('b')), Stored(u"small", "s"), hugeZlib, Stored(u"after", "never")},
       {{0, 1, true}}},
      {"unsupported codes and bad zlib end only their entry",
       {Zlib(u"slow", Slow('s')), unsupported1, badZlib, shortZlib, unsupported99,
        Stored(u"sub\\under_bad", "ok"), Zlib(u"last", "z")},
       {{0, 2, true}}},
      {"new directories: none for a stream that fails, every one for a stored or decoded entry",
       {Zlib(u"slow", Slow('s')), badInNewDirectory, Stored(u"new\\s\\t\\f", "deep"),
        Stored(u"new\\s\\g", "beside"), Stored(u"other\\f", "o"), Stored(u"new\\dir\\", ""),
        Zlib(u"new\\z\\small.z", "small and decoded")},
       {{0, 2, true}, {0, 4, true}}},
      {"new directories of several entries: made for the good stream after a bad one, none for two "
       "bad ones",
       {Zlib(u"slow", Slow('s')), badBeforeGood, Zlib(u"w\\b.z", "good after the bad one"),
        badTwice1, badTwice2, Zlib(u"u\\c.z", "one"), Zlib(u"u\\d.z", "two")},
       {{0, 2, true}, {0, 5, true}}},
      {"names of other scripts in one directory, with the same ASCII ends",
       {Zlib(test::Utf16("\xE9\x9F\xB3\xE5\xA3\xB0\\\xE6\x9C\x9D.ogg"), Slow('j')),
        Stored(test::Utf16("\xE9\x9F\xB3\xE5\xA3\xB0\\\xE5\xA4\x9C.ogg"), "other"),
        Stored(test::Utf16("\xE9\x9F\xB3\xE5\xA3\xB0\\\xE6\x9C\x9D.ogg"), "same")},
       // Two names where names are bytes; on Windows they may fold to one, as far as the rule
       // above the platform knows.
       {{0, 1, !kWindows}, {0, 2, false}}},
      {"letters beyond ASCII in one directory, with the same ASCII ends",
       {Zlib(test::Utf16("\xC3\xA9t\xC3\xA9\\\xC3\xA9.ogg"), Slow('e')),
        Stored(test::Utf16("\xC3\xA9t\xC3\xA9\\\xC3\xAA.ogg"), "other letter"),
        Stored(test::Utf16("\xC3\x89T\xC3\x89\\\xC3\x89.ogg"), "case variant"),
        Zlib(test::Utf16("\xC3\xA9t\xC3\xA9\\\xC3\xBF"), Slow('y')),
        Stored(test::Utf16("\xC3\xA9t\xC3\xA9\\\xC5\xB8"), "y with diaeresis, upper case")},
       // Other letters overtake on both targets; case variants are one name on Windows, whose
       // own comparison decides (its code page holds these letters).
       {{0, 1, true}, {0, 2, !kWindows}, {3, 4, !kWindows}}},
      {"refused names, control characters, separators at the end, '~' names",
       {Zlib(u"a", Slow('a')), Stored(u"..\\up", "refused"), Stored(u"", "no name"),
        Stored(u"endsdir\\", "directory only"), Zlib(u"zdir\\", "directory only"),
        Stored(u"LONGNA~1.TXT", "short"), Stored(u"longname.txt", "long"),
        Stored(u"/abs", "refused"), Stored(u"c:drive", "refused"),
        Stored(u"line\nbreak", "refused"), Zlib(u"esc\x1b[0m", "refused"),
        Stored(u"del\x7f", "refused"), Stored(u"after", "a")},
       // A '~' name runs alone where short names exist (Windows), not on Linux's usual file
       // systems.
       {{0, 1, true}, {0, 5, !kWindows}}},
      {"the archive itself, inside the working directory",
       {Zlib(u"first", Slow('f')), Stored(u"archive.res", "would overwrite the archive"),
        Stored(u"ARCHIVE.RES", "nor this"), Stored(u"after", "a")},
       {{0, 1, true}, {0, 2, !kWindows}},
       nullptr,
       true},
  };
  for (const TCase& c : cases) {
    TDifferentialScene scene;
    scene.archive = Archive(c.entries);
    scene.prepare = c.prepare;
    scene.archiveInWork = c.archiveInWork;
    ExpectSameAcrossThreads(scene, c.what);
    for (const TOvertake& overtake : c.overtakes) {
      EXPECT_EQ(MayOvertake(scene, c.entries, overtake), overtake.overtakes)
          << c.what << ", entry " << overtake.later << " while entry " << overtake.held
          << " is in the works";
    }
  }
}

TEST(ParallelDifferential, ThousandsOfEntriesOverFewDirectories) {
  std::vector<TTestEntry> entries;
  // A fixed seed: every run builds the same archive.
  std::mt19937 random(7);  // NOLINT(cert-msc51-cpp,cert-msc32-c)
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d\\f%d", i % 4, i % 2500);
    std::string content(random() % 300, static_cast<char>('a' + i % 26));
    std::u16string wide = test::Utf16(name);
    entries.push_back(i % 3 == 0 ? Zlib(wide, content) : Stored(wide, content));
    entries.back().time = test::kDefaultTime + static_cast<std::uint64_t>(i) * 10'000'000;
  }
  TDifferentialScene scene;
  scene.archive = Archive(entries);
  ExpectSameAcrossThreads(scene, "3000 entries over 4 directories");
}

// Stored entries that follow one another are written from windows of the archive mapped for
// them, which the entries share: over several windows, with entries across a window's end, one
// whose range runs past the archive's end (a read error that ends the archive there), and entries
// whose bytes do not follow the last ones (read, and a window mapped afresh after them).
TEST(ParallelDifferential, StoredEntriesFromSharedWindows) {
  struct TCase {
    const char* what;
    std::size_t cutAt;  // the entry whose range runs past the end; none past the last
    bool backwards;     // every seventh entry's bytes are those of the one before it
  };
  for (const TCase& c : std::initializer_list<TCase>{{"whole", SIZE_MAX, false},
                                                     {"one runs past the end", 70, false},
                                                     {"the last one a byte short", 99, false},
                                                     {"some read from before", SIZE_MAX, true}}) {
    std::vector<TTestEntry> entries;
    std::mt19937 random(11);  // NOLINT(cert-msc51-cpp,cert-msc32-c)
    for (std::size_t i = 0; i < 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%zu\\f%zu", i % 3, i);
      // About 12 MiB in all: three windows and more, most entries under a window's size.
      std::string content(static_cast<std::size_t>(random() % 250'000),
                          static_cast<char>('a' + i % 26));
      entries.push_back(Stored(test::Utf16(name), content));
      entries.back().time = test::kDefaultTime + static_cast<std::uint64_t>(i) * 10'000'000;
    }
    // Payloads after the directory: the last one ends the archive.
    TTestArchive archive{.directoryFirst = true};
    if (c.cutAt == 99) {
      entries[99].payload = entries[99].content.substr(1);
      entries[99].packedSize = static_cast<std::int32_t>(entries[99].content.size());
    } else if (c.cutAt != SIZE_MAX) {
      entries[c.cutAt].packedSize = 1 << 30;
    }
    if (c.backwards) {
      // Where the builder puts each payload: after the header (90 bytes) and the directory.
      std::size_t at = 90;
      for (const TTestEntry& entry : entries) at += 2 * entry.name.size() + 2 + 28;
      std::vector<std::size_t> offsets;
      for (const TTestEntry& entry : entries) {
        offsets.push_back(at);
        at += entry.content.size();
      }
      for (std::size_t i = 7; i < entries.size(); i += 7) {
        entries[i].offset = static_cast<std::int32_t>(offsets[i - 1]);
        entries[i].packedSize = static_cast<std::int32_t>(entries[i - 1].content.size());
        entries[i].size = entries[i].packedSize;
      }
    }
    archive.entries = entries;
    std::string bytes = test::BuildArchive(archive);
    TDifferentialScene scene;
    scene.archive = bytes;
    ExpectSameAcrossThreads(scene, c.what);
  }
}

// Archives made from a seed: few names over few directories in several spellings, so that names
// meet, with every kind of entry and failure, over a working directory that already holds some.
TDifferentialScene RandomScene(unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const char* directories[] = {"", "a\\", "A\\", "a\\b\\", "a/B/", "c\\", "x\\"};
  const char* files[] = {"x", "X", "f", "F.", "g~1", "b", "c", "n\xC3\xA9", "NE\xCC\x81"};
  std::vector<TTestEntry> entries;
  std::size_t count = 2 + pick(60);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::string(directories[pick(std::size(directories))]) +
                       files[pick(std::size(files))] + (pick(12) == 0 ? "\\" : "");
    std::string content(pick(4) == 0 ? pick(200000) : pick(300), static_cast<char>('a' + i % 26));
    TTestEntry entry =
        pick(3) == 0 ? Zlib(test::Utf16(name), content) : Stored(test::Utf16(name), content);
    entry.time = test::kDefaultTime + static_cast<std::uint64_t>(pick(1000)) * 10'000'000;
    switch (pick(40)) {
      case 0:
        entry.payload = "not zlib";
        entry.compression = 2;
        break;
      case 1:
        entry.compression = static_cast<std::int32_t>(3 + pick(5));
        break;
      case 2:
        entry.packedSize = 1 << 24;  // past the archive's end
        break;
      default:
        break;
    }
    entries.push_back(std::move(entry));
  }
  TDifferentialScene scene;
  scene.archive = Archive(entries);
  unsigned layout = static_cast<unsigned>(random());
  scene.prepare = [layout](const fs::path& scratch) {
    fs::path work = scratch / "work";
    if (layout & 1) Existing(work / "x", "existing x");
    if (layout & 2) fs::create_directories(work / "f");
    if (layout & 4) Existing(work / "a" / "c", "existing a/c");
    if (layout & 8) {
      Existing(work / "b", "linked");
      fs::create_directories(work / "a");
      fs::create_hard_link(work / "b", work / "a" / "b");
    }
    if (layout & 16) Existing(work / "c", "c is a file");
  };
  return scene;
}

TEST(ParallelDifferential, RandomArchives) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    ExpectSameAcrossThreads(RandomScene(seed), "seed " + std::to_string(seed));
  }
}

// Text of words from a small vocabulary.
std::string Words(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"split ",  "chunk ",  "window ", "marker ", "block ",
                                       "stream ", "worker ", "entry\n", "the ",    "of "};
  std::mt19937 random(seed);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same text every run
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    if (random() % 7 == 0) text += std::to_string(random() % 1000);
  }
  text.resize(size);
  return text;
}

// A rule that splits streams of a few hundred KiB into chunks of a few KiB, in waves where
// `scratch` is short of one wave's.
TSplitRule SmallChunks(std::size_t scratch = SIZE_MAX) {
  TSplitRule rule;
  rule.least = std::uint64_t{64} << 10;
  rule.chunkLeast = std::uint64_t{8} << 10;
  rule.chunks = 8;
  rule.waves = 4;
  rule.scratch = scratch;
  return rule;
}

// Streams of a few hundred KiB split over the workers (a rule of small chunks, as large entries
// are split by the program's own), in one wave and, with the scratch capped, in two: each case's
// report, status, tree and times are the one-thread run's, whether the stream is accepted or
// fails late, and the entries around it keep theirs.
TEST(ParallelDifferential, StreamsSplitOverWorkers) {
  const std::string text = Words(std::size_t{600} << 10, 3);
  const std::string stream = test::ZlibOfSmallBlocks(text, 4);
  auto big = [&](const char16_t* name) {
    TTestEntry entry = Zlib(name, text);
    entry.payload = stream;
    return entry;
  };
  TTestEntry lateCorrupt = big(u"late_corrupt.z");
  (*lateCorrupt.payload)[stream.size() * 7 / 8] ^= 0x20;
  TTestEntry badCheck = big(u"bad_check.z");
  (*badCheck.payload)[stream.size() - 2] ^= 0x01;
  TTestEntry oneShort = big(u"one_short.z");
  oneShort.size = static_cast<std::int32_t>(text.size() - 1);
  TTestEntry oneOver = big(u"one_over.z");
  oneOver.size = static_cast<std::int32_t>(text.size() + 1);
  TTestEntry cut = big(u"cut.z");
  cut.payload = stream.substr(0, stream.size() * 3 / 4);
  // A final block followed by bytes that decode as blocks: only the stream up to its trailer is
  // the entry's.
  TTestEntry trailing = big(u"trailing.z");
  trailing.payload = stream + test::RawDeflate(Words(std::size_t{200} << 10, 4));
  const TTestEntry around[] = {Stored(u"before", "b"), Zlib(u"small.z", "small"),
                               Stored(u"d\\after", "after")};
  struct TCase {
    const char* what;
    TTestEntry entry;
  } cases[] = {
      {"a good stream", big(u"good.z")},
      {"corrupt in a late chunk", lateCorrupt},
      {"a wrong trailer", badCheck},
      {"Size one short", oneShort},
      {"Size one over", oneOver},
      {"cut in a late chunk", cut},
      {"blocks after the trailer", trailing},
  };
  for (const TCase& c : cases) {
    // The split entry first, while every worker is free (the only one: the other stream is
    // below the rule's least), and entries of both kinds after it.
    TDifferentialScene scene;
    scene.archive =
        Archive({c.entry, around[0], around[1],
                 Zlib(u"d\\second.z", text.substr(0, std::size_t{60} << 10)), around[2]});
    test::TObservedRun sequential = test::RunDifferentialScene(scene, 1);
    EXPECT_EQ(sequential.tree.count("work/d/second.z"), 1u) << c.what;
    for (std::size_t threads : {2, 4, 8}) {
      // One wave of a chunk for each worker does not fit the scratch of two such waves (of
      // chunks small enough for two).
      const auto wave = static_cast<unsigned>(threads);
      const std::size_t twoWaves =
          decoders::TSplitInflater::ScratchSize(text.size(), 2 * wave, wave);
      for (const std::size_t scratch : {SIZE_MAX, twoWaves}) {
        const std::string run = std::string(c.what) + ", " + std::to_string(threads) + " threads" +
                                (scratch == SIZE_MAX ? "" : ", two waves");
        TSplitRule rule = SmallChunks(scratch);
        if (scratch != SIZE_MAX) rule.chunkLeast = 2048;
        auto loop = MakeParallelLoop(threads, 64, rule);
        ASSERT_NE(loop, nullptr);
        const TParallelLoop& held = *loop;
        TExtraction extraction(std::move(loop));
        test::TObservedRun parallel = test::RunDifferentialScene(scene, extraction);
        std::string difference = test::DescribeDifference(sequential, parallel);
        EXPECT_TRUE(difference.empty()) << run << ":\n" << difference;
        // The own decoder's builds split them; a build that decodes with another library does
        // not.
        EXPECT_EQ(SplitEntries(held), UNRES_INFLATE_UNRES ? 1u : 0u) << run;
      }
    }
  }
  // The program's own rule: 6 MiB of bytes from 64 values, a stream of about three quarters of
  // that, is split; the same bytes stored in the stream are not.
  std::mt19937 random(5);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same bytes every run
  std::string noisy(std::size_t{6} << 20, '\0');
  for (char& byte : noisy) byte = static_cast<char>('0' + random() % 64);
  TTestEntry stored = Zlib(u"stored.z", noisy);
  stored.payload = test::ZlibCompress(noisy, 0);
  const TCase ownRule[] = {{"a stream the program splits", Zlib(u"noisy.z", noisy)},
                           {"a stream of stored blocks", stored}};
  for (const TCase& c : ownRule) {
    TDifferentialScene scene;
    scene.archive = Archive({c.entry, around[1], around[2]});
    test::TObservedRun sequential = test::RunDifferentialScene(scene, 1);
    auto loop = MakeParallelLoop(8, 64);
    ASSERT_NE(loop, nullptr);
    const TParallelLoop& held = *loop;
    TExtraction extraction(std::move(loop));
    test::TObservedRun parallel = test::RunDifferentialScene(scene, extraction);
    std::string difference = test::DescribeDifference(sequential, parallel);
    EXPECT_TRUE(difference.empty()) << c.what << ":\n" << difference;
    const bool splits = UNRES_INFLATE_UNRES && c.entry.payload == std::nullopt;
    EXPECT_EQ(SplitEntries(held), splits ? 1u : 0u) << c.what;
  }
}

// An address-space limit leaves a sanitizer's runtime without its shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNRES_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNRES_TEST_SANITIZED 1
#endif
#endif

#if !UNRES_TEST_WINDOWS && !defined(UNRES_TEST_SANITIZED)
// The address space the process maps now, from /proc/self/statm.
std::size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs the scene in a child process whose address space may grow by `headroom` bytes only.
// With `split`, the threads split streams by that rule, with two entries in the works.
test::TObservedRun RunUnderAddressLimit(const TDifferentialScene& scene, std::size_t threads,
                                        std::size_t headroom, const TSplitRule* split = nullptr) {
  test::TScratchDir results;
  fs::path reportFile = results.Path() / "report";
  fs::path statusFile = results.Path() / "status";
  pid_t child = ::fork();
  if (child == 0) {
    // Only the run itself is limited: observing the tree reads every file.
    bool limited = true;
    auto around = [&](bool starting) {
      struct rlimit limit;
      ::getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = starting ? MappedBytes() + headroom : limit.rlim_max;
      limited = limited && ::setrlimit(RLIMIT_AS, &limit) == 0;
    };
    test::TObservedRun run;
    if (split != nullptr) {
      // Two entries in the works at most, so that the budget leaves room for the scratch.
      TExtraction extraction(MakeParallelLoop(threads, 2, *split));
      run = test::RunDifferentialScene(scene, extraction, around);
    } else {
      run = test::RunDifferentialScene(scene, threads, around);
    }
    if (!limited) ::_exit(90);
    // What the parent compares: the report, the status and a listing of the tree.
    std::ostringstream tree;
    for (const auto& [name, node] : run.tree) {
      tree << name << ' ' << node.kind << ' ' << node.content.size() << ' '
           << std::hash<std::string>()(node.content) << ' ' << node.time << '\n';
    }
    test::WriteBytes(reportFile, run.report + "\n--tree--\n" + tree.str());
    test::WriteBytes(statusFile, std::to_string(run.status));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  test::TObservedRun run;
  run.report = test::ReadBytes(reportFile);
  run.status = std::stoi(test::ReadBytes(statusFile));
  return run;
}

TEST(ParallelDifferential, OutOfMemoryUnderAnAddressSpaceLimit) {
  // Entries whose buffers fit one at a time but not all at once: the run with threads waits for
  // the entries in flight and retries, where the sequential run never lacks memory; then one
  // entry that no run can hold, which ends the archive.
  TDifferentialScene scene;
  {
    std::vector<TTestEntry> entries;
    entries.reserve(6);
    for (int i = 0; i < 6; ++i) {
      entries.push_back(Zlib(u"big" + test::Utf16(std::to_string(i)),
                             std::string(std::size_t{40} << 20, static_cast<char>('a' + i))));
    }
    TTestEntry huge = Zlib(u"huge", "tiny");
    huge.size = 1 << 30;
    entries.push_back(huge);
    entries.push_back(Stored(u"after", "never"));
    scene.archive = Archive(entries);
  }
  constexpr std::size_t kHeadroom = std::size_t{150} << 20;
  test::TObservedRun sequential = RunUnderAddressLimit(scene, 1, kHeadroom);
  EXPECT_NE(sequential.report.find("    not enough memory to allocate 1073741824 bytes\n"),
            std::string::npos)
      << sequential.report;
  EXPECT_EQ(sequential.report.find("  after"), std::string::npos) << sequential.report;
  for (std::size_t threads : {4, 8}) {
    test::TObservedRun parallel = RunUnderAddressLimit(scene, threads, kHeadroom);
    EXPECT_EQ(parallel.status, sequential.status) << threads << " threads";
    EXPECT_EQ(parallel.report, sequential.report) << threads << " threads";
  }
  // Split, in one wave or, with the scratch capped, in several: the scratch that the address space
  // cannot hold beside the works leaves the entry to one worker.
  for (const std::size_t scratch : {SIZE_MAX, std::size_t{30} << 20}) {
    TSplitRule rule = SmallChunks(scratch);
    rule.chunkLeast = 1024;
    test::TObservedRun parallel = RunUnderAddressLimit(scene, 8, kHeadroom, &rule);
    EXPECT_EQ(parallel.status, sequential.status) << "split, scratch " << scratch;
    EXPECT_EQ(parallel.report, sequential.report) << "split, scratch " << scratch;
  }
}

// Storage kept by one loop must not fail an allocation of the other: an archive on the threads
// (three entries of 60 MiB) and one in sequence (a single entry of 100 MiB), in either order,
// fit the address space one at a time, as the one-thread run extracts them.
TEST(ParallelDifferential, StorageKeptAcrossArchivesIsOneStore) {
  auto archive = [](const std::vector<std::size_t>& mebibytes) {
    std::vector<TTestEntry> entries;
    for (std::size_t i = 0; i < mebibytes.size(); ++i) {
      std::string name = "m" + std::to_string(mebibytes[i]) + "_" + std::to_string(i);
      entries.push_back(
          Zlib(test::Utf16(name), std::string(mebibytes[i] << 20, static_cast<char>('a' + i))));
    }
    return Archive(entries);
  };
  std::string threaded = archive({60, 60, 60});
  std::string alone = archive({100});
  constexpr std::size_t kHeadroom = std::size_t{150} << 20;
  for (bool threadedFirst : {true, false}) {
    TDifferentialScene scene;
    scene.archive = threadedFirst ? threaded : alone;
    scene.second = threadedFirst ? alone : threaded;
    std::string order = threadedFirst ? "the threads' archive first" : "the sequential one first";
    test::TObservedRun sequential = RunUnderAddressLimit(scene, 1, kHeadroom);
    EXPECT_EQ(sequential.report.find("not enough memory"), std::string::npos) << order << ":\n"
                                                                              << sequential.report;
    test::TObservedRun parallel = RunUnderAddressLimit(scene, 4, kHeadroom);
    EXPECT_EQ(parallel.report, sequential.report) << order;
    EXPECT_EQ(parallel.status, sequential.status) << order;
  }
}
#endif

#if !UNRES_TEST_WINDOWS
// Workers that run out of descriptors wait for others to give theirs back and try again, and
// once all of them wait the earliest tries alone: with more entries in the works than the
// descriptors left allow, the run is still the sequential one, whether the directories are new or
// there already (each entry's handle then held from its placement on), at any number of spare
// descriptors and of threads. The runs are repeated: which attempt meets which is up to the timing.
TEST(ParallelDifferential, WorkersOutOfDescriptorsWaitAndTryAgain) {
  std::vector<TTestEntry> entries;
  for (int i = 0; i < 300; ++i) {
    std::u16string name = test::Utf16(test::Numbered("d", i) + "\\f");
    entries.push_back(i % 5 == 0 ? Zlib(name, std::string(20000, 'z')) : Stored(name, "s"));
  }
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool limited = true;
  std::size_t spare = 0;
  auto around = [&](bool starting) {
    struct rlimit limit = saved;
    if (starting) {
      std::size_t open = 0;
      for ([[maybe_unused]] const auto& item : fs::directory_iterator("/proc/self/fd")) ++open;
      limit.rlim_cur = open + spare;
    }
    limited = limited && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  };
  // UBSan checks a virtual call's dynamic type the first time it meets the pair of types, and
  // reads the vtable through a pipe for it: with no descriptor left it cannot, and reports the
  // worker's waits as an object of the wrong type. A run whose creation waits on a linked file
  // makes that check on the same call while descriptors are still free.
  TDifferentialScene linked;
  linked.archive = Archive({Stored(u"first", "1"), Stored(u"linked", "new")});
  linked.prepare = [](const fs::path& scratch) {
    Existing(scratch / "work" / "linked", "old");
    fs::create_hard_link(scratch / "work" / "linked", scratch / "work" / "other");
  };
  test::RunDifferentialScene(linked, 4, nullptr, 32);
  for (bool existing : {false, true}) {
    TDifferentialScene scene;
    scene.archive = Archive(entries);
    if (existing) {
      scene.prepare = [](const fs::path& scratch) {
        for (int i = 0; i < 300; ++i)
          fs::create_directory(scratch / "work" / test::Numbered("d", i));
      };
    }
    for (std::size_t left : {3, 6, 10}) {
      spare = left;
      test::TObservedRun sequential = test::RunDifferentialScene(scene, 1, around);
      ASSERT_TRUE(limited);
      EXPECT_EQ(sequential.report.find("error"), std::string::npos) << left << " spare";
      for (std::size_t threads : {4, 8}) {
        for (int repeat = 0; repeat < 5; ++repeat) {
          test::TObservedRun parallel = test::RunDifferentialScene(scene, threads, around, 32);
          std::string difference = test::DescribeDifference(sequential, parallel);
          ASSERT_TRUE(difference.empty())
              << (existing ? "existing" : "new") << " directories, " << left << " spare, "
              << threads << " threads:\n"
              << difference.substr(difference.size() -
                                   std::min<std::size_t>(difference.size(), 1500));
        }
      }
    }
  }
}
#endif

#if !UNRES_TEST_WINDOWS
// An ext4 file system made in an image file and mounted through a loop device, which goes with
// the unmount (or at once, where the mount fails). Mounted() is false where the system has no
// loop devices or no mkfs.ext4.
// Runs `run` when it goes out of scope.
struct TAtEnd {
  explicit TAtEnd(std::function<void()> atEnd) : run(std::move(atEnd)) {}
  TAtEnd(const TAtEnd&) = delete;
  TAtEnd& operator=(const TAtEnd&) = delete;
  ~TAtEnd() { run(); }
  std::function<void()> run;
};

class TLoopExt4 {
 public:
  TLoopExt4(const fs::path& image, const std::string& size, const std::string& options,
            const fs::path& mountPoint)
      : mountPoint_(mountPoint) {
    std::string make = "truncate -s " + size + " '" + image.string() + "' && mkfs.ext4 -q -F " +
                       options + " '" + image.string() + "'";
    if (std::system(make.c_str()) != 0) return;
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 20 && control >= 0 && backing >= 0 && !mounted_; ++attempt) {
      int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      std::string device = "/dev/loop" + std::to_string(number);
      int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
      struct loop_config config {};
      config.fd = static_cast<std::uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
        mounted_ = ::mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) == 0;
        if (!mounted_) ::ioctl(loop, LOOP_CLR_FD, 0);
        ::close(loop);
        break;
      }
      ::close(loop);
    }
    if (backing >= 0) ::close(backing);
    if (control >= 0) ::close(control);
  }
  ~TLoopExt4() {
    if (mounted_) ::umount(mountPoint_.c_str());
  }
  TLoopExt4(const TLoopExt4&) = delete;
  TLoopExt4& operator=(const TLoopExt4&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  fs::path mountPoint_;
  bool mounted_ = false;
};

// A file system that fills up fails the entries that one thread fails, and no later file holds
// data past the first failure: on a real tmpfs of 1 MiB (entries over several directories that
// need twice that), on one of 100 inodes (more files and directories than that), and on ext4 that
// allocates in clusters of 64 KiB (bigalloc), where a file of 200 bytes takes 16 blocks, which
// statvfs does not tell.
TEST(ParallelDifferential, AFullFileSystemFailsTheEntriesOneThreadFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  std::vector<TTestEntry> large;
  for (int i = 0; i < 40; ++i) {
    std::string name = "d" + std::to_string(i % 8) + "\\f" + std::to_string(i);
    large.push_back(Zlib(test::Utf16(name), std::string(std::size_t(30 + i % 7 * 5) << 10, 'a')));
  }
  std::vector<TTestEntry> many;
  for (int i = 0; i < 150; ++i) {
    // Some decode for a while, so that later entries are ready to be created first.
    std::u16string name = test::Utf16("d" + std::to_string(i % 12) + "\\f" + std::to_string(i));
    many.push_back(i % 3 == 0 ? Zlib(name, std::string(std::size_t{256} << 10, 'z'))
                              : Stored(name, "x"));
  }
  std::vector<TTestEntry> small;
  for (int i = 0; i < 300; ++i) {
    // Every tenth decodes for a while, so that the files of one byte after it overtake it.
    std::u16string name = test::Utf16("d" + std::to_string(i % 8) + "\\f" + std::to_string(i));
    small.push_back(i % 10 == 0 ? Zlib(name, std::string(std::size_t{128} << 10, 's'))
                                : Stored(name, std::string(200, 'x')));
  }
  // Streams that the threads split, in one wave or in several, more than the room holds.
  std::vector<TTestEntry> split;
  for (int i = 0; i < 6; ++i) {
    std::string name = "d" + std::to_string(i % 2) + "\\s" + std::to_string(i);
    split.push_back(Zlib(test::Utf16(name), Words(std::size_t{300} << 10, 10 + i)));
  }
  const TSplitRule oneWave = SmallChunks();
  // On 8 threads two waves of 8 chunks.
  TSplitRule waves =
      SmallChunks(decoders::TSplitInflater::ScratchSize(std::size_t{300} << 10, 16, 8));
  waves.chunkLeast = 2048;
  struct TCase {
    const char* what;
    const char* tmpfs;  // its mount options, or
    const char* ext4;   // mkfs.ext4's options for an image of 8 MB
    std::vector<TTestEntry> entries;
    const char* line;                  // what the one-thread run reports where the room ends
    const TSplitRule* rule = nullptr;  // how the threads split streams, if not the program's way
  } cases[] = {
      {"tmpfs size=1m", "size=1m", nullptr, large, "    file write error"},
      {"tmpfs size=1m, streams split", "size=1m", nullptr, split, "    file write error", &oneWave},
      {"tmpfs size=1m, streams split in waves", "size=1m", nullptr, split, "    file write error",
       &waves},
      {"tmpfs nr_inodes=100", "nr_inodes=100", nullptr, many, "    file creation error"},
      // About 120 clusters: a file of 200 bytes takes one, and so does each directory; with
      // inline data, a small directory takes none and shows nothing of the clusters.
      {"ext4 in clusters of 64 KiB", nullptr,
       "-b 4096 -C 65536 -m 0 -N 1024 -O bigalloc,^has_journal", small, "    file write error"},
      {"ext4 in clusters of 64 KiB, inline data", nullptr,
       "-b 4096 -C 65536 -m 0 -N 1024 -O bigalloc,inline_data,^has_journal", small,
       "    file write error"},
  };
  test::TScratchDir images;
  test::TScratchDir mountPoint;
  const fs::path& at = mountPoint.Path();
  const char* saved = std::getenv("TMPDIR");
  std::string savedTmp = saved != nullptr ? saved : "";
  for (const TCase& c : cases) {
    std::optional<TLoopExt4> ext4;
    bool mounted = c.tmpfs != nullptr ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, c.tmpfs) == 0
                                      : ext4.emplace(images / "image", "8M", c.ext4, at).Mounted();
    if (!mounted) GTEST_SKIP() << c.what << " cannot be mounted here";
    // Whatever fails, TMPDIR is put back and the file system goes.
    TAtEnd end{[&] {
      if (saved != nullptr) {
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      if (c.tmpfs != nullptr) ::umount(at.c_str());
    }};
    ::setenv("TMPDIR", at.c_str(), 1);
    TDifferentialScene scene;
    scene.archive = Archive(c.entries);
    test::TObservedRun sequential = test::RunDifferentialScene(scene, 1);
    EXPECT_NE(sequential.report.find(c.line), std::string::npos) << c.what << sequential.report;
    for (std::size_t threads : {4, 8}) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto loop = c.rule != nullptr ? MakeParallelLoop(threads, 64, *c.rule)
                                      : MakeParallelLoop(threads, 64);
        ASSERT_NE(loop, nullptr);
        const TParallelLoop& held = *loop;
        TExtraction extraction(std::move(loop));
        test::TObservedRun parallel = test::RunDifferentialScene(scene, extraction);
        if (c.rule != nullptr && UNRES_INFLATE_UNRES) {
          EXPECT_GT(SplitEntries(held), 0u) << c.what << ", " << threads << " threads";
        }
        std::string difference = test::DescribeDifference(sequential, parallel);
        EXPECT_TRUE(difference.empty()) << c.what << ", " << threads << " threads:\n"
                                        << difference.substr(0, 3000);
      }
    }
  }
}
#endif

#if !UNRES_TEST_WINDOWS
// Bind mounts below the working directory make one directory or file reachable by two paths that
// share no spelling: the working directory bound onto "sub", a directory bound onto its own child,
// a file bound onto another file. The later entry's bytes and time must be what is left, as with
// one thread.
TEST(ParallelDifferential, BindMountsBelowTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  struct TCase {
    const char* what;
    std::vector<TTestEntry> entries;
    const char* source;  // below the working directory, bound onto `target`
    const char* target;
    bool file;
  } cases[] = {
      {"the working directory bound onto sub",
       {Zlib(u"x.bin", Slow('x')), Stored(u"sub\\x.bin", "the later entry"), Stored(u"o", "o")},
       "",
       "sub",
       false},
      {"a directory bound onto its own child",
       {Zlib(u"a\\x", Slow('a')), Stored(u"a\\b\\x", "the later entry"), Stored(u"o", "o")},
       "a",
       "a/b",
       false},
      {"a file bound onto another file",
       {Zlib(u"t.txt", Slow('t')), Stored(u"l.txt", "the later entry"), Stored(u"o", "o")},
       "t.txt",
       "l.txt",
       true},
  };
  for (const TCase& c : cases) {
    std::vector<fs::path> mounted;
    bool mountFailed = false;
    TDifferentialScene scene;
    scene.archive = Archive(c.entries);
    scene.prepare = [&](const fs::path& scratch) {
      fs::path work = scratch / "work";
      fs::path source = work / c.source;
      fs::path target = work / c.target;
      if (c.file) {
        Existing(source, "existing");
        Existing(target, "other");
      } else {
        fs::create_directories(target);
      }
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        mountFailed = true;
        return;
      }
      mounted.push_back(target);
    };
    // Unmounted before the tree is observed: what is seen is where the bytes landed.
    auto around = [&](bool starting) {
      if (starting) return;
      for (const fs::path& target : mounted) ::umount2(target.c_str(), MNT_DETACH);
      mounted.clear();
    };
    test::TObservedRun sequential = test::RunDifferentialScene(scene, 1, around);
    if (mountFailed) GTEST_SKIP() << "no bind mount can be made here";
    EXPECT_EQ(sequential.report.find("error"), std::string::npos) << c.what << sequential.report;
    for (std::size_t threads : {2, 4, 8}) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        test::TObservedRun parallel = test::RunDifferentialScene(scene, threads, around);
        std::string difference = test::DescribeDifference(sequential, parallel);
        EXPECT_TRUE(difference.empty()) << c.what << ", " << threads << " threads:\n" << difference;
      }
    }
  }
}
#endif

#if !UNRES_TEST_WINDOWS && defined(CPU_COUNT)
// The program's thread count follows the processors the process may run on: the plan's count for
// the processors of the mask, or for those that a CPU quota on the test's own cgroup allows where
// that is fewer.
TEST(ParallelThreads, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  // The platform reports the mask as it is, and the test's quota, if any, beside it.
  platform::TProcessorFacts facts = platform::ProcessorFacts();
  ASSERT_EQ(facts.allowed, cpus.size());
  for (std::size_t allowed : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (allowed > cpus.size()) continue;
    pid_t child = ::fork();
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(90);
      if (platform::ProcessorFacts().allowed != allowed) ::_exit(91);
      std::size_t threads = ProgramWorkPlan().threads;
      ::_exit(static_cast<int>(threads));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    std::size_t processors = UsableProcessors({allowed, facts.quotaTime, facts.quotaPeriod});
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(PlanWork(processors, SIZE_MAX).threads))
        << allowed << " processors in the mask, " << processors << " usable";
  }
}

// A CPU quota set on a cgroup of its own that a child joins: a quota of 1.5 processors gives 2
// threads, one of half a processor the sequential loop. Needs a cgroup that can be made (root).
TEST(ParallelThreads, FollowTheCpuQuota) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor";
  std::ifstream membership("/proc/self/cgroup");
  std::string text((std::istreambuf_iterator<char>(membership)), std::istreambuf_iterator<char>());
  bool v1 = text.find(":cpu:") != std::string::npos || text.find(":cpu,") != std::string::npos ||
            text.find(",cpu:") != std::string::npos || text.find(",cpu,") != std::string::npos;
  fs::path group = fs::path(v1 ? "/sys/fs/cgroup/cpu" : "/sys/fs/cgroup") /
                   ("unres-test-" + std::to_string(::getpid()));
  std::error_code error;
  if (!fs::create_directory(group, error)) GTEST_SKIP() << "no cgroup can be made here";
  auto write = [](const fs::path& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  };
  struct TCase {
    long long quota;
    std::size_t threads;
  } cases[] = {{150000, 2}, {50000, 1}};
  for (const TCase& c : cases) {
    bool set = v1 ? write(group / "cpu.cfs_period_us", "100000") &&
                        write(group / "cpu.cfs_quota_us", std::to_string(c.quota))
                  : write(group / "cpu.max", std::to_string(c.quota) + " 100000");
    if (!set) {
      fs::remove(group, error);
      GTEST_SKIP() << "the cgroup takes no CPU quota";
    }
    pid_t child = ::fork();
    if (child == 0) {
      if (!write(group / "cgroup.procs", std::to_string(::getpid()))) ::_exit(90);
      ::_exit(static_cast<int>(ProgramWorkPlan().threads));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.threads)) << "quota " << c.quota;
  }
  fs::remove(group, error);
}
#endif

#if UNRES_TEST_WINDOWS
// A CPU rate cap on a job that holds the test process: half of the system's processors' time is
// reported as that much time per period, and the program's thread count follows the plan for it.
// The cap is lifted afterwards; the process stays in the job, which limits nothing else.
TEST(ParallelThreads, FollowTheJobCpuRateCap) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  std::uint64_t systemProcessors = 0;
  for (DWORD_PTR mask = system; mask != 0; mask &= mask - 1) ++systemProcessors;
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  rate.CpuRate = 5000;
  if (!::SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof rate) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    ::CloseHandle(job);
    GTEST_SKIP() << "no job with a CPU rate cap here (error " << ::GetLastError() << ")";
  }
  platform::TProcessorFacts facts = platform::ProcessorFacts();
  std::size_t threads = ProgramWorkPlan().threads;
  rate.ControlFlags = 0;
  ::SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof rate);
  ::CloseHandle(job);
  EXPECT_EQ(facts.quotaTime, 5000 * systemProcessors);
  EXPECT_EQ(facts.quotaPeriod, 10000u);
  EXPECT_EQ(threads, PlanWork(UsableProcessors(facts), SIZE_MAX).threads);
  EXPECT_EQ(platform::ProcessorFacts().quotaPeriod, 0u) << "the cap lifted";
}
#endif

}  // namespace
}  // namespace unres
