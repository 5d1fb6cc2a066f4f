// The loading thread allocates nothing per entry once its storage is warm: an archive of three
// times the entries over the same directories costs it no more allocations than a small one,
// whatever the loop (in sequence, over threads) and whether the files are new or replaced. The
// test's own operator new counts what the calling thread allocates while it is armed; workers
// allocate nothing on either side, and what they might is left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "archive/res_format.h"
#include "extract/extract.h"
#include "extract/extract_parallel.h"
#include "platform/platform.h"
#include "report/report.h"
#include "support/res_builder.h"
#include "support/test_util.h"

namespace {

thread_local bool armed = false;
thread_local std::size_t allocations = 0;

void* Allocate(std::size_t size) {
  if (armed) ++allocations;
  if (void* data = std::malloc(size == 0 ? 1 : size)) return data;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* data) noexcept { std::free(data); }
void operator delete[](void* data) noexcept { std::free(data); }
void operator delete(void* data, std::size_t) noexcept { std::free(data); }
void operator delete[](void* data, std::size_t) noexcept { std::free(data); }

namespace unres {
namespace {

// Entries spread over a few directories, deep and with names too long to be kept inside a
// string, in archive order as a packer lays out a tree: a directory's files together.
std::string ArchiveOf(std::size_t count) {
  std::vector<test::TTestEntry> entries;
  const char* directories[] = {"first-directory-of-the-tree\\nested-level-with-a-long-name\\",
                               "first-directory-of-the-tree\\",
                               "second-directory-of-the-tree\\a\\b\\c\\d\\e\\",
                               "third-directory-with-names\\"};
  for (std::size_t i = 0; i < count; ++i) {
    char name[160];
    std::snprintf(name, sizeof name, "%sa-file-name-longer-than-a-string-keeps-%05zu.txt",
                  directories[i * std::size(directories) / count], i);
    std::string content(100 + i % 200, static_cast<char>('a' + i % 26));
    std::u16string wide = test::Utf16(name);
    entries.push_back(i % 2 == 0 ? test::Zlib(wide, content) : test::Stored(wide, content));
  }
  return test::BuildArchive({.entries = entries});
}

// The allocations of the calling thread while `extraction` extracts the archive of `count`
// entries into `scratch`/out, twice: into a new tree, then over it.
std::vector<std::size_t> LoaderAllocations(TExtraction& extraction, std::size_t count,
                                           const test::TScratchDir& scratch) {
  test::WriteBytes(scratch / "a.res", ArchiveOf(count));
  std::filesystem::create_directories(scratch / "out");
  platform::TArchiveFile archive;
  EXPECT_TRUE(platform::OpenArchive((scratch / "a.res").string(), &archive));
  TRESHeader header;
  TRESEntries entries;
  EXPECT_TRUE(ReadHeader(archive, &header) && ReadDirectory(archive, header, &entries));
  EXPECT_EQ(entries.size(), count);
  platform::TRootFailure failure = platform::rfNone;
  platform::TOutputRootPtr root = platform::OpenOutputRoot((scratch / "out").string(), &failure);
  EXPECT_NE(root, nullptr);
  std::vector<std::size_t> counts;
  if (root == nullptr) return counts;
  std::string report;
  report.reserve(std::size_t{4} << 20);
  CaptureReport(&report);
  for (int pass = 0; pass < 2; ++pass) {
    allocations = 0;
    armed = true;
    extraction.Extract(archive, entries, *root);
    armed = false;
    counts.push_back(allocations);
  }
  CaptureReport(nullptr);
  EXPECT_EQ(report.find("error"), std::string::npos) << report.substr(0, 400);
  return counts;
}

TEST(LoaderAllocations, NoneMoreForMoreEntries) {
  constexpr std::size_t kSmall = 1000;
  constexpr std::size_t kLarge = 3 * kSmall;
  // Few slots, so that the small archive warms the storage of each.
  constexpr std::size_t kJobs = 16;
  struct TCase {
    const char* loop;
    std::size_t threads;
  } cases[] = {{"in sequence", 1}, {"over threads", 4}};
  for (const TCase& c : cases) {
    auto extraction = [&] {
      return c.threads == 1 ? std::make_unique<TExtraction>()
                            : std::make_unique<TExtraction>(MakeParallelLoop(c.threads, kJobs));
    };
    test::TScratchDir small;
    test::TScratchDir large;
    auto smallRun = extraction();
    auto largeRun = extraction();
    std::vector<std::size_t> few = LoaderAllocations(*smallRun, kSmall, small);
    std::vector<std::size_t> many = LoaderAllocations(*largeRun, kLarge, large);
    ASSERT_EQ(few.size(), 2u);
    ASSERT_EQ(many.size(), 2u);
    const char* passes[] = {"new files", "files replaced"};
    for (std::size_t pass = 0; pass < 2; ++pass) {
      // One allocation for every 20 more entries is what the storage's growth may still take
      // (the buffers and name lists of the slots warming up); one an entry is a fault.
      EXPECT_LT(many[pass], few[pass] + (kLarge - kSmall) / 20)
          << c.loop << ", " << passes[pass] << ": " << few[pass] << " allocations for " << kSmall
          << " entries, " << many[pass] << " for " << kLarge;
    }
  }
}

}  // namespace
}  // namespace unres
