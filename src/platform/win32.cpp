// The Win32 half of the platform seam, but for output files (win32_output.cpp): the process, its
// threads, names, the directory search and the archive, through the kernel32 services' ANSI
// forms, so that every path is in the ANSI code page like the report. The UTF-16 forms serve only
// to tell whether the code page holds a name exactly: each match of the directory search.
#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_io.h"

// The command line reaches main exactly as the user typed it: the C runtime must not expand
// wildcards in arguments, since the mask is ours to expand.
extern "C" {
int _dowildcard = 0;
}

namespace unres::platform {

using win32::Ansi;
using win32::ExactAnsi;
using win32::Handle;
using win32::kMaxTransfer;
using win32::Stored;
using win32::Wide;
using win32::WriteAll;

bool win32::WriteAll(HANDLE handle, const char* data, std::size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min(size, kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

std::string win32::Ansi(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  if (wide.size() > static_cast<std::size_t>(INT_MAX / 4)) return std::string(wide.size(), '?');
  int wideLength = static_cast<int>(wide.size());
  int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, nullptr,
                                     0, "?", nullptr);
  if (length <= 0) return std::string(wide.size(), '?');
  std::string out(static_cast<std::size_t>(length), '\0');
  length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, out.data(),
                                 length, "?", nullptr);
  if (length <= 0) return std::string(wide.size(), '?');
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::size_t win32::NextChar(std::string_view ansi, std::size_t at) {
  bool lead = at + 1 < ansi.size() && ::IsDBCSLeadByte(static_cast<BYTE>(ansi[at]));
  return at + (lead ? 2 : 1);
}

std::wstring win32::Wide(std::string_view ansi) {
  if (ansi.empty() || ansi.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
  int ansiLength = static_cast<int>(ansi.size());
  int length = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansiLength, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  length = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansiLength, out.data(), length);
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

bool win32::ExactAnsi(std::wstring_view wide, std::string* ansi) {
  *ansi = Ansi(wide);
  return !wide.empty() && Wide(*ansi) == wide;
}

// ---- Process ------------------------------------------------------------------------------------

namespace {

// The status that a process ended by a console interrupt has (STATUS_CONTROL_C_EXIT).
constexpr UINT kInterruptedStatus = 0xC000013AU;

// Set by the console's handler thread when an interrupt came.
std::atomic<bool> interrupted{false};

// Runs on a thread of its own that the system starts for each console event. A second Ctrl-C or
// Ctrl-Break ends the process at once. When the console closes (or the user logs off, or the system
// shuts down) the system ends the process within seconds of this handler's start, or as soon as
// it returns: it waits for the run to end the process itself, which it does once the entries it
// has started are written, unless those seconds run out first.
BOOL WINAPI NoteConsoleEvent(DWORD event) {
  bool again = interrupted.exchange(true);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (again) ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
      return TRUE;
    default:
      ::Sleep(INFINITE);
      return TRUE;
  }
}

}  // namespace

void InitProcess() {
  // A Ctrl-C that the process was started to ignore (a new process group) never reaches it.
  ::SetConsoleCtrlHandler(NoteConsoleEvent, TRUE);
}

bool Interrupted() { return interrupted.load(); }

void EndAsInterrupted() { ::ExitProcess(kInterruptedStatus); }

std::string_view LineBreak() { return "\r\n"; }

bool WriteStdout(std::string_view data) {
  return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), data.data(), data.size());
}

std::size_t WriteStdoutWithoutWaiting(std::string_view data) {
  // A file and a console take what they are given. A pipe that its reader has stopped reading
  // would make a write wait, and tells no writer how much it would take: it is given nothing.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) == FILE_TYPE_PIPE) {
    return 0;
  }
  return WriteAll(out, data.data(), data.size()) ? data.size() : 0;
}

bool WriteStderr(std::string_view data) {
  return WriteAll(::GetStdHandle(STD_ERROR_HANDLE), data.data(), data.size());
}

bool StdoutIsInteractive() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR;
}

// A console, not merely a character device (NUL is one too).
bool StderrIsInteractive() {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode) != 0;
}

// ---- Memory -------------------------------------------------------------------------------------

// Large pages need a privilege that console programs do not hold; the hint has nothing to do here.
void AdviseLargeBuffer(void*, std::size_t) {}

void* MapPages(std::size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// A release takes back the whole reservation, and only with a size of 0.
void FreePages(void* data, std::size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

// ---- Threads ----------------------------------------------------------------------------------

namespace {

std::size_t CountBits(DWORD_PTR mask) {
  std::size_t count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

// The CPU rate cap of the job that holds the process, in units of 1/10000 of the whole system's
// processor time; 0 when the process is in no job or its job has no cap. A hard cap gives it as
// CpuRate; a minimum and maximum rate, as MaxRate, the high half of the same field.
DWORD JobCpuRateCap() {
  constexpr DWORD kMinMaxRate = 0x10;  // JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob) return 0;
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                   nullptr) ||
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0) {
    return 0;
  }
  if ((rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) return rate.CpuRate;
  if ((rate.ControlFlags & kMinMaxRate) != 0) return rate.CpuRate >> 16;
  return 0;  // a weight shares the processors out, and caps nothing
}

}  // namespace

TProcessorFacts ProcessorFacts() {
  TProcessorFacts facts;
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
    return facts;
  }
  facts.allowed = CountBits(process);
  // The cap is a share of every processor of the system: so much processor time per period.
  constexpr std::uint64_t kRatePeriod = 10000;
  DWORD cap = JobCpuRateCap();
  if (cap != 0) {
    facts.quotaTime = std::uint64_t{cap} * CountBits(system);
    facts.quotaPeriod = kRatePeriod;
  }
  return facts;
}

// Handles are not limited the way POSIX descriptors are.
std::size_t FreeDescriptors() { return SIZE_MAX; }

namespace {

DWORD WINAPI RunWorker(void* worker) {
  (*static_cast<const std::function<void()>*>(worker))();
  return 0;
}

}  // namespace

struct TThreads {
  std::vector<HANDLE> threads;
  ~TThreads() {
    for (HANDLE thread : threads) {
      ::WaitForSingleObject(thread, INFINITE);
      ::CloseHandle(thread);
    }
  }
};

void TThreadsDeleter::operator()(TThreads* threads) const { delete threads; }

TThreadGroup::TThreadGroup(std::size_t count, const std::function<void()>& worker)
    : threads_(new TThreads) {
  // Workers only decode and write: a small stack leaves a 32-bit address space to entry buffers.
  constexpr SIZE_T kStackSize = SIZE_T{256} << 10;
  threads_->threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    HANDLE thread =
        ::CreateThread(nullptr, kStackSize, RunWorker, const_cast<std::function<void()>*>(&worker),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) break;
    threads_->threads.push_back(thread);
  }
}

std::size_t TThreadGroup::Size() const { return threads_->threads.size(); }

// ---- Narrow encoding: the ANSI code page --------------------------------------------------------

std::string NarrowName(std::u16string_view name) {
  return Ansi(std::wstring_view(reinterpret_cast<const wchar_t*>(name.data()), name.size()));
}

void AppendNarrowName(std::u16string_view name, std::string* narrow) {
  *narrow += NarrowName(name);
}

// ---- Directory search ---------------------------------------------------------------------------

struct TSearchState {
  TSearchState() = default;
  TSearchState(const TSearchState&) = delete;
  TSearchState& operator=(const TSearchState&) = delete;

  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds a result not yet examined

  ~TSearchState() {
    if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
  }
};

void TSearchStateDeleter::operator()(TSearchState* state) const { delete state; }

namespace {

// The name by which a match is opened again: its own where the code page holds it exactly, else
// its short name where that is held exactly. Else its name with '?' for what the code page lacks,
// which no file name holds, so that it is reported not accessible: the ANSI search would give a
// look-alike instead ("a.res" for a full-width "ａ.res"), and that may be another file.
std::string MatchName(const WIN32_FIND_DATAW& data) {
  std::string name;
  if (ExactAnsi(data.cFileName, &name)) return name;
  std::string shortName;
  return ExactAnsi(data.cAlternateFileName, &shortName) ? shortName : name;
}

}  // namespace

std::size_t MaskPrefixLength(std::string_view mask) {
  // Scanned from the start, so that the second byte of a double-byte character is never taken
  // for a separator.
  std::size_t length = 0;
  for (std::size_t at = 0; at < mask.size(); at = win32::NextChar(mask, at)) {
    if (mask[at] == '\\' || mask[at] == '/' || mask[at] == ':') length = at + 1;
  }
  return length;
}

// The search runs on the mask's UTF-16 form, which is what the ANSI search would search for, so
// that each match's name can be checked before it is given out in the code page.
TDirectorySearch::TDirectorySearch(const std::string& mask) : state_(new TSearchState) {
  std::wstring wide = Wide(mask);
  if (wide.empty()) return;
  state_->handle = ::FindFirstFileW(wide.c_str(), &state_->data);
  state_->pending = state_->handle != INVALID_HANDLE_VALUE;
}

bool TDirectorySearch::Next(std::string* name) {
  TSearchState& state = *state_;
  for (;;) {
    if (!state.pending) {
      if (state.handle == INVALID_HANDLE_VALUE) return false;
      if (!::FindNextFileW(state.handle, &state.data)) {
        ::FindClose(state.handle);
        state.handle = INVALID_HANDLE_VALUE;
        return false;
      }
    }
    state.pending = false;
    // Files with any attributes are taken, hidden and system ones included; directories never.
    if ((state.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    *name = MatchName(state.data);
    return true;
  }
}

// ---- Archive file -------------------------------------------------------------------------------

TArchiveFile::~TArchiveFile() { Close(); }

bool OpenArchive(const std::string& path, TArchiveFile* archive) {
  archive->Close();
  // Others may read the archive while it is open, but not write it; this is also what keeps the
  // run itself from ever opening it as an output file.
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // A device or a pipe of that name is no archive (the search yields those too).
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return false;
  }
  archive->handle_ = Stored(handle);
  return true;
}

void TArchiveFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(Handle(handle_));
  handle_ = kClosed;
}

TReadStatus TArchiveFile::ReadAt(std::int64_t offset, void* data, std::size_t size,
                                 std::size_t* got) const {
  *got = 0;
  if (offset < 0 || handle_ == kClosed) return rsFailed;
  HANDLE handle = Handle(handle_);
  // The high half is passed too, so that an offset of 2 GiB or more is never taken as negative.
  LONG high = static_cast<LONG>(offset >> 32);
  DWORD low = ::SetFilePointer(handle, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return rsFailed;
  auto* out = static_cast<char*>(data);
  while (*got < size) {
    DWORD chunk = static_cast<DWORD>(std::min(size - *got, kMaxTransfer));
    DWORD n = 0;
    if (!::ReadFile(handle, out + *got, chunk, &n, nullptr)) return rsFailed;
    if (n == 0) return rsShort;
    *got += n;
  }
  return rsFull;
}

// Nothing is mapped here: a 32-bit process keeps its address space for the entries' buffers, which
// read the range instead.
bool MapArchiveRange(const TArchiveFile& archive, std::int64_t offset, std::size_t size,
                     TArchiveView* view) {
  return MapArchiveWindow(archive, offset, size, size, view);
}

bool MapArchiveWindow(const TArchiveFile&, std::int64_t, std::size_t, std::size_t,
                      TArchiveView* view) {
  view->Release();
  return false;
}

}  // namespace unres::platform
