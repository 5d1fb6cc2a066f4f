// How a run spreads its work over threads: one rule over what the platform reports, and nothing
// else, so that a table of cases can hold it on every target.
#pragma once

#include <cstddef>

#include "archive/res_format.h"
#include "platform/platform.h"

namespace unres {

struct TWorkPlan {
  std::size_t threads = 1;  // workers beside the loading thread; 1 is the sequential loop
  std::size_t jobs = 0;     // entries in the works at once
};

// The processors that a run may keep busy: those the affinity allows, or fewer where a CPU quota
// gives less processor time, rounded up (a quota of 1.5 processors keeps 2 busy, one of less than
// a processor keeps 1); at least 1.
std::size_t UsableProcessors(const platform::TProcessorFacts& facts);

// The plan for `processors` usable processors (affinity and quota) and `freeDescriptors` that the
// process may still open: a worker for each processor, at most 8; as many entries in the works as
// the descriptors allow each its file and directory handles, beside what the loading thread keeps,
// at most 256; the sequential loop when that is not two entries a worker.
TWorkPlan PlanWork(std::size_t processors, std::size_t freeDescriptors);

// The run's plan, made once when it starts: PlanWork for the processors the process may use and
// the descriptors free before any archive holds its own.
TWorkPlan ProgramWorkPlan();

// Whether an archive has enough work for the threads of a plan: two entries a worker, or enough
// data over more than one entry (decoded size of a zlib entry, stored size of another) that
// decoding and writing it on several threads pays, or a zlib entry that they may decode split
// (WorthSplitting).
bool WorthThreads(const TWorkPlan& plan, const TRESEntries& entries);

}  // namespace unres
