// The lines of the report: every line it can print, each at its indent, and every line an entry's
// failure can print within the room that the loop over threads keeps for it, the formatted ones at
// their extremes included.
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace unres {
namespace {

TEST(ReportLines, EveryLineHasItsIndentAndFitsTheLongest) {
  struct TLine {
    std::string text;
    std::size_t indent;  // leading spaces
    bool entry;          // reported for an entry, within the room kept for its failure
  };
  const std::vector<TLine> lines = {
      // The run's own lines.
      {std::string(rlWrongArguments), 0, false},
      {NoMatchesLine("*.res"), 0, false},
      {NoMatchesLine(""), 0, false},
      // An archive's.
      {std::string(rlNotAccessible), 2, false},
      {std::string(rlNotValid), 2, false},
      {std::string(rlDirectorySeekError), 2, false},
      {std::string(rlDirectoryNoMemory), 2, false},
      {std::string(rlDirectoryReadError), 0, false},
      // An entry's.
      {std::string(rlFileReadError), 4, true},
      {std::string(rlDecompressionError), 4, true},
      {std::string(rlFileCreationError), 4, true},
      {std::string(rlFileWriteError), 4, true},
      {UnsupportedCompressionLine(INT_MIN), 4, true},
      {UnsupportedCompressionLine(INT_MAX), 4, true},
      {UnsupportedCompressionLine(1), 4, true},
      {EntryNoMemoryLine(INT_MIN), 4, true},
      {EntryNoMemoryLine(INT_MAX), 4, true},
      {EntryNoMemoryLine(0), 4, true},
  };
  std::size_t longest = 0;
  for (const TLine& line : lines) {
    EXPECT_EQ(line.text.find_first_not_of(' '), line.indent) << line.text;
    EXPECT_EQ(line.text.find_last_not_of(' '), line.text.size() - 1) << line.text;
    EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
    // No line of fixed text is longer than an entry's longest failure line.
    EXPECT_LE(line.text.size(), kLongestEntryFailureLine) << line.text;
    if (line.entry) longest = std::max(longest, line.text.size());
  }
  EXPECT_EQ(NoMatchesLine("a \"b\"*"), "No matches for \"a \"b\"*\"") << "the mask as typed";
  EXPECT_EQ(EntryNoMemoryLine(INT_MIN), "    not enough memory to allocate -2147483648 bytes");
  EXPECT_EQ(EntryNoMemoryLine(INT_MAX), "    not enough memory to allocate 2147483647 bytes");
  EXPECT_EQ(UnsupportedCompressionLine(INT_MIN), "    unsupported compression type -2147483648");
  EXPECT_EQ(UnsupportedCompressionLine(INT_MAX), "    unsupported compression type 2147483647");
  // The room is the longest line, and no more than a little over it.
  EXPECT_GE(longest + 16, kLongestEntryFailureLine);
}

// Local ticks are shown as they are, with no time zone: leap years by the Gregorian rules, the
// first and the last tick, a fraction of a second dropped.
TEST(ReportLines, LocalTimeText) {
  struct TCase {
    std::uint64_t ticks;
    const char* text;
  };
  const std::vector<TCase> cases = {
      {0, "1601-01-01 00:00:00"},
      {315359990000000, "1601-12-31 23:59:59"},
      {94405824000000000, "1900-03-01 00:00:00"},  // 1900 has no February 29th
      {125963423999999999, "2000-02-29 23:59:59"},
      {132367124967890123, "2020-06-15 16:34:56"},
      {133801200000000000, "2024-12-31 12:00:00"},
      {157520159990000000, "2100-02-28 23:59:59"},
      {2650467743990000000, "9999-12-31 23:59:59"},
      {2650467744000000000, "10000-01-01 00:00:00"},
      {UINT64_MAX, "60056-05-28 05:36:10"},
  };
  for (const TCase& c : cases) EXPECT_EQ(LocalTimeText(c.ticks), c.text) << c.ticks;
}

// Every column holds the widest value of its field, so the name starts where the heading's does.
TEST(ReportLines, ListingColumnsLineUp) {
  const std::size_t nameColumn = rlListHeading.find("Name");
  const std::vector<std::string> lines = {
      ListEntryLine(0, 0, "stored", 0, "a"),
      ListEntryLine(INT_MIN, INT_MIN, "code -2147483648", UINT64_MAX, "b"),
      ListEntryLine(INT_MAX, 12, "zlib", 132367124967890123, "c"),
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_not_of(' '), 2U) << line;
    EXPECT_EQ(line.size(), nameColumn + 1) << line;
  }
  EXPECT_EQ(lines[2], "  2147483647  12          zlib             2020-06-15 16:34:56  c");
  EXPECT_EQ(ListTotalLine(3, -5), "  entries: 3, total size: -5");
  EXPECT_EQ(ListTotalLine(0, 0), "  entries: 0, total size: 0");
}

}  // namespace
}  // namespace unres
