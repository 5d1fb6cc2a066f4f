// How much of this process's memory is resident, for tests that bound what an operation touches.
#pragma once

#include <cstdint>

namespace unres::test {

// The bytes of this process's address space in memory now (its working set on Windows).
std::int64_t ResidentBytes();

}  // namespace unres::test
