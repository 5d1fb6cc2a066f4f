// The extraction loop spread over threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "extract/extract.h"

namespace unres {

// The threads of a run, with their decoders and the storage of `jobs` entries in the works; null
// when they cannot be had, and the sequential loop runs instead. `beforeDone` is
// TExtractOptions::beforeDone.
std::unique_ptr<TParallelLoop, TParallelLoopDeleter> MakeParallelLoop(
    std::size_t threads, std::size_t jobs, std::function<void(std::size_t)> beforeDone);

// One archive's extraction on the run's threads, with the sequential loop's observable results.
void RunParallelLoop(TParallelLoop& loop, const platform::TArchiveFile& archive,
                     const TRESEntries& entries, platform::TOutputRoot& root, bool inMemory);

}  // namespace unres
