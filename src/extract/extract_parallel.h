// The extraction loop spread over threads.
#pragma once

#include <cstddef>
#include <memory>

#include "extract/extract.h"
#include "extract/schedule.h"

namespace unres {

// The threads of a run, `threads` of them, with their decoders and the storage of `jobs` entries
// in the works; null when they cannot be had, and the sequential loop runs instead.
std::unique_ptr<TParallelLoop, TParallelLoopDeleter> MakeParallelLoop(std::size_t threads,
                                                                      std::size_t jobs);
// The same, splitting zlib streams by `rule` (a test's, to split small ones). Streams are split
// only where the build decodes them with its own decoder.
std::unique_ptr<TParallelLoop, TParallelLoopDeleter> MakeParallelLoop(std::size_t threads,
                                                                      std::size_t jobs,
                                                                      const TSplitRule& rule);
// Whether `threads` workers may decode the zlib entry split by the program's rule, with the memory
// budget enough for it alone: worth threads even as an archive's only entry.
bool WorthSplitting(std::size_t threads, const TRESEntry& entry);
// How many entries the loop has decoded split over its workers so far.
std::size_t SplitEntries(const TParallelLoop& loop);

// One archive's extraction on the run's threads, with the sequential loop's observable results.
// `kept` is the run's kept storage, given back whole before an allocation is reported as failed.
void RunParallelLoop(TParallelLoop& loop, const platform::TArchiveFile& archive,
                     const TRESEntries& entries, platform::TOutputRoot& root, TKeptStorage& kept,
                     bool inMemory);

// Gives back what the loop's idle slots keep, but `input` and `output`.
void ReleaseParallelStorage(TParallelLoop& loop, const TBuffer& input, const TBuffer& output);

}  // namespace unres
