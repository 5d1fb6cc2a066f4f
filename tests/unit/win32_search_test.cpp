// Mask expansion on Windows: the prefix ends at the last '\', '/' or ':', matching is the directory
// search's (case-insensitive), hidden, system and read-only files match, directories never do.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "support/test_util.h"

namespace unres {
namespace {

using Names = std::vector<std::string>;

// The matches of `mask`, sorted: which files match is what is checked here, not the search order.
Names Matches(const std::string& mask) {
  platform::TDirectorySearch search(mask);
  Names names;
  std::string name;
  while (search.Next(&name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void MakeFile(const std::string& name, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE file =
      ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
  ::CloseHandle(file);
}

TEST(MaskPrefixLength, EndsAtTheLastBackslashSlashOrColon) {
  struct TCase {
    const char* mask;
    std::size_t length;
  } cases[] = {
      {"m*.res", 0},   {"data\\m*.res", 5},  {"data/m*.res", 5},
      {"C:m*.res", 2}, {"C:\\m*.res", 3},    {"a\\b/c*", 4},
      {"a/b\\c*", 4},  {"x:y\\z:w*", 6},     {"dir\\", 4},
      {"", 0},         {"\\\\srv\\s\\*", 8},
  };
  for (const TCase& c : cases) EXPECT_EQ(platform::MaskPrefixLength(c.mask), c.length) << c.mask;
}

TEST(DirectorySearch, MatchesLikeTheWindowsSearch) {
  test::TScratchDir scratch;
  test::TWorkingDirectory cwd(scratch.Path());
  for (const char* name : {"m1.res", "M2.RES", "mx.Res", ".mdot.res", "a.res", "m12.res"}) {
    MakeFile(name);
  }
  MakeFile("mhidden.res", FILE_ATTRIBUTE_HIDDEN);
  MakeFile("msystem.res", FILE_ATTRIBUTE_SYSTEM);
  MakeFile("mreadonly.res", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(::CreateDirectoryA("mdir.res", nullptr));
  ASSERT_TRUE(::CreateDirectoryA("sub", nullptr));
  MakeFile("sub\\m9.res");

  Names all{"M2.RES", "m1.res", "m12.res", "mhidden.res", "mreadonly.res", "msystem.res", "mx.Res"};
  struct TCase {
    std::string mask;
    Names names;
  } cases[] = {
      {"m*.res", all},
      {"M*.RES", all},
      {"*.RES",
       {".mdot.res", "M2.RES", "a.res", "m1.res", "m12.res", "mhidden.res", "mreadonly.res",
        "msystem.res", "mx.Res"}},
      {"m?.res", {"M2.RES", "m1.res", "mx.Res"}},
      {"A.RES", {"a.res"}},
      {"sub\\m*", {"m9.res"}},
      {"sub/m*", {"m9.res"}},
      {"SUB\\M9.RES", {"m9.res"}},
      {scratch.Path().string() + "\\a*", {"a.res"}},
      {"mdir.res", {}},
      {"mdir*", {}},
      {"nosuchdir\\*", {}},
      {"sub\\", {}},
      {"", {}},
      {"*.zip", {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Matches(c.mask), c.names) << c.mask;
  ::SetFileAttributesA("mreadonly.res", FILE_ATTRIBUTE_NORMAL);
}

// Files whose names the code page lacks beside one that their best-fit form names: each match opens
// the file that the search found, by its short name where it has one, or not at all.
TEST(DirectorySearch, AMatchIsNeverOpenedAsAnotherFile) {
  test::TScratchDir scratch;
  test::TWorkingDirectory cwd(scratch.Path());
  struct TFile {
    std::wstring name;
    std::string content;
  } files[] = {{L"a.res", "ascii"}, {L"\uFF41.res", "full-width a"}, {L"\u0416.res", "cyrillic"}};
  for (const TFile& file : files) test::WriteBytes(scratch.Path() / file.name, file.content);

  Names matches = Matches("*.res");
  EXPECT_EQ(matches.size(), std::size(files));
  Names read;
  for (const std::string& name : matches) {
    platform::TArchiveFile archive;
    if (!platform::OpenArchive(name, &archive)) {
      EXPECT_NE(name.find('?'), std::string::npos) << name << " names a file, but does not open";
      continue;
    }
    std::string content(64, '\0');
    std::size_t got = 0;
    EXPECT_EQ(archive.ReadAt(0, content.data(), content.size(), &got), platform::rsShort);
    read.push_back(content.substr(0, got));
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << "a file read twice";
  for (const TFile& file : files) {
    // A file with a short name is opened by it; the plain one by its own.
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileW(file.name.c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ::FindClose(search);
    bool reachable = file.name == L"a.res" || data.cAlternateFileName[0] != L'\0';
    EXPECT_EQ(std::count(read.begin(), read.end(), file.content), reachable ? 1 : 0)
        << file.content;
  }
}

TEST(DirectorySearch, DrivePrefixWithoutSeparator) {
  // "X:pattern" searches the current directory of drive X; the working directory's own drive
  // is the one that is current.
  test::TScratchDir scratch;
  test::TWorkingDirectory cwd(scratch.Path());
  MakeFile("d1.res");
  char full[MAX_PATH];
  ASSERT_GT(::GetFullPathNameA(".", MAX_PATH, full, nullptr), 2u);
  ASSERT_EQ(full[1], ':');
  std::string mask = std::string(full, 2) + "d*.res";
  EXPECT_EQ(platform::MaskPrefixLength(mask), 2u);
  EXPECT_EQ(Matches(mask), Names{"d1.res"});
}

TEST(DirectorySearch, YieldsEachFileOnceAndStaysAtItsEnd) {
  test::TScratchDir scratch;
  test::TWorkingDirectory cwd(scratch.Path());
  Names expected;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d.res", i);
    expected.push_back(name);
    MakeFile(name);
  }
  std::sort(expected.begin(), expected.end());
  platform::TDirectorySearch search("f*.res");
  Names names;
  std::string name;
  while (search.Next(&name)) names.push_back(name);
  EXPECT_FALSE(search.Next(&name));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace unres
