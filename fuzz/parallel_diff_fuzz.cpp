// The whole extraction of arbitrary bytes with one thread and with several, each into a fresh
// scratch tree whose working directory already holds a file, a directory, a pair of hard links and
// a link to a file outside: the exit status, the report's bytes and every name of the tree (kinds,
// contents, link counts, file times) must be the same; also with threads that split every zlib
// stream of 64 bytes or more into chunks of at least 16 bytes of it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "extract/extract.h"
#include "extract/extract_parallel.h"
#include "extract/schedule.h"
#include "fuzz_support.h"
#include "support/differential.h"

namespace {

namespace fs = std::filesystem;

void Prepare(const fs::path& scratch) {
  fs::path work = scratch / "work";
  auto existing = [](const fs::path& path, const std::string& content) {
    unres::test::WriteBytes(path, content);
    fs::last_write_time(path, fs::file_time_type(std::chrono::hours(24 * 365 * 31)));
  };
  existing(work / "a", "an existing file");
  fs::create_directory(work / "dir");
  existing(work / "h1", "linked twice");
  fs::create_hard_link(work / "h1", work / "h2");
  existing(scratch / "outside" / "target", "outside");
  fs::create_symlink("../outside/target", work / "link");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unres::test::TDifferentialScene scene;
  scene.archive.assign(reinterpret_cast<const char*>(data), size);
  scene.prepare = Prepare;
  unres::test::TObservedRun sequential = unres::test::RunDifferentialScene(scene, 1);
  unres::test::TObservedRun parallel = unres::test::RunDifferentialScene(scene, 4);
  std::string difference = unres::test::DescribeDifference(sequential, parallel);
  unres::fuzz::Check(difference.empty(), "one thread and four differ", difference);
  unres::TExtraction splitting(unres::MakeParallelLoop(4, 64, unres::TSplitRule{64, 16, 4}));
  unres::test::TObservedRun split = unres::test::RunDifferentialScene(scene, splitting);
  difference = unres::test::DescribeDifference(sequential, split);
  unres::fuzz::Check(difference.empty(), "one thread and four that split streams differ",
                     difference);
  return 0;
}
