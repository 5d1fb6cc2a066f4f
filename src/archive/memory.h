// Allocation that reports failure as std::bad_alloc on every build. Large allocations driven by
// archive fields go through here: a plain operator new that fails aborts the process under some
// sanitizers instead of throwing, while malloc returns null there and the failure stays ours to
// report.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace unres {

inline void* CheckedAllocate(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) throw std::bad_alloc();
  void* memory = std::malloc(count * size == 0 ? 1 : count * size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

struct TFreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

template <typename T>
struct TCheckedAllocator {
  using value_type = T;
  TCheckedAllocator() = default;
  template <typename U>
  TCheckedAllocator(const TCheckedAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(CheckedAllocate(count, sizeof(T))); }
  void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }
  template <typename U>
  bool operator==(const TCheckedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace unres
