// The entry-name rules that hold on every platform: the lexical resolution itself, and names
// through the whole resolution under a real working directory, with a row per platform where the
// platforms differ.
#include "extract/entry_name.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/output_fixture.h"

namespace unres {
namespace {

constexpr bool kWindows = UNRES_TEST_WINDOWS != 0;

TEST(ResolveEntryName, LexicalResolution) {
  struct TCase {
    const char* name;
    std::size_t climb;
    std::vector<std::string> components;
    bool namesDirectory = false;
  } cases[] = {
      {.name = "file.bin", .climb = 0, .components = {"file.bin"}},
      {.name = "a\\b/c", .climb = 0, .components = {"a", "b", "c"}},
      {.name = "a\\\\b//c", .climb = 0, .components = {"a", "b", "c"}},
      {.name = ".\\a\\.\\b", .climb = 0, .components = {"a", "b"}},
      {.name = "a\\..\\b", .climb = 0, .components = {"b"}},
      {.name = "..\\..\\a", .climb = 2, .components = {"a"}},
      {.name = "a\\..\\..\\b\\..\\..\\c", .climb = 2, .components = {"c"}},
      {.name = "a\\..", .climb = 0, .components = {}},
      {.name = "dir\\", .climb = 0, .components = {"dir"}, .namesDirectory = true},
      {.name = "a/b/", .climb = 0, .components = {"a", "b"}, .namesDirectory = true},
      {.name = "...\\. .\\x", .climb = 0, .components = {"...", ". .", "x"}},
      {.name = "1:y", .climb = 0, .components = {"1:y"}},
      {.name = "k\\c:d", .climb = 0, .components = {"k", "c:d"}},
  };
  for (const TCase& c : cases) {
    TEntryPath path;
    ASSERT_TRUE(ResolveEntryName(c.name, &path)) << c.name;
    EXPECT_EQ(path.climb, c.climb) << c.name;
    EXPECT_EQ(path.components, c.components) << c.name;
    EXPECT_EQ(path.namesDirectory, c.namesDirectory) << c.name;
  }
}

TEST(ResolveEntryName, Refusals) {
  for (std::string_view name :
       {std::string_view(""), std::string_view("\\x"), std::string_view("/x"),
        std::string_view("\\\\server\\share\\x"), std::string_view("C:\\x"),
        std::string_view("c:x"), std::string_view("Z:"), std::string_view("a\0b", 3)}) {
    TEntryPath path;
    EXPECT_FALSE(ResolveEntryName(name, &path)) << name;
  }
}

// Names through conversion, lexical resolution and the platform's placement. `lands` is the file
// written, relative to the working directory with '/' between components; nullopt: refused, and
// nothing is created.
struct TPlatformRow {
  std::u16string name;
  std::optional<std::string> posix = std::nullopt;
  std::optional<std::string> windows = std::nullopt;
};

class EntryNameContract : public test::OutputTest {};

TEST_F(EntryNameContract, NamesLandInsideOrAreRefused) {
  const TPlatformRow rows[] = {
      {.name = u"file.bin", .posix = "file.bin", .windows = "file.bin"},
      {.name = u"sub\\dir\\file.bin", .posix = "sub/dir/file.bin", .windows = "sub/dir/file.bin"},
      {.name = u"sub/dir/two.bin", .posix = "sub/dir/two.bin", .windows = "sub/dir/two.bin"},
      {.name = u"a\\..\\b.bin", .posix = "b.bin", .windows = "b.bin"},
      {.name = u".\\c.bin", .posix = "c.bin", .windows = "c.bin"},
      {.name = u"d\\\\e.bin", .posix = "d/e.bin", .windows = "d/e.bin"},
      {.name = u"..\\work\\back.bin", .posix = "back.bin", .windows = "back.bin"},
      // The working directory in other letters: the same directory where names fold case.
      {.name = u"..\\WORK\\upper.bin", .posix = std::nullopt, .windows = "upper.bin"},
      // ':' is an ordinary character on POSIX, an alternate data stream on Windows.
      {.name = u"1:y.bin", .posix = "1:y.bin", .windows = std::nullopt},
      {.name = u"k\\c:d.bin", .posix = "k/c:d.bin", .windows = std::nullopt},
      // Refused everywhere: empty, absolute, drive designators, climbing out.
      {.name = u""},
      {.name = u"..\\x.bin"},
      {.name = u"\\x.bin"},
      {.name = u"/x.bin"},
      {.name = u"C:\\x.bin"},
      {.name = u"c:x.bin"},
      {.name = u".."},
      {.name = u"."},
      {.name = u"a\\.."},
      {.name = u"new\\..\\..\\x.bin"},
      {.name = u"..\\work"},
      {.name = u"..\\work-x\\f"},
      {.name = u"..\\outside\\x.bin"},
      {.name = u"../../../../../../../../../../../../tmp/x.bin"},
  };
  for (const TPlatformRow& row : rows) {
    const std::optional<std::string>& lands = kWindows ? row.windows : row.posix;
    std::string shown = platform::NarrowName(row.name);
    EXPECT_EQ(test::Extract(*root_, row.name, "content"), lands.has_value()) << shown;
    if (lands) {
      EXPECT_EQ(test::ReadBytes(*lands), "content") << shown;
    }
  }
  EXPECT_EQ(Outside(), std::vector<std::string>{});
  EXPECT_EQ(Scratch().size(), Work().size() + 3) << "only work/, outside/ and sentinel beside";
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "work-x"));
  EXPECT_EQ(test::ReadBytes(scratch_ / "sentinel"), "outside");
}

// Control characters: shown as '?' in the report, refused as file names, with nothing created for
// them; the characters just outside each range are ordinary.
TEST_F(EntryNameContract, ControlCharactersAreShownAsQuestionMarksAndRefused) {
  const struct {
    std::u16string name;
    std::u16string shown;
    bool refused;
  } rows[] = {
      {u"evil\n    decompression error", u"evil?    decompression error", true},
      {u"\x1b[2J\x1b]0;title\x07", u"?[2J?]0;title?", true},
      {u"\x01\x1f\r", u"???", true},
      {u"del\x7f", u"del?", true},
      {u"c1\x80\x9b[31m\x9f", u"c1??[31m?", true},
      {u"sub\t\\f.bin", u"sub?\\f.bin", true},
      {u" ~.bin", u" ~.bin", false},
      {u"\u00A0\u00FF.bin", u"\u00A0\u00FF.bin", false},
  };
  std::size_t created = 0;
  for (const auto& row : rows) {
    std::string shown = platform::NarrowName(row.shown);
    EXPECT_EQ(ReportedName(row.name), shown);
    EXPECT_EQ(test::Extract(*root_, row.name, "content"), !row.refused) << shown;
    if (!row.refused) ++created;
  }
  EXPECT_EQ(Work().size(), created) << "one file per accepted name, nothing for a refused one";
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

}  // namespace
}  // namespace unres
