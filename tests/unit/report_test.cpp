// The lines of the report: every line it can print, each at its indent, and every line an entry's
// failure can print within the room that the loop over threads keeps for it, the formatted ones at
// their extremes included.
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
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

}  // namespace
}  // namespace unres
