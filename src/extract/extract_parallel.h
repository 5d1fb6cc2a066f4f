// The extraction loop spread over threads.
#pragma once

#include <cstddef>

#include "extract/extract.h"

namespace unres {

// ExtractEntries with `threads` workers. False, with nothing done, when the work is better left
// to the sequential loop: fewer than two threads or entries, too few descriptors to spare, or no
// thread or decoder to be had.
bool ExtractEntriesInParallel(const platform::TArchiveFile& archive, const TRESEntries& entries,
                              platform::TOutputRoot& root, std::size_t threads);

}  // namespace unres
