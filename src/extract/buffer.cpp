#include <cstdlib>
#include <cstring>
#include <new>

#include "extract/extract.h"
#include "report/report.h"

namespace unres {

void TBuffer::Resize(std::int64_t size) {
  if (size < 0) throw TFatalError("cannot size a buffer to a negative length");
  auto wanted = static_cast<std::size_t>(size);
  if (static_cast<std::int64_t>(wanted) != size) throw std::bad_alloc();
  if (wanted > capacity_) {
    // The old storage goes first, so that peak memory is the new size alone.
    Release();
    data_.reset(static_cast<unsigned char*>(CheckedAllocate(wanted, 1)));
    capacity_ = wanted;
    if (fill_ == fOneAtATime) platform::AdviseLargeBuffer(data_.get(), capacity_);
  }
  size_ = wanted;
}

void TBuffer::ShrinkToFit() {
  if (capacity_ <= size_ || size_ == 0) {
    if (size_ == 0) Release();
    return;
  }
  // A fresh block and a copy, not realloc: an allocator may shrink a large block in place and keep
  // its whole address range reserved (the heap of a 32-bit Windows program under Wine does), and
  // the address range is what must be given back. Without storage for the copy, the larger
  // storage is kept.
  void* smaller = std::malloc(size_);
  if (smaller == nullptr) return;
  std::memcpy(smaller, data_.get(), size_);
  data_.reset(static_cast<unsigned char*>(smaller));
  capacity_ = size_;
}

void TBuffer::Release() {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace unres
