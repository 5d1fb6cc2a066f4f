/*
 * Asks Windows afresh on each call, keeping no state, and throws when a query fails.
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

bool AnyAddressIsMapped(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  const char* end = at + size;
  // With `size` 0 nothing is queried and the answer is false.
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(at, &region, sizeof region) == 0) throw std::runtime_error("VirtualQuery");
    if (region.State != MEM_FREE) return true;
    // RegionSize counts from BaseAddress, which is `at` rounded down to its page: from 0x11080,
    // with 0x2000 bytes, the walk goes on at 0x13000.
    at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  return false;
}

}  // namespace unres::test
