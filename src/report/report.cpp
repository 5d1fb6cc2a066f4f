#include "report/report.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace unres {
namespace {

constexpr std::size_t kFlushThreshold = std::size_t{64} * 1024;

struct TReportState {
  std::string pending;
  std::string* capture = nullptr;
  int interactive = -1;  // unknown until the first line
  bool cut = false;      // interrupted, standard output stopped taking lines: none goes out again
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
