// The platform's create at the seam, the same table on both targets: what each disposition does
// with every kind of name it may meet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "extract/entry_name.h"
#include "platform/platform.h"
#include "support/output_fixture.h"
#include "support/test_util.h"

namespace unres {
namespace {

namespace fs = std::filesystem;

constexpr bool kWindows = UNRES_TEST_WINDOWS != 0;

using test::OutputTest;

TEST_F(OutputTest, CreateByDispositionOverWhatIsThere) {
  struct TCase {
    const char* what;
    const char* name;   // the entry name
    void (*prepare)();  // the scene
    platform::TCreateDisposition disposition;
    platform::TCreateResult result;
    const char* file;     // what to read afterwards
    const char* content;  // what it holds then (after "new" is written on creation)
    bool posixOnly = false;
  };
  TCase cases[] = {
      {"missing", "m.bin", [] {}, platform::cdReplace, platform::crCreated, "m.bin", "new"},
      {"an existing file", "e.bin", [] { test::WriteBytes("e.bin", "old content"); },
       platform::cdReplace, platform::crCreated, "e.bin", "new"},
      {"a single link kept replacing", "s.bin", [] { test::WriteBytes("s.bin", "old"); },
       platform::cdReplaceSingleLink, platform::crCreated, "s.bin", "new"},
      {"a file with another link", "h.bin",
       [] {
         test::WriteBytes("h.bin", "linked");
         fs::create_hard_link("h.bin", "h2.bin");
       },
       platform::cdReplaceSingleLink, platform::crLinked, "h2.bin", "linked"},
      {"the same, replaced", "k.bin",
       [] {
         test::WriteBytes("k.bin", "linked");
         fs::create_hard_link("k.bin", "k2.bin");
       },
       platform::cdReplace, platform::crCreated, "k2.bin", "new"},
      {"a directory", "d", [] { fs::create_directory("d"); }, platform::cdReplace,
       platform::crFailed, nullptr, nullptr},
      {"a link to a file", "l.bin", [] { fs::create_symlink("e.bin", "l.bin"); },
       platform::cdReplace, platform::crFailed, "e.bin", "new", true},
      {"a dangling link", "dl.bin", [] { fs::create_symlink("nowhere", "dl.bin"); },
       platform::cdReplace, platform::crFailed, nullptr, nullptr, true},
      {"pending directories", "p\\q\\f.bin", [] {}, platform::cdReplace, platform::crCreated,
       "p/q/f.bin", "new"},
      {"a name that ends in a separator", "only\\", [] {}, platform::cdReplace, platform::crFailed,
       nullptr, nullptr},
  };
  platform::TArchiveFile archive;
  for (const TCase& c : cases) {
    if (kWindows && c.posixOnly) continue;
    c.prepare();
    platform::TEntryPath entry;
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveEntryName(c.name, &entry)) << c.what;
    ASSERT_TRUE(platform::PlaceOutputPath(*root_, entry, &path)) << c.what;
    platform::TOutputFile file;
    EXPECT_EQ(platform::CreateOutputFile(*root_, path, archive, c.disposition, &file), c.result)
        << c.what;
    if (c.result == platform::crCreated) {
      EXPECT_TRUE(file.Write("new", 3)) << c.what;
    }
    file.Close();
    if (c.file != nullptr) {
      EXPECT_EQ(test::ReadBytes(c.file), c.content) << c.what;
    }
  }
  EXPECT_TRUE(fs::is_directory("only")) << "its directories are made all the same";
  EXPECT_FALSE(fs::exists("nowhere"));
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

TEST_F(OutputTest, CreateRemakesADirectoryRemovedSincePlacing) {
  platform::TArchiveFile archive;
  platform::TEntryPath entry;
  ASSERT_TRUE(ResolveEntryName("gone\\f.bin", &entry));
  platform::TOutputPath first;
  ASSERT_TRUE(platform::PlaceOutputPath(*root_, entry, &first));
  platform::TOutputFile file;
  ASSERT_EQ(platform::CreateOutputFile(*root_, first, archive, platform::cdReplace, &file),
            platform::crCreated);
  file.Close();
  fs::remove_all("gone");
  platform::TOutputPath second;
  ASSERT_TRUE(platform::PlaceOutputPath(*root_, entry, &second));
  fs::remove_all("gone");
  EXPECT_EQ(platform::CreateOutputFile(*root_, second, archive, platform::cdReplace, &file),
            platform::crCreated);
  file.Close();
  EXPECT_TRUE(fs::exists("gone/f.bin"));
}

}  // namespace
}  // namespace unres
