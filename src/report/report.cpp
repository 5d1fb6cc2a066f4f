#include "report/report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace unres {
namespace {

// Lines are written out a megabyte at a time. An entry whose lines come after the next write
// starts only once that write is made (a write that fails ends the run there), so the threads
// drain the works at each write: the fewer, the less they wait.
constexpr std::size_t kFlushThreshold = std::size_t{1} << 20;

struct TReportState {
  std::string pending;
  std::string* capture = nullptr;
  int interactive = -1;  // unknown until the first line
  std::size_t problems = 0;
  bool cut = false;  // interrupted, standard output stopped taking lines: none goes out again
};

TReportState& State() {
  static TReportState state;
  return state;
}

// After an interruption the run only finishes what it has started: lines go out while standard
// output takes them without waiting, and from the first that it does not take (or cannot take)
// on, none does, so that what it shows is a prefix of the report. No failure is thrown then.
void WriteWithoutWaiting(TReportState& state) {
  std::string_view lines = state.pending;
  while (!state.cut && !lines.empty()) {
    std::size_t end = std::min(lines.find('\n'), lines.size() - 1) + 1;
    if (platform::WriteStdoutWithoutWaiting(lines.substr(0, end)) != end) state.cut = true;
    lines.remove_prefix(end);
  }
  state.pending.clear();
}

void WritePending(TReportState& state) {
  if (state.pending.empty()) return;
  if (platform::Interrupted()) {
    WriteWithoutWaiting(state);
    return;
  }
  // Cleared before a failure is thrown, so that it is reported once and never written again on
  // the way out; the storage is kept for the lines that follow.
  bool written = platform::WriteStdout(state.pending);
  state.pending.clear();
  if (written) return;
  // An interruption cut the write short while it waited.
  if (platform::Interrupted()) {
    state.cut = true;
    return;
  }
  throw TFatalError("cannot write to standard output");
}

}  // namespace

std::string NoMatchesLine(std::string_view mask) {
  std::string line = "No matches for \"";
  line.append(mask);
  line += '"';
  return line;
}

std::string UnsupportedCompressionLine(int code) {
  return "    unsupported compression type " + std::to_string(code);
}

std::string EntryNoMemoryLine(int size) {
  return "    not enough memory to allocate " + std::to_string(size) + " bytes";
}

namespace {

// `text` padded with spaces to `width` (left-aligned), and one space after it.
void AppendColumn(std::string& line, std::string_view text, std::size_t width) {
  line.append(text);
  line.append(text.size() < width ? width - text.size() + 1 : 1, ' ');
}

}  // namespace

// The widths follow the heading: 11 for a signed 32-bit number ("-2147483648"), 16 for "code"
// and one, 20 for a time whose year has five digits.
std::string ListEntryLine(std::int32_t size, std::int32_t packedSize, std::string_view method,
                          std::uint64_t time, std::string_view name) {
  std::string line(2, ' ');
  AppendColumn(line, std::to_string(size), 11);
  AppendColumn(line, std::to_string(packedSize), 11);
  AppendColumn(line, method, 16);
  AppendColumn(line, LocalTimeText(time), 20);
  line.append(name);
  return line;
}

std::string ListTotalLine(std::size_t entries, std::int64_t totalSize) {
  return "  entries: " + std::to_string(entries) + ", total size: " + std::to_string(totalSize);
}

std::string LocalTimeText(std::uint64_t ticks) {
  std::uint64_t seconds = ticks / 10000000;
  std::uint64_t days = seconds / 86400;
  std::uint64_t inDay = seconds % 86400;
  // Days to a civil date, by 400-year eras of 146097 days counted from 1600-03-01 (an era's first
  // day; years counted from March end with their leap day).
  std::uint64_t shifted = days + 306;  // 1601-01-01 is 306 days after 1600-03-01
  std::uint64_t era = shifted / 146097;
  std::uint64_t dayOfEra = shifted % 146097;
  std::uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  std::uint64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  std::uint64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  std::uint64_t year = 1600 + era * 400 + yearOfEra + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day),
                static_cast<unsigned>(inDay / 3600), static_cast<unsigned>(inDay / 60 % 60),
                static_cast<unsigned>(inDay % 60));
  return text;
}

void ReportLine(std::string_view text) {
  TReportState& state = State();
  if (state.capture != nullptr) {
    state.capture->append(text);
    *state.capture += '\n';
    return;
  }
  if (state.interactive < 0) state.interactive = platform::StdoutIsInteractive() ? 1 : 0;
  state.pending.append(text);
  state.pending.append(platform::LineBreak());
  if (state.interactive == 1 || state.pending.size() >= kFlushThreshold) WritePending(state);
}

void ReportProblem(std::string_view text) {
  ++State().problems;
  ReportLine(text);
}

std::size_t ProblemsReported() { return State().problems; }

void ReserveReport() {
  TReportState& state = State();
  if (state.capture == nullptr) state.pending.reserve(kFlushThreshold);
}

std::size_t ReportRoom() {
  TReportState& state = State();
  if (state.capture != nullptr) return SIZE_MAX;
  if (state.interactive < 0) state.interactive = platform::StdoutIsInteractive() ? 1 : 0;
  // What appends without allocating; and, where lines are held, what appends without a write
  // (ReportLine leaves less than the threshold pending).
  std::size_t room = state.pending.capacity() - state.pending.size();
  if (state.interactive == 1) return room;
  return std::min(room, kFlushThreshold - 1 - state.pending.size());
}

bool ReportWouldWrite(std::size_t bytes) {
  TReportState& state = State();
  if (state.capture != nullptr) return false;
  if (state.interactive < 0) state.interactive = platform::StdoutIsInteractive() ? 1 : 0;
  return state.interactive == 1 || state.pending.size() + bytes >= kFlushThreshold;
}

void FlushReport() { WritePending(State()); }

void CaptureReport(std::string* sink) { State().capture = sink; }

}  // namespace unres
