/*
 * Reads the process's working set through the Windows process status API; a failed query throws,
 * so zero is never returned in its place.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <stdexcept>

#include "support/process_memory.h"

namespace unres::test {

std::int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    throw std::runtime_error("GetProcessMemoryInfo failed");
  }
  return static_cast<std::int64_t>(counters.WorkingSetSize);
}

}  // namespace unres::test
