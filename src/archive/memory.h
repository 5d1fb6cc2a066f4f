// Allocation that reports failure as std::bad_alloc on every build. Large allocations driven by
// archive fields go through here: a plain operator new that fails aborts the process under some
// sanitizers instead of throwing, while malloc returns null there and the failure stays ours to
// report. Buffers whose address space must go back to the system when released are TBlocks.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace unres {

inline void* CheckedAllocate(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) throw std::bad_alloc();
  void* memory = std::malloc(count * size == 0 ? 1 : count * size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// A buffer's storage, `Size()` bytes, not zero-filled. Large blocks are mapped pages of their own,
// so that releasing one gives its address space back to the system at once: a heap that serves
// them keeps the range of a freed block in its middle for itself, and under an address-space
// limit a later, larger buffer then fails where the one-thread run obtains it (glibc serves ever
// larger blocks from its heap once a mapped one is freed). Small blocks come from malloc.
class TBlock {
 public:
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  TBlock() = default;
  // Throws std::bad_alloc when the storage cannot be obtained.
  explicit TBlock(std::size_t size)
      : data_(static_cast<unsigned char*>(size >= kMappedFrom ? platform::MapPages(size)
                                                              : std::malloc(size == 0 ? 1 : size))),
        size_(size) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~TBlock() { Free(); }
  TBlock(TBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  TBlock& operator=(TBlock&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;

  unsigned char* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  void Free() {
    if (data_ == nullptr) return;
    if (size_ >= kMappedFrom) {
      platform::FreePages(data_, size_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
  }

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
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
