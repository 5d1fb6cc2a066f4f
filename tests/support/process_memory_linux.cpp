#include <unistd.h>

#include <fstream>
#include <stdexcept>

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

}  // namespace unres::test
