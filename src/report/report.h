// The console report: the only thing unres writes to standard output. Every line goes through
// ReportLine, which adds the platform's line break. Lines are buffered and written in large blocks;
// on a terminal each line is written as it is made. Also the failure that ends the run, which every
// layer that reports may raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace unres {

// A failure that no caller handles: it ends the run with exit status 1.
class TFatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Report lines, exactly as the user sees them (placeholders filled by the callers).
inline constexpr std::string_view rlWrongArguments = "Incorrect number of parameters.";
inline constexpr std::string_view rlNotAccessible = "  not accessible";
inline constexpr std::string_view rlNotValid = "  not a valid RES file";
inline constexpr std::string_view rlDirectorySeekError = "  directory seek error";
inline constexpr std::string_view rlDirectoryNoMemory = "  not enough memory to allocate directory";
inline constexpr std::string_view rlDirectoryReadError = "directory read error";
inline constexpr std::string_view rlFileReadError = "    file read error";
inline constexpr std::string_view rlDecompressionError = "    decompression error";
inline constexpr std::string_view rlFileCreationError = "    file creation error";
inline constexpr std::string_view rlFileWriteError = "    file write error";
std::string NoMatchesLine(std::string_view mask);
std::string UnsupportedCompressionLine(int code);
std::string EntryNoMemoryLine(int size);

// The listing of an archive (unres -l), after its path line: the heading, one line per entry, the
// count and total of sizes. Every column is wide enough for any value of its field, so that the
// columns line up whatever the archive records; the name comes last, as a name line shows it.
inline constexpr std::string_view rlListHeading =
    "  Size        Packed      Method           Time                 Name";
std::string ListEntryLine(std::int32_t size, std::int32_t packedSize, std::string_view method,
                          std::uint64_t time, std::string_view name);
std::string ListTotalLine(std::size_t entries, std::int64_t totalSize);

// An entry time, 100-ns ticks since 1601-01-01 in local time, as local "YYYY-MM-DD HH:MM:SS" (a
// year past 9999 takes five digits), with no conversion: the ticks are already local.
std::string LocalTimeText(std::uint64_t ticks);

// No line that an entry's failure reports is longer ("    not enough memory to allocate
// -2147483648 bytes" is the longest), so that the report's room for an entry's lines is known
// before the entry starts.
inline constexpr std::size_t kLongestEntryFailureLine = 64;

// Appends `text` and a line break to the report. Throws TFatalError when standard output fails,
// unless the run is interrupted: from then on standard output is given only what it takes without
// waiting, and from the first line it does not take on, nothing.
void ReportLine(std::string_view text);

// ReportLine for a line that tells of a problem (every line of the catalogue above but a path, a
// name and the listing's), counted so that a run can end with a status that says whether there
// was one. An entry's name may read like a problem line: only the caller knows which it is.
void ReportProblem(std::string_view text);
std::size_t ProblemsReported();

// Obtains the storage of the lines held before a write, so that lines within ReportRoom never
// allocate. Throws std::bad_alloc.
void ReserveReport();

// How many bytes of lines (line breaks included) can be added without allocating and, unless the
// report is written line by line on a terminal, before it next writes to standard output;
// SIZE_MAX when it is captured.
std::size_t ReportRoom();

// Whether adding a line of `bytes` (its line break included) writes to standard output, where a
// write may block: on a terminal, every line does; elsewhere, the one that fills the buffer.
bool ReportWouldWrite(std::size_t bytes);

// Writes out whatever the report still holds; fails as ReportLine does.
void FlushReport();

// Sends report lines (each followed by '\n') to `sink` instead of standard output, until called
// again with nullptr. Lets tests and fuzz targets see exactly what was reported.
void CaptureReport(std::string* sink);

}  // namespace unres
