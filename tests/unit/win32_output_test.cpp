// The Win32 platform layer in-process: the ANSI name conversion, output paths that stay strictly
// inside the working directory whatever Windows makes of a name or the working directory's own,
// the share modes of the archive, output and time handles, positioned reads and the three file
// times.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "extract/extract.h"
#include "extract/schedule.h"
#include "support/output_fixture.h"
#include "support/res_builder.h"
#include "support/test_util.h"

namespace unres {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Files are reached through the ANSI services here, as unres reaches them, so that a name in the
// ANSI code page means the same file to the test and to the code under test.
HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
  return ::CreateFileA(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

void WriteAnsi(const std::string& name, const std::string& data) {
  HANDLE file = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  ::CloseHandle(file);
}

// What the file open as `file` holds, read to its end; the handle is closed.
std::string ReadAndClose(HANDLE file) {
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    data.append(buffer, got);
  ::CloseHandle(file);
  return data;
}

std::string ReadAnsi(const std::string& name) {
  HANDLE file = Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return "<cannot open " + name + ">";
  return ReadAndClose(file);
}

bool IsFile(const std::string& name) {
  DWORD attributes = ::GetFileAttributesA(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

using test::Extract;
using test::OutputTest;

// Names the code page may lack are reached through the UTF-16 services, and shown in UTF-8.
std::string Utf8(std::wstring_view wide) {
  std::string out(wide.size() * 3, '\0');
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::string ReadWide(const std::wstring& name) {
  HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<cannot open " + Utf8(name) + ">";
  return ReadAndClose(file);
}

// Every path below `root` in UTF-8, relative and sorted; directories end in '/'.
void AddTree(const std::wstring& directory, const std::string& shown, Names* names) {
  WIN32_FIND_DATAW data;
  HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string path = shown + Utf8(name);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      names->push_back(path + '/');
      AddTree(directory + L"\\" + name, path + '/', names);
    } else {
      names->push_back(path);
    }
  } while (::FindNextFileW(search, &data));
  ::FindClose(search);
}

Names TreeWide(const std::wstring& root) {
  Names names;
  AddTree(root, "", &names);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NarrowName, AnsiCodePageWithoutBestFit) {
  ASSERT_EQ(::GetACP(), 1252u) << "the tests expect the ANSI code page 1252";
  struct TCase {
    std::u16string name;
    std::string narrow;
  } cases[] = {
      {u"plain\\name.txt", "plain\\name.txt"},
      {u"caf\u00E9", "caf\xE9"},
      {u"\u20AC", "\x80"},
      {u"\u0416.txt", "?.txt"},
      {u"a\uFF0Fb\uFF3Cc", "a?b?c"},  // full-width solidus and reverse solidus
      {u"a\u2215b\u2216c", "a?b?c"},  // division slash, set minus
      {u"\uFF0E\uFF0E", "??"},        // full-width full stops
      {std::u16string(u"lone\xD800"), "lone?"},
      {std::u16string(u"\xDC00x"), "?x"},
      {u"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(platform::NarrowName(c.name), c.narrow) << c.narrow;
  // A character outside the Basic Multilingual Plane is never a separator or a dot either.
  std::string emoji = platform::NarrowName(test::Utf16("\xF0\x9F\x98\x80"));
  EXPECT_EQ(emoji.find_first_not_of('?'), std::string::npos) << emoji;
}

// Whether the system takes two ANSI names below one directory for one: Windows resolves each as
// it resolves a path (dropping trailing dots and spaces), then compares them ordinally, ignoring
// case.
bool SystemSaysOneName(const std::string& a, const std::string& b) {
  auto resolved = [](const std::string& name) {
    std::string path = "C:\\d\\";
    path += name;
    char full[MAX_PATH * 2];
    DWORD length = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    EXPECT_GT(length, 0u) << name;
    wchar_t wide[MAX_PATH * 2];
    int units =
        ::MultiByteToWideChar(CP_ACP, 0, full, static_cast<int>(length), wide, MAX_PATH * 2);
    return std::wstring(wide, static_cast<std::size_t>(std::max(units, 0)));
  };
  std::wstring wa = resolved(a);
  std::wstring wb = resolved(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

// The keys the schedule compares stand for the system's own rule: one key exactly where the
// system says one name, for every pair of the code page's characters and for what it drops.
TEST(NameKeys, OneKeyExactlyWhereTheSystemSaysOneName) {
  auto key = [](const std::string& name) {
    platform::TOutputPath path;
    path.components = {name};
    platform::SetNameKeys(&path);
    EXPECT_EQ(path.keys.size(), 1u) << name;
    return path.keys.empty() ? std::string() : path.keys[0];
  };
  std::vector<std::string> names;
  // A component never holds a separator.
  for (int c = 1; c < 256; ++c) {
    if (c != '/' && c != '\\') names.push_back(std::string{'n', static_cast<char>(c), 'n'});
  }
  std::vector<std::string> keys;
  for (const std::string& name : names) keys.push_back(key(name));
  int caseVariants = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      bool one = SystemSaysOneName(names[i], names[j]);
      caseVariants += one;
      EXPECT_EQ(keys[i] == keys[j], one) << names[i] << " " << names[j];
    }
  }
  EXPECT_GE(caseVariants, 26) << "at least the ASCII letters";
  std::pair<std::string, std::string> ends[] = {
      {"name.", "name"}, {"name. .", "NAME"},         {"name ", "name"},    {".name", "name"},
      {"na.me", "name"}, {"\xE9t\xE9.", "\xC9T\xC9"}, {"name.txt", "name"},
  };
  for (const auto& [a, b] : ends)
    EXPECT_EQ(key(a) == key(b), SystemSaysOneName(a, b)) << a << " " << b;
}

// Entries of one directory as the loop places them: they wait for each other exactly where the
// system says their names may be one; names of other letters with the same ASCII ends overtake.
TEST(NameKeys, TheScheduleComparesNamesAsTheSystemDoes) {
  auto entry = [](std::size_t index, std::vector<std::string> components) {
    TScheduleEntry placed;
    placed.Reset(index);
    platform::TOutputPath path;
    path.file = components.back();
    path.components = std::move(components);
    platform::SetNameKeys(&path);
    SetPlacedPath(placed, path, platform::TNameRule{});
    return placed;
  };
  const std::string dir = "\xE9t\xE9";  // "été"
  struct TCase {
    std::vector<std::string> a;
    std::vector<std::string> b;
  } cases[] = {
      {{"A.txt"}, {"a.txt"}},
      {{dir, "\xE9.ogg"}, {dir, "\xEA.ogg"}},          // two letters, one ASCII end
      {{dir, "\xE9.ogg"}, {"\xC9T\xC9", "\xC9.ogg"}},  // case variants of both
      {{dir, "\xFF.ogg"}, {dir, "\x9F.ogg"}},          // y and Y with diaeresis
      {{dir, "name."}, {dir, "name"}},
      {{dir, "a"}, {dir, "b"}},
  };
  for (const TCase& c : cases) {
    bool one = true;
    for (std::size_t i = 0; i < c.a.size(); ++i) one = one && SystemSaysOneName(c.a[i], c.b[i]);
    EXPECT_EQ(PathsMayMeet(entry(0, c.a), entry(1, c.b)), one) << c.a.back() << " " << c.b.back();
  }
}

TEST_F(OutputTest, AcceptedNamesLandInside) {
  struct TCase {
    std::u16string name;
    std::string file;  // where it lands, relative to the working directory
  } cases[] = {
      {u"caf\u00E9\\\u00E9t\u00E9.bin", "caf\xE9\\\xE9t\xE9.bin"},
      {u"trailing.", "trailing"},  // Windows drops trailing dots and spaces of a name
      {u"spaces  ", "spaces"},
      {u"con-tent.bin", "con-tent.bin"},
      {u"nul1.bin", "nul1.bin"},
      {u"com0.bin", "com0.bin"},
      {u"a.con", "a.con"},
  };
  for (const TCase& c : cases) {
    EXPECT_TRUE(Extract(*root_, c.name, c.file)) << c.file;
    EXPECT_EQ(ReadAnsi(c.file), c.file);
  }
  EXPECT_EQ(test::ListTree(scratch_ / "outside"), Names{});
}

TEST_F(OutputTest, RefusedNamesCreateNothingAnywhere) {
  for (const char16_t* name :
       {// Windows forms of absolute names (the shared ones are in entry_name_test.cpp)
        u"Z:x.bin", u"\\\\?\\C:\\x.bin", u"\\\\.\\CON", u"//server/share/x.bin", u"..\\workx\\f",
        // names the resolver leaves with a component of dots, which would climb when opened
        u"...", u"...\\x.bin", u"x\\...\\...\\y.bin", u"a\\.. \\b.bin", u"y\\. .\\z.bin",
        // devices, wherever they stand and however they are spelt
        u"CON", u"con", u"NUL", u"nul.txt", u"COM1", u"com9.log", u"LPT1", u"lpt3.txt", u"PRN",
        u"aux.txt", u"AUX", u"CONIN$", u"conout$", u"sub\\con", u"sub\\nul\\x.bin", u"nul\\x.bin",
        u"CON .txt", u"con.", u"com\u00B9",
        // alternate data streams
        u"x:y", u"file.bin:stream", u"file.bin::$DATA", u"d\\e:f\\g.bin"}) {
    platform::TOutputPath path;
    EXPECT_FALSE(ResolveOutputPath(*root_, name, &path)) << platform::NarrowName(name);
  }
  EXPECT_EQ(Work(), Names{});
  EXPECT_EQ(Scratch(), (Names{"outside/", "sentinel", "work/"}));
  EXPECT_EQ(ReadAnsi((scratch_ / "sentinel").string()), "outside");
}

TEST_F(OutputTest, CreationFailures) {
  ASSERT_TRUE(::CreateDirectoryA("adir", nullptr));
  WriteAnsi("afile", "keep");
  EXPECT_FALSE(Extract(*root_, u"adir", "x")) << "a directory of that name";
  EXPECT_FALSE(Extract(*root_, u"afile\\x", "x")) << "a file where a directory is needed";
  EXPECT_FALSE(Extract(*root_, u"trailing\\", "x")) << "a name that ends in a separator";
  EXPECT_FALSE(Extract(*root_, u"\u0416.txt", "x")) << "'?' is no file name character";
  EXPECT_FALSE(Extract(*root_, u"a*b", "x")) << "nor is '*'";
  EXPECT_FALSE(Extract(*root_, test::Utf16(std::string(300, 'n')), "x")) << "too long";
  EXPECT_EQ(ReadAnsi("afile"), "keep");
  EXPECT_EQ(Work(), (Names{"adir/", "afile", "trailing/"}));
}

TEST_F(OutputTest, ReplacesFilesAndKeepsDirectories) {
  ASSERT_TRUE(Extract(*root_, u"d\\f.bin", "a much longer first content"));
  ASSERT_TRUE(Extract(*root_, u"D\\F.BIN", "short"));
  EXPECT_EQ(ReadAnsi("d\\f.bin"), "short");
  ASSERT_TRUE(Extract(*root_, u"d\\empty.bin", ""));
  EXPECT_EQ(ReadAnsi("d\\empty.bin"), "");
  std::string big(3 << 20, 'b');
  ASSERT_TRUE(Extract(*root_, u"d\\big.bin", big));
  EXPECT_EQ(ReadAnsi("d\\big.bin"), big);
  EXPECT_EQ(Work(), (Names{"d/", "d/big.bin", "d/empty.bin", "d/f.bin"}));
}

// Each file opened is checked by its final path, which gives long names: a short name of a file
// that exists is still that file, in a directory of a short name too.
TEST_F(OutputTest, AShortNameReachesItsFile) {
  ASSERT_TRUE(::CreateDirectoryA("longdirectoryname", nullptr));
  WriteAnsi("longdirectoryname\\plainlongname.bin", "old");
  wchar_t shortName[MAX_PATH];
  DWORD length = ::GetShortPathNameW(L"longdirectoryname\\plainlongname.bin", shortName, MAX_PATH);
  std::u16string name(reinterpret_cast<const char16_t*>(shortName), length < MAX_PATH ? length : 0);
  if (name.find(u'~') == std::u16string::npos) GTEST_SKIP() << "no short names on this volume";
  ASSERT_TRUE(Extract(*root_, name, "new")) << platform::NarrowName(name);
  EXPECT_EQ(ReadAnsi("longdirectoryname\\plainlongname.bin"), "new");
  EXPECT_EQ(Work(), (Names{"longdirectoryname/", "longdirectoryname/plainlongname.bin"}));
}

TEST_F(OutputTest, DirectoryRemovedDuringTheRunIsMadeAgain) {
  ASSERT_TRUE(Extract(*root_, u"d\\1.bin", "one"));
  fs::remove_all("d");
  ASSERT_TRUE(Extract(*root_, u"d\\2.bin", "two"));
  EXPECT_EQ(Work(), (Names{"d/", "d/2.bin"}));
}

// ---- Working directories of any name
// -------------------------------------------------------------

// A scratch directory holding a working directory of the test's choosing and, beside it, the
// directories that a lossy ANSI form of that name would reach; the root is taken in it.
class TNamedRoot {
 public:
  explicit TNamedRoot(const std::wstring& root, const std::vector<std::wstring>& siblings = {}) {
    for (const std::wstring& sibling : siblings) fs::create_directories(scratch_.Path() / sibling);
    fs::create_directories(scratch_.Path() / root);
    cwd_.emplace(scratch_.Path() / root);
    root_ = platform::OpenOutputRoot();
  }
  platform::TOutputRoot& Root() { return *root_; }
  Names Tree() const { return TreeWide(scratch_.Path().wstring()); }
  std::string Read(const std::wstring& relative) const {
    return ReadWide((scratch_.Path() / relative).wstring());
  }

 private:
  test::TScratchDir scratch_;
  std::optional<test::TWorkingDirectory> cwd_;
  platform::TOutputRootPtr root_;
};

TEST(NamedRoot, NothingLandsOutsideAWorkingDirectoryTheCodePageCannotName) {
  struct TCase {
    std::wstring root;
    std::vector<std::wstring> siblings;  // where the root's best-fit ANSI name leads
    Names outside;                       // what the scratch directory holds beside the root
  } cases[] = {
      {L"\uFF57ork", {L"work"}, {"work/"}},      // full-width w
      {L"a\uFF3Cb", {L"a\\b"}, {"a/", "a/b/"}},  // full-width reverse solidus
      {L"\u0416dir", {}, {}},                    // "?dir"
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.root));
    TNamedRoot scratch(c.root, c.siblings);
    for (const char16_t* name : {u"x.bin", u"sub\\y.bin", u"d\\..\\z.bin", u"long\\..\\dots..."}) {
      EXPECT_TRUE(Extract(scratch.Root(), name, "in")) << platform::NarrowName(name);
    }
    for (const char16_t* name :
         {u"..\\work\\w.bin", u"..\\a\\b\\w.bin", u"..\\a\\w.bin", u"..\\w.bin", u"..\\?dir\\w.bin",
          u"..\\\uFF57ork\\w.bin", u"..\\a\uFF3Cb\\w.bin", u"..\\\u0416dir\\w.bin"}) {
      EXPECT_FALSE(Extract(scratch.Root(), name, "out")) << platform::NarrowName(name);
    }
    Names tree = c.outside;
    std::string root = Utf8(c.root) + '/';
    for (const char* file : {"", "dots", "sub/", "sub/y.bin", "x.bin", "z.bin"}) {
      tree.push_back(root + file);
    }
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(scratch.Tree(), tree);
    EXPECT_EQ(scratch.Read(c.root + L"\\sub\\y.bin"), "in");
  }
}

// A name that climbs out and names the working directory again is the working directory, by the
// rule Windows itself compares names by: below a directory whose name the code page lacks, and in
// names that differ in case beyond ASCII.
TEST(NamedRoot, ClimbingBackInNamesTheSameDirectory) {
  struct TCase {
    std::wstring root;
    std::u16string back;       // climbs out and back in
    std::u16string elsewhere;  // climbs out into a look-alike
  } cases[] = {
      {L"\u0416dir\\in", u"..\\IN\\back.txt", u"..\\..\\?dir\\in\\x.txt"},
      {L"caf\u00E9", u"..\\CAF\u00C9\\back.txt", u"..\\CAFE\\x.txt"},
      {L"\u00FFdir", u"..\\\u0178DIR\\back.txt", u"..\\YDIR\\x.txt"},  // the capital is U+0178
      {L"\u0161dir", u"..\\\u0160DIR\\back.txt", u"..\\SDIR\\x.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.root));
    TNamedRoot scratch(c.root);
    Names before = scratch.Tree();
    EXPECT_FALSE(Extract(scratch.Root(), c.elsewhere, "out"));
    EXPECT_EQ(scratch.Tree(), before);
    EXPECT_TRUE(Extract(scratch.Root(), c.back, "back"));
    EXPECT_EQ(scratch.Read(c.root + L"\\back.txt"), "back");
  }
}

// The name is resolved lexically before Windows sees it, so only a result longer than the path
// limit fails, however long the name; in a working directory of either kind.
TEST(NamedRoot, OnlyAResultPastThePathLimitIsTooLong) {
  for (const std::wstring& root : {std::wstring(L"work"), std::wstring(L"\u0416dir")}) {
    SCOPED_TRACE(Utf8(root));
    TNamedRoot scratch(root);
    std::u16string climbs;
    for (int i = 0; i < 100; ++i) climbs += u"a\\..\\";
    EXPECT_TRUE(Extract(scratch.Root(), climbs + u"w48.bin", "short"));
    EXPECT_EQ(scratch.Read(root + L"\\w48.bin"), "short");
    // A result that fills the path limit fails; one a little shorter does not.
    DWORD rootLength = ::GetCurrentDirectoryW(0, nullptr) - 1;
    std::u16string deep;
    while (rootLength + deep.size() + 10 < MAX_PATH) deep += u"\\d";
    deep = deep.substr(1);
    EXPECT_TRUE(Extract(scratch.Root(), climbs + deep + u"\\f.bin", "deep"));
    EXPECT_FALSE(Extract(scratch.Root(), deep + u"\\long-name.bin", "too long"));
  }
}

// ---- Share modes --------------------------------------------------------------------------------

TEST_F(OutputTest, OthersMayReadTheOpenArchiveButNotWriteIt) {
  WriteAnsi("a.res", "archive bytes");
  platform::TArchiveFile archive;
  ASSERT_TRUE(platform::OpenArchive("a.res", &archive));
  HANDLE reader = Open("a.res", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  HANDLE writer = Open("a.res", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  // Nor can the run itself replace it.
  EXPECT_FALSE(Extract(*root_, u"a.res", "clobbered", archive));
  EXPECT_FALSE(Extract(*root_, u"x\\..\\A.RES", "clobbered", archive));
  archive.Close();
  EXPECT_EQ(ReadAnsi("a.res"), "archive bytes");
  // Once closed, nothing of the run holds it.
  writer = Open("a.res", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
}

TEST_F(OutputTest, AnArchiveThatAnotherHoldsForWritingIsNotAccessible) {
  WriteAnsi("a.res", "archive bytes");
  struct TCase {
    DWORD access;
    DWORD share;
    bool opens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, 0, false},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, false},
  };
  for (const TCase& c : cases) {
    HANDLE other = Open("a.res", c.access, c.share, OPEN_EXISTING);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    platform::TArchiveFile archive;
    EXPECT_EQ(platform::OpenArchive("a.res", &archive), c.opens) << c.access << " " << c.share;
    ::CloseHandle(other);
  }
  platform::TArchiveFile missing;
  EXPECT_FALSE(platform::OpenArchive("missing.res", &missing));
  EXPECT_FALSE(IsFile("missing.res")) << "opening never creates";
}

TEST_F(OutputTest, OnlyADiskFileOpensAsAnArchive) {
  std::string pipe = "\\\\.\\pipe\\unres-test-" + std::to_string(::GetCurrentProcessId());
  HANDLE server =
      ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  for (const std::string& path :
       {std::string("nul"), std::string("NUL"), std::string("\\\\.\\nul"), pipe}) {
    platform::TArchiveFile archive;
    EXPECT_FALSE(platform::OpenArchive(path, &archive)) << path;
  }
  ::CloseHandle(server);
  WriteAnsi("disk.res", "x");
  platform::TArchiveFile archive;
  EXPECT_TRUE(platform::OpenArchive("disk.res", &archive));
}

TEST_F(OutputTest, OthersMayReadAndWriteAnOutputFileWhileItIsWritten) {
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"out.bin", &path));
  platform::TOutputFile file;
  ASSERT_EQ(platform::CreateOutputFile(*root_, path, platform::TArchiveFile(), platform::cdReplace,
                                       &file),
            platform::crCreated);
  HANDLE other = Open("out.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      OPEN_EXISTING);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(file.Write("data", 4));
  file.Close();
  if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  EXPECT_EQ(ReadAnsi("out.bin"), "data");
  // A file that another holds without sharing writing cannot be created over.
  other = Open("out.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::CreateOutputFile(*root_, path, platform::TArchiveFile(), platform::cdReplace,
                                       &file),
            platform::crFailed);
  ::CloseHandle(other);
  EXPECT_EQ(ReadAnsi("out.bin"), "data");
}

// ---- Reads --------------------------------------------------------------------------------------

TEST_F(OutputTest, ReadsTellFullShortAndFailedApart) {
  WriteAnsi("a.res", "0123456789");
  platform::TArchiveFile archive;
  ASSERT_TRUE(platform::OpenArchive("a.res", &archive));
  struct TCase {
    std::int64_t offset;
    std::size_t size;
    platform::TReadStatus status;
    std::string bytes;
  } cases[] = {
      {0, 10, platform::rsFull, "0123456789"},
      {3, 4, platform::rsFull, "3456"},
      {0, 0, platform::rsFull, ""},
      {8, 5, platform::rsShort, "89"},
      {10, 1, platform::rsShort, ""},
      {0x7FFFFFF0, 0x40, platform::rsShort, ""},
      {0x7FFFFFFF, 1, platform::rsShort, ""},
      // Past 2 GiB and past 4 GiB: never taken as negative, never wrapped onto the file's start.
      {0x80000000LL, 4, platform::rsShort, ""},
      {0x100000000LL, 4, platform::rsShort, ""},
      {-1, 1, platform::rsFailed, ""},
      {INT64_MIN, 1, platform::rsFailed, ""},
  };
  for (const TCase& c : cases) {
    std::string buffer(c.size, '\0');
    std::size_t got = 99;
    EXPECT_EQ(archive.ReadAt(c.offset, buffer.data(), c.size, &got), c.status) << c.offset;
    EXPECT_EQ(buffer.substr(0, got), c.bytes) << c.offset;
  }
  // A failed read in between leaves the next read unaffected.
  std::string buffer(2, '\0');
  std::size_t got = 0;
  EXPECT_EQ(archive.ReadAt(1, buffer.data(), 2, &got), platform::rsFull);
  EXPECT_EQ(buffer, "12");
}

// ---- Times --------------------------------------------------------------------------------------

// 2000-01-01 00:00:00.1234567 as a file time.
constexpr std::uint64_t kY2K = (946684800ULL + 11644473600ULL) * 10000000ULL + 1234567;

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct TTimes {
  std::uint64_t creation = 0, access = 0, write = 0;
};

TTimes Times(const std::string& name) {
  TTimes times;
  HANDLE file = Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << name;
  FILETIME creation, access, write;
  if (::GetFileTime(file, &creation, &access, &write)) {
    times = {Ticks(creation), Ticks(access), Ticks(write)};
  }
  ::CloseHandle(file);
  return times;
}

// The entry time converted as Windows converts local file times now.
std::uint64_t Utc(std::uint64_t local) {
  FILETIME in{static_cast<DWORD>(local & 0xFFFFFFFF), static_cast<DWORD>(local >> 32)};
  FILETIME out{};
  EXPECT_TRUE(::LocalFileTimeToFileTime(&in, &out));
  return Ticks(out);
}

TEST_F(OutputTest, AllThreeTimesAreSet) {
  ASSERT_TRUE(Extract(*root_, u"sub\\t.bin", "x"));
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"sub\\t.bin", &path));
  platform::ApplyEntryTime(*root_, path, kY2K);
  TTimes times = Times("sub\\t.bin");
  EXPECT_EQ(times.write, Utc(kY2K));
  EXPECT_EQ(times.access, Utc(kY2K));
  // Wine cannot record a creation time on a Linux file system and reports the last-write time in
  // its place, so under Wine this holds whenever the line above does; on Windows it is checked.
  EXPECT_EQ(times.creation, Utc(kY2K));
}

TEST_F(OutputTest, AFileHeldOpenByAnotherKeepsItsTimes) {
  ASSERT_TRUE(Extract(*root_, u"held.bin", "x"));
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"held.bin", &path));
  TTimes before = Times("held.bin");
  ASSERT_NE(before.write, Utc(kY2K));
  // Another process reading the file (and letting others read and write it) is enough.
  HANDLE other = Open("held.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  platform::ApplyEntryTime(*root_, path, kY2K);
  ::CloseHandle(other);
  TTimes after = Times("held.bin");
  EXPECT_EQ(after.write, before.write);
  EXPECT_EQ(after.creation, before.creation);
  // Released, it takes the entry time.
  platform::ApplyEntryTime(*root_, path, kY2K);
  EXPECT_EQ(Times("held.bin").write, Utc(kY2K));
}

TEST_F(OutputTest, TimesOfAMissingFileOrANameRefusedAreSilent) {
  platform::TOutputPath path;
  ASSERT_TRUE(ResolveOutputPath(*root_, u"gone.bin", &path));
  platform::ApplyEntryTime(*root_, path, kY2K);
  EXPECT_FALSE(IsFile("gone.bin")) << "applying a time never creates the file";
  ASSERT_TRUE(Extract(*root_, u"far.bin", "x"));
  ASSERT_TRUE(ResolveOutputPath(*root_, u"far.bin", &path));
  // Times Windows cannot hold, or takes as "leave unchanged": no crash, the file is intact.
  platform::ApplyEntryTime(*root_, path, UINT64_MAX);
  platform::ApplyEntryTime(*root_, path, 0);
  EXPECT_EQ(ReadAnsi("far.bin"), "x");
}

}  // namespace
}  // namespace unres
