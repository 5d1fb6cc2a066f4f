// Tables of cases that more than one level of the tests runs: in process, against the function that
// decides (directory loading, payload decoding, each decoder), and through the binary, for the
// report line, its scope and the files left behind. A case is added here once and runs everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace unres::test {

// What opening an archive makes of a file that ends at its header or its directory.
enum class TLoadOutcome {
  kEmpty,         // a valid header and no entries: nothing to extract, no line
  kNotAnArchive,  // the header check refuses it: "  not a valid RES file"
  kSeekError,     // a negative directory offset: "  directory seek error"
  kNoMemory,      // the directory cannot be allocated: "  not enough memory to allocate directory"
  kReadError,     // the directory ends before its last entry: "directory read error"
  kFatal,         // a negative entry count: the run ends ("unres: negative directory entry count")
};

struct TLoadCase {
  std::string id = {};  // a name that can serve as a file name
  std::string bytes = {};
  TLoadOutcome outcome = TLoadOutcome::kEmpty;
};

// Signatures refused, header fields (negative offsets, huge and negative counts, empty
// directories anywhere) and directories cut short.
std::vector<TLoadCase> LoadCases();

// The report's lines after the archive's own for `outcome` ("" for kEmpty and kFatal).
std::string ReportOf(TLoadOutcome outcome);

struct TDecodeCase {
  std::string id = {};                     // a name that can serve as a file name
  std::string stream = {};                 // the payload
  std::size_t size = 0;                    // the size it must inflate to
  std::optional<std::string> output = {};  // what it decodes to; none when it must be refused
};

// zlib payloads: good only for one complete stream that inflates to exactly the size asked.
std::vector<TDecodeCase> DecodeCases();

}  // namespace unres::test
