// The lines of the report: every line an entry's failure can print fits the room that the loop
// over threads keeps for it, the formatted ones at their extremes included.
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace unres {
namespace {

TEST(ReportLines, EveryEntryFailureLineFitsItsRoom) {
  std::vector<std::string> lines = {
      std::string(rlFileReadError),        std::string(rlDecompressionError),
      std::string(rlFileCreationError),    std::string(rlFileWriteError),
      UnsupportedCompressionLine(INT_MIN), UnsupportedCompressionLine(INT_MAX),
      UnsupportedCompressionLine(1),       EntryNoMemoryLine(INT_MIN),
      EntryNoMemoryLine(INT_MAX),          EntryNoMemoryLine(0),
  };
  std::size_t longest = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), kLongestEntryFailureLine) << line;
    longest = std::max(longest, line.size());
  }
  EXPECT_EQ(EntryNoMemoryLine(INT_MIN), "    not enough memory to allocate -2147483648 bytes");
  EXPECT_EQ(UnsupportedCompressionLine(INT_MIN), "    unsupported compression type -2147483648");
  // The room is the longest line, and no more than a little over it.
  EXPECT_GE(longest + 16, kLongestEntryFailureLine);
}

}  // namespace
}  // namespace unres
