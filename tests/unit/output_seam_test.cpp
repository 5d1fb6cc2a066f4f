// The platform's create at the seam, the same table on both targets: what each disposition does
// with every kind of name it may meet.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#if UNRES_TEST_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "extract/entry_name.h"
#include "platform/platform.h"
#include "support/output_fixture.h"
#include "support/test_util.h"

namespace unres {
namespace {

namespace fs = std::filesystem;

constexpr bool kWindows = UNRES_TEST_WINDOWS != 0;

using test::OutputTest;

// Makes `link` a symbolic link to the file `target`, which need not exist; false where the system
// will not make one (Windows grants it only to a privileged user or in developer mode; Wine
// reports success and makes nothing, so the link must be seen afterwards).
bool MakeFileLink(const char* target, const char* link) {
#if UNRES_TEST_WINDOWS
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  std::wstring to = fs::path(target).wstring();
  std::wstring from = fs::path(link).wstring();
  bool made = ::CreateSymbolicLinkW(from.c_str(), to.c_str(), kUnprivileged) ||
              ::CreateSymbolicLinkW(from.c_str(), to.c_str(), 0);
  return made && ::GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code error;
  fs::create_symlink(target, link, error);
  return !error;
#endif
}

// What is at an entry's name before it is created.
enum TScene {
  scNothing,
  scFile,          // a file holding "old"
  scHardLink,      // a file holding "linked", with a second name: the name and ".2"
  scFileLink,      // a symbolic link to a file holding "target": the name and ".target"
  scDanglingLink,  // a symbolic link to nothing: the name and ".nowhere"
  scDirectory,
};

// Makes the scene at `name`; false where the system cannot.
bool MakeScene(TScene scene, const std::string& name) {
  std::error_code error;
  switch (scene) {
    case scNothing:
      return true;
    case scFile:
      test::WriteBytes(name, "old");
      return true;
    case scHardLink:
      test::WriteBytes(name, "linked");
      fs::create_hard_link(name, name + ".2", error);
      return !error;
    case scFileLink:
      test::WriteBytes(name + ".target", "target");
      return MakeFileLink((name + ".target").c_str(), name.c_str());
    case scDanglingLink:
      return MakeFileLink((name + ".nowhere").c_str(), name.c_str());
    case scDirectory:
      return fs::create_directory(name);
  }
  return false;
}

TEST_F(OutputTest, CreateByDispositionOverWhatIsThere) {
  struct TCase {
    const char* what;
    const char* name;  // the entry name
    TScene scene;
    platform::TCreateDisposition disposition;
    const char* look;  // the file to look at afterwards; nullptr: none
    // What the create gives, and what `look` holds afterwards ("new" is written on creation;
    // nullptr: it does not exist). An output path never passes through a symbolic link, and
    // what a link leads to is never touched.
    platform::TCreateResult result;
    const char* content;
  };
  using platform::cdReplace;
  using platform::cdReplaceSingleLink;
  using platform::crCreated;
  using platform::crFailed;
  using platform::crLinked;
  TCase cases[] = {
      {"missing", "m.bin", scNothing, cdReplace, "m.bin", crCreated, "new"},
      {"an existing file", "e.bin", scFile, cdReplace, "e.bin", crCreated, "new"},
      {"a single link kept replacing", "s.bin", scFile, cdReplaceSingleLink, "s.bin", crCreated,
       "new"},
      {"a file with another link", "h.bin", scHardLink, cdReplaceSingleLink, "h.bin.2", crLinked,
       "linked"},
      {"the same, replaced", "k.bin", scHardLink, cdReplace, "k.bin.2", crCreated, "new"},
      {"a directory", "d", scDirectory, cdReplace, nullptr, crFailed, nullptr},
      {"a link to a file", "l.bin", scFileLink, cdReplace, "l.bin.target", crFailed, "target"},
      {"the same, single links only", "l2.bin", scFileLink, cdReplaceSingleLink, "l2.bin.target",
       crFailed, "target"},
      {"a dangling link", "dl.bin", scDanglingLink, cdReplace, "dl.bin.nowhere", crFailed, nullptr},
      {"pending directories", "p\\q\\f.bin", scNothing, cdReplace, "p/q/f.bin", crCreated, "new"},
      {"a name that ends in a separator", "only\\", scNothing, cdReplace, nullptr, crFailed,
       nullptr},
  };
  platform::TArchiveFile archive;
  for (const TCase& c : cases) {
    bool symbolic = c.scene == scFileLink || c.scene == scDanglingLink;
    if (!MakeScene(c.scene, c.name)) {
      // Windows makes a symbolic link only for a privileged user or in developer mode; every other
      // scene can always be made.
      if (kWindows && symbolic) {
        std::fprintf(stderr, "row skipped, no symbolic link can be made here: %s\n", c.what);
      } else {
        ADD_FAILURE() << c.what << ": the scene cannot be made";
      }
      continue;
    }
    TEntryPath entry;
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveEntryName(c.name, &entry)) << c.what;
    ASSERT_TRUE(PlaceEntryPath(*root_, entry, &path)) << c.what;
    platform::TOutputFile file;
    EXPECT_EQ(platform::CreateOutputFile(*root_, path, archive, c.disposition, &file), c.result)
        << c.what;
    if (c.result == platform::crCreated) {
      EXPECT_TRUE(file.Write("new", 3)) << c.what;
    }
    file.Close();
    if (c.look == nullptr) continue;
    if (c.content == nullptr) {
      EXPECT_FALSE(fs::exists(c.look)) << c.what;
    } else {
      EXPECT_EQ(test::ReadBytes(c.look), c.content) << c.what;
    }
    if (symbolic) {
      EXPECT_TRUE(fs::is_symlink(c.name)) << c.what << ": the link is left as it was";
    }
  }
  EXPECT_TRUE(fs::is_directory("only")) << "its directories are made all the same";
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

TEST_F(OutputTest, CreateRemakesADirectoryRemovedSincePlacing) {
  platform::TArchiveFile archive;
  TEntryPath entry;
  ASSERT_TRUE(ResolveEntryName("gone\\f.bin", &entry));
  platform::TOutputPath first;
  ASSERT_TRUE(PlaceEntryPath(*root_, entry, &first));
  platform::TOutputFile file;
  ASSERT_EQ(platform::CreateOutputFile(*root_, first, archive, platform::cdReplace, &file),
            platform::crCreated);
  file.Close();
  fs::remove_all("gone");
  platform::TOutputPath second;
  ASSERT_TRUE(PlaceEntryPath(*root_, entry, &second));
  fs::remove_all("gone");
  EXPECT_EQ(platform::CreateOutputFile(*root_, second, archive, platform::cdReplace, &file),
            platform::crCreated);
  file.Close();
  EXPECT_TRUE(fs::exists("gone/f.bin"));
}

// A directory named as the root: every reason it cannot be one, and, opened, the same rules as
// the working directory's, judged against it.
TEST_F(OutputTest, ARootOnADirectoryNamedForIt) {
  struct TCase {
    const char* directory;
    platform::TRootFailure failure;
  };
  const TCase cases[] = {
      {"nowhere", platform::rfMissing},
      {"nowhere/deeper", platform::rfMissing},
      {"", platform::rfMissing},
      {"../sentinel", platform::rfNotDirectory},
      {"../sentinel/x", kWindows ? platform::rfMissing : platform::rfNotDirectory},
  };
  for (const TCase& c : cases) {
    platform::TRootFailure failure = platform::rfNone;
    EXPECT_EQ(platform::OpenOutputRoot(c.directory, &failure), nullptr) << c.directory;
    EXPECT_EQ(failure, c.failure) << c.directory;
  }
  platform::TRootFailure failure = platform::rfFailed;
  platform::TOutputRootPtr outside = platform::OpenOutputRoot("../outside/", &failure);
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(failure, platform::rfNone);
  EXPECT_TRUE(test::Extract(*outside, u"in\\x.bin", "x"));
  EXPECT_TRUE(test::Extract(*outside, u"..\\outside\\y.bin", "y"));
  EXPECT_FALSE(test::Extract(*outside, u"..\\work\\z.bin", "z"));
  EXPECT_FALSE(test::Extract(*outside, u"..\\sentinel", "z"));
  EXPECT_EQ(Outside(), (std::vector<std::string>{"in/", "in/x.bin", "y.bin"}));
  EXPECT_EQ(Work(), std::vector<std::string>{});
  EXPECT_EQ(test::ReadBytes(scratch_ / "sentinel"), "outside");
}

// Placing by the name alone looks at nothing on disk: what stands in a name's way is not seen,
// nothing is pending and no handle is made; the rules for names still refuse what they refuse.
TEST_F(OutputTest, PlacingByTheNameAlone) {
  test::WriteBytes(scratch_ / "work/f", "file");
  fs::create_directory(scratch_ / "work/d");
  for (const char16_t* name : {u"f\\g.bin", u"d", u"new\\deep\\x", u"..\\work\\f\\g"}) {
    TEntryPath entry;
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveEntryName(std::u16string_view(name), &entry));
    EXPECT_TRUE(PlaceEntryPathByName(*root_, entry, &path));
    EXPECT_FALSE(path.directoriesPending);
    EXPECT_EQ(path.handle, nullptr);
    EXPECT_TRUE(path.directories.empty());
  }
  for (const char16_t* name : {u"..\\x", u"..\\work", u"a\\..\\.."}) {
    TEntryPath entry;
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveEntryName(std::u16string_view(name), &entry));
    EXPECT_FALSE(PlaceEntryPathByName(*root_, entry, &path));
  }
  // The platform's own rules for names hold all the same: on Windows, a device, a stream and a
  // component of dots alone mean something of their own; on POSIX they are names like any other.
  for (const char16_t* name : {u"nul", u"d\\con.txt", u"d\\a:b", u"x\\. .\\y"}) {
    TEntryPath entry;
    platform::TOutputPath path;
    ASSERT_TRUE(ResolveEntryName(std::u16string_view(name), &entry));
    EXPECT_EQ(PlaceEntryPathByName(*root_, entry, &path), !kWindows);
  }
  EXPECT_EQ(Work(), (std::vector<std::string>{"d/", "f"}));
}

}  // namespace
}  // namespace unres
