#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "extract/extract.h"
#include "report/report.h"

namespace unres {

void TBuffer::Resize(std::int64_t size) {
  if (size < 0) throw TFatalError("cannot size a buffer to a negative length");
  auto wanted = static_cast<std::size_t>(size);
  if (static_cast<std::int64_t>(wanted) != size) throw std::bad_alloc();
  if (wanted > data_.Size()) {
    // The old storage goes first, so that peak memory is the new size alone. A small buffer gets
    // room for the small entries after it, which would otherwise grow it one by one.
    constexpr std::size_t kLeast = 4096;
    Release();
    data_ = TBlock(std::max(wanted, kLeast));
    if (fill_ == fOneAtATime) platform::AdviseLargeBuffer(data_.Data(), data_.Size());
  }
  size_ = wanted;
}

void TBuffer::ShrinkToFit() {
  if (data_.Size() <= size_ || size_ == 0) {
    if (size_ == 0) Release();
    return;
  }
  // A fresh block and a copy, not a shrink in place: a block of mapped pages cannot give back part
  // of its reservation on every system, and an allocator may shrink a large block in place and
  // keep its whole address range reserved (the heap of a 32-bit Windows program under Wine does);
  // the address range is what must be given back. Without storage for the copy, the larger storage
  // is kept.
  TBlock smaller;
  try {
    smaller = TBlock(size_);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::memcpy(smaller.Data(), data_.Data(), size_);
  data_ = std::move(smaller);
}

void TBuffer::Release() {
  data_ = TBlock();
  size_ = 0;
}

}  // namespace unres
