#include "extract/work_plan.h"

#include <algorithm>
#include <cstdint>

#include "extract/extract_parallel.h"

namespace unres {

std::size_t UsableProcessors(const platform::TProcessorFacts& facts) {
  std::size_t processors = std::max<std::size_t>(facts.allowed, 1);
  if (facts.quotaTime == 0 || facts.quotaPeriod == 0) return processors;
  std::uint64_t whole = facts.quotaTime / facts.quotaPeriod;
  std::uint64_t quota = whole + (facts.quotaTime % facts.quotaPeriod != 0 ? 1 : 0);
  return quota < processors ? static_cast<std::size_t>(quota) : processors;
}

TWorkPlan PlanWork(std::size_t processors, std::size_t freeDescriptors) {
  constexpr std::size_t kMaxThreads = 8;
  // Entries in flight: enough that the entries done behind a slow one rarely fill them, and that
  // the workers find queued entries in directories other than each other's.
  constexpr std::size_t kMaxJobs = 256;
  // What the loading thread may hold besides the entries: the kept directory handles of a deep
  // path (32), a walk afresh, the archive and the directory search.
  constexpr std::size_t kReserved = 40;
  // An entry in the works holds its file, its directory's handle and, for a directory still to
  // be made, the handle of the deepest one that exists; a worker walking afresh holds two more.
  constexpr std::size_t kPerJob = 3;
  constexpr std::size_t kPerThread = 2;
  TWorkPlan plan;
  std::size_t threads = std::min(std::max<std::size_t>(processors, 1), kMaxThreads);
  if (threads < 2) return plan;
  std::size_t spare = freeDescriptors > kReserved + kPerThread * threads
                          ? freeDescriptors - kReserved - kPerThread * threads
                          : 0;
  std::size_t jobs = std::min(kMaxJobs, spare / kPerJob);
  if (jobs < 2 * threads) return plan;
  plan.threads = threads;
  plan.jobs = jobs;
  return plan;
}

TWorkPlan ProgramWorkPlan() {
  std::size_t processors = UsableProcessors(platform::ProcessorFacts());
  return PlanWork(processors, processors < 2 ? 0 : platform::FreeDescriptors());
}

bool WorthThreads(const TWorkPlan& plan, const TRESEntries& entries) {
  if (plan.threads < 2) return false;
  if (entries.size() >= 2 * plan.threads) return true;
  // A few large entries: each decodes, or is written while the next is read, on a thread of its
  // own.
  constexpr std::int64_t kEnoughBytes = std::int64_t{8} << 20;
  std::size_t large = 0;
  std::int64_t bytes = 0;
  for (const TRESEntry& entry : entries) {
    std::int64_t size = entry.Compression == ctZlib ? entry.Size : entry.PackedSize;
    if (size <= 0) continue;
    ++large;
    bytes += size;
  }
  if (large >= 2 && bytes >= kEnoughBytes) return true;
  // One large stream: its chunks decode on threads of their own.
  return std::any_of(entries.begin(), entries.end(),
                     [&](const TRESEntry& entry) { return WorthSplitting(plan.threads, entry); });
}

}  // namespace unres
