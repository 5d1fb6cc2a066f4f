#include <cstdlib>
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
    platform::AdviseLargeBuffer(data_.get(), capacity_);
  }
  size_ = wanted;
}

void TBuffer::ShrinkToFit() {
  if (capacity_ <= size_ || size_ == 0) {
    if (size_ == 0) Release();
    return;
  }
  // Shrinking in place cannot fail in practice; should it, the larger storage is kept.
  void* smaller = std::realloc(data_.get(), size_);
  if (smaller == nullptr) return;
  static_cast<void>(data_.release());
  data_.reset(static_cast<unsigned char*>(smaller));
  capacity_ = size_;
}

void TBuffer::Release() {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace unres
