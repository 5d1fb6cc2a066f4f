// What the two floors share: reading the little-endian fields of an archive and its file times.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>

namespace floor_common {

template <typename T>
T Read(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Both times of a file from an entry's time (100 ns units since 1601).
inline void FileTimes(std::uint64_t time, struct timespec (&times)[2]) {
  times[0].tv_sec = static_cast<time_t>(time / 10'000'000) - 11'644'473'600;
  times[0].tv_nsec = static_cast<long>(time % 10'000'000) * 100;
  times[1] = times[0];
}

}  // namespace floor_common
