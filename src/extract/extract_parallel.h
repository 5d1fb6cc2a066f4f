// The extraction loop spread over threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "extract/extract.h"

namespace unres {

// A path component in the form that tells which names may name the same file on some file system
// (case-insensitive ones, those that fold case and normalize Unicode, Windows'): ASCII letters
// lowered, trailing dots and spaces dropped, and each run of non-ASCII bytes one wildcard byte
// (0x80) that stands for any text.
std::string FoldComponent(std::string_view component);

// Whether two folded components may be one name: some text is both.
bool MayBeSameName(std::string_view a, std::string_view b);

// ExtractEntries with `threads` workers. False, with nothing done, when the work is better left
// to the sequential loop: fewer than two threads or entries, too few descriptors to spare, or no
// thread or decoder to be had.
bool ExtractEntriesInParallel(const platform::TArchiveFile& archive, const TRESEntries& entries,
                              platform::TOutputRoot& root, std::size_t threads);

}  // namespace unres
