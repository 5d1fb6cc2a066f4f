#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/process_memory.h"

namespace unres::test {

std::int64_t ResidentBytes() {
  // /proc/self/statm: the program's size, then its resident set, in pages.
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  return resident * ::sysconf(_SC_PAGESIZE);
}

bool AnyAddressIsMapped(const void* data, std::size_t size) {
  // /proc/self/maps: each line begins with a mapping's start and end, in hex, then its details.
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
  auto first = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t last = first + size;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  char dash = 0;
  std::string details;
  while (maps >> std::hex >> start >> dash >> end && std::getline(maps, details)) {
    if (start < last && first < end) return true;
  }
  return false;
}

}  // namespace unres::test
