// What the two files of the POSIX half share: whole writes and the descriptor a handle holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unres::platform::posix {

// Writes all of `data` to `fd`, again after an interruption; false when a write fails or takes
// nothing.
bool WriteAll(int fd, const char* data, std::size_t size);

inline int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace unres::platform::posix
