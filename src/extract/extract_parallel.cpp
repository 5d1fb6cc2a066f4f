// The extraction loop spread over threads, with the sequential loop's observable results.
//
// The loading thread, in entry order: makes each entry's name line, places its path (creating
// nothing), waits until the schedule admits it (TSchedule::Admit), then sizes its buffers and
// reads its stored bytes (LoadEntry, the sequential loop's own recipe). Every failure that ends
// the loop (a read error, memory that cannot be obtained) so happens in order, before any later
// entry starts. Workers decode, create, write, close and time (DecodeAndWrite, the sequential
// loop's own steps); their failures end only their own entry, and they allocate nothing. Lines
// are reported in entry order as entries finish, from storage obtained before the loop starts.
//
// Every decision of what may start, what a worker takes and how long it waits is the schedule's;
// this loop holds the lock around it and runs the steps.
//
// Interrupted, the loading thread starts no new entry, and the queued entries after the last one a
// worker has taken are given up (TSchedule::DropLastQueued), so that what finishes is a run
// stopped after that entry. In memory (-t) the same steps run, the output step writes nothing, and
// the schedule sees no paths: nothing on disk is touched, so only resources hold entries back.
//
// The threads, their decoders and the entries' storage belong to the run: every archive with
// enough work for them uses the same.
#include "extract/extract_parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "extract/entry_name.h"
#include "extract/entry_steps.h"
#include "extract/schedule.h"
#include "inflate/chosen_inflater.h"
#include "inflate/inflate_split.h"
#include "report/report.h"

namespace unres {

namespace {

// The largest zlib entry in a missing directory that the loading thread decodes itself, so as to
// make the directory: a few microseconds of the serial part, against workers queueing for the
// parent's lock. Only where the next entry is not in the same directory: a directory of many
// entries is made once, by the worker that takes its first run, and the serial part is spared the
// decoding; made by workers, directories of one entry each would have them queue on their parent.
constexpr std::int32_t kDecodedByTheLoader = 4096;

// Whether the names of two entries have the same directory part, spelled alike.
bool SameDirectoryPart(const std::u16string& a, const std::u16string& b) {
  auto directoryPart = [](const std::u16string& name) {
    std::size_t cut = name.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string_view()
                                       : std::u16string_view(name).substr(0, cut);
  };
  return directoryPart(a) == directoryPart(b);
}

// Bytes of entry buffers held at once: the largest entry is always allowed on its own. A 32-bit
// process has little address space to spare.
constexpr std::size_t kMemoryBudget =
    sizeof(void*) >= 8 ? std::size_t{256} << 20 : std::size_t{64} << 20;

// Attempts at the loop's lock before a thread sleeps for it (TParallelLoop::Hold): a few
// microseconds, about as long as the lock is ever held between two entries.
constexpr std::size_t kLockTries = 1000;

// Chunks of a wave of a split stream at most: more than this leave each too little of the
// scratch; and waves at most, where one wave's scratch does not fit beside the works.
constexpr std::size_t kMostChunks = 16;
constexpr unsigned kMostWaves = 4;

// A split stream is decoded by the own decoder's rules; a build that chose another decoder keeps
// to it.
constexpr bool kSplits = std::is_same_v<decoders::TChosenInflater, decoders::TUnresInflater>;

// One entry between being taken up and being reported.
//
// Who owns what: the loading thread sets every field before the entry starts (TSchedule::Start),
// and touches none of them again until the schedule has it done, seen under the lock (or, on an
// interruption, takes it back from the queue under the lock before any worker has). Between the
// two, the worker that took it reads `entry`, the buffers, `accepted` and `path`, writes
// `outcome`, and gives back `path.handle` (its directory's descriptor, for the entries still to
// be created); then it finishes the entry under the lock. An entry that the loading thread
// decides itself (an unsupported code) is done before it starts, and no worker sees it.
struct TJob : TScheduleEntry {
  const TRESEntry* entry = nullptr;
  TBuffer input;  // filled by the loading thread
  TBuffer output{TBuffer::fConcurrently};
  platform::TArchiveView view;  // a stored entry's bytes, where mapped (LoadEntry)
  platform::TOutputPath path;
  bool accepted = false;              // the name was placed (in memory the schedule sees no file)
  bool decoded = false;               // the loading thread decoded it into `output`
  std::string name;                   // the entry's line
  std::size_t splitInput = 0;         // compressed bytes of a chunk, where it is split
  unsigned splitWave = 0;             // chunks in a wave
  std::size_t splitScratch = 0;       // bytes of scratch it holds while it is decoded
  TEntryOutcome outcome = eoWritten;  // written by the worker
};

// The memory an entry's buffers hold once sized: what they keep already, or what it needs.
std::size_t HeldOnceSized(const TJob& job, const TRESEntry& entry) {
  auto need = [](std::int32_t size) { return static_cast<std::size_t>(size < 0 ? 0 : size); };
  std::size_t input = std::max(job.input.Capacity(), need(entry.PackedSize));
  std::size_t output = job.output.Capacity();
  if (entry.Compression == ctZlib) output = std::max(output, need(entry.Size));
  return input + output;
}

}  // namespace

// Why the waits cannot deadlock. The loading thread waits only for the front entry to be done (or,
// at the end of an archive, for the workers to be idle); the front entry is done by the loading
// thread itself, or a worker has it, or it is queued and the loading thread runs it as a worker
// would (it has no earlier entry to wait for); workers take from the queue whenever the loading
// thread is not writing the report (in an order of their own, TSchedule::Take, whose waits end).
// A worker waits for two things: for every earlier entry to be done (a file with other links);
// those were all started before its own, and the earliest entry that waits has no earlier one
// left that waits. And for a descriptor given back while another worker holds a file open: a
// worker never waits holding one, so whoever holds one gives it back.
class TParallelLoop {
 public:
  TParallelLoop(std::size_t threads, std::size_t jobs, const TSplitRule& rule);
  ~TParallelLoop();
  TParallelLoop(const TParallelLoop&) = delete;
  TParallelLoop& operator=(const TParallelLoop&) = delete;

  // Starts the workers; false when the system gives none.
  bool Start();
  void Run(const platform::TArchiveFile& archive, const TRESEntries& entries,
           platform::TOutputRoot& root, TKeptStorage& kept, bool inMemory);
  // Gives back the storage that idle slots keep, but `input` and `output`.
  void ReleaseIdleStorage(const TBuffer* input, const TBuffer* output);
  std::size_t SplitEntries() const { return splitEntries_; }

 private:
  class TWorkerWaits;
  class TLoopStorage;

  void Work();
  // Runs an entry the loading thread took itself (TSchedule::TakeFront) and finishes it.
  // `seen` is TSchedule::Released when it was taken (for each, under the lock).
  void RunTaken(TJob& job, TDecoder* decoder, std::size_t seen);
  // Decodes and writes a taken entry, outside the lock.
  void Write(TJob& job, TDecoder* decoder, std::size_t seen);
  // The loading thread, for a loaded zlib entry: whether it is split (TSchedule::PlanSplit), with
  // the scratch sized here.
  void PlanSplit(TJob& job);
  // Decodes a split entry on its worker, with the free workers helping; true when it is accepted.
  bool DecodeSplit(TJob& job);
  // After DecodeSplit: the scratch leaves the entry's memory, and a loading thread that waits for
  // memory looks again.
  void EndSplit(TJob& job);
  // Opens a step of the split decode to the sleeping workers, does its chunks with them, and
  // returns once every helper has left it.
  enum TSplitStep : std::uint8_t { ssSpeculate, ssPlace };
  void RunSplitStep(TSplitStep step, unsigned first, unsigned chunks);
  // Does chunks of the open step until none is left (outside the lock).
  void HelpSplit();
  // Under the lock: whether the open step has chunks that no one has taken.
  bool SplitWantsHelp() const {
    return splitOpen_ && splitNext_.load(std::memory_order_relaxed) < splitChunks_;
  }
  // Under the lock, once an entry is finished: wakes the workers that wait for descriptors or for
  // earlier entries; true when the loading thread waits and is to be woken.
  bool WakeFinishWaiters();
  // Under the lock: whether the loading thread is quiet (TSchedule::LoaderQuiet); the workers that
  // wait for descriptors look again once it is.
  void LoaderQuiet(bool quiet) {
    loaderQuiet_ = quiet;
    schedule_.LoaderQuiet(quiet);
    if (quiet && schedule_.DescriptorWaiters() > 0) descriptorWake_.notify_all();
  }
  // Under the lock, while every worker waits and the loading thread is quiet: the entries in the
  // works let go of their directories' handles (queued ones, and those later in a waiting worker's
  // run), and the loading thread of what it holds for the paths to come (its placement's, the one
  // for the rule of names, the entry placed and not started); their creations walk from the root.
  void GiveBackHandles();
  // The loading thread, before it opens descriptors of its own: it is quiet no longer. Only a
  // thread that was quiet takes the lock for it.
  void LoaderBusy() {
    if (!loaderQuiet_) return;
    std::unique_lock<std::mutex> lock = Hold();
    LoaderQuiet(false);
  }
  bool ExtractEntry(std::size_t index, const TRESEntry& entry);
  void Report(std::string_view line, bool problem = false);
  void ReportJob(TJob& job);
  // Reports the lines of the finished entries at the front; with `wait`, waits for the front one.
  void ReportFinished(bool wait);
  void ReportAll();
  // Ends an archive's loop wherever it stands: what is queued is dropped, what the workers hold
  // is let finish, and every slot is free again.
  void Abandon();
  // On an interruption: the queued entries after the last one that a worker has taken (or whose
  // name line is out) are given up, so that what is left to finish is every entry up to it.
  void StopTaking();
  // Under the lock: whether one more sleeping worker is to be woken for what is queued (it is
  // then counted as woken); and, before the loading thread waits, wakes a sleeping worker for
  // each run there is to take.
  bool WakeOne();
  void WakeForWait();
  // Takes the loop's lock, trying for it a while before sleeping: it is held for moments, and a
  // sleep and a wake for it cost the serial part far more (kLockTries).
  std::unique_lock<std::mutex> Hold();
  std::size_t HeldBytes() const;
  platform::TFreeSpace SpaceLeft() const;
  void AskFreeSpace();
  bool Idle();

  const platform::TArchiveFile* archive_ = nullptr;  // the archive of the loop that runs
  const TRESEntries* entries_ = nullptr;             // its directory
  platform::TOutputRoot* root_ = nullptr;
  TKeptStorage* kept_ = nullptr;
  bool inMemory_ = false;  // of the loop that runs (TExtraction::Extract)
  // The name rule of the directory placed last, and its handle (the loading thread's).
  std::shared_ptr<platform::TDirectoryHandle> ruleHandle_;
  platform::TNameRule rule_;
  bool directoriesMount_ = false;
  // What the rule and the mount facts were asked of: the leading directories that existed, by
  // name and identity. The rule is the deepest one's and the mount facts are theirs, so the many
  // new directories of one parent share them.
  bool ruleKnown_ = false;
  std::vector<platform::TFileIdentity> ruleDirectories_;
  std::vector<std::string> ruleComponents_;
  // What the file system had free when last asked, and what the entries in the works then and
  // those started since may take: the free space now is at least the difference.
  platform::TFreeSpace space_;
  std::uint64_t spentBytes_ = 0;
  std::uint64_t spentFiles_ = 0;
  platform::TFileIdentity rootIdentity_;
  // One more than the schedule's slots: the entry being placed holds one while it waits.
  std::vector<TJob> slots_;
  std::vector<TJob*> free_;  // the loading thread's alone
  std::vector<std::unique_ptr<TDecoder>> decoders_;
  TReadAhead readAhead_;                     // the loading thread's
  TEntryPath scratch_;                       // the loading thread's: names and their storage
  std::unique_ptr<TDecoder> loaderDecoder_;  // for the entries the loading thread runs itself
  std::size_t nextDecoder_ = 0;              // guarded
  // The run's split decoder and its scratch: one entry in the works at a time holds them
  // (TSchedule::PlanSplit); the loading thread sizes the scratch before the entry starts.
  std::unique_ptr<decoders::TSplitInflater> split_;
  TBuffer splitScratch_{TBuffer::fConcurrently};
  std::atomic<std::size_t> splitEntries_{0};
  // Guarded by mutex_: the step of the split decode open to helpers, its chunks, and the helpers
  // in it; splitNext_ is the next chunk to take, taken outside the lock. The step and its count
  // change only while no helper is in it.
  TSplitStep splitStep_ = ssSpeculate;
  bool splitOpen_ = false;
  unsigned splitFirst_ = 0;
  unsigned splitChunks_ = 0;
  std::atomic<unsigned> splitNext_{0};
  unsigned splitHelpers_ = 0;
  bool scratchFreed_ = false;          // EndSplit, since the loading thread last waited
  std::condition_variable splitLeft_;  // the split entry's worker, for its helpers to leave
  // Guarded by mutex_: the schedule; the run is over; an archive's loop is being abandoned; the
  // loading thread is writing the report and no new entry may start; who waits.
  TSchedule schedule_;
  bool stop_ = false;
  bool abandoning_ = false;
  bool paused_ = false;
  bool loaderWaits_ = false;
  bool loaderQuiet_ = false;  // written by the loading thread alone, under the lock
  // The entry the loading thread has placed and not yet started (or one it ended), else null.
  TJob* placing_ = nullptr;
  std::size_t linkWaiters_ = 0;
  // Workers asleep for an entry to take, and those of them woken that have not taken yet: a
  // worker is woken only when it is known to sleep, and for a run of entries (WorthWaking).
  std::size_t sleepers_ = 0;
  std::size_t waking_ = 0;
  std::mutex mutex_;
  std::condition_variable workReady_;   // workers, for an entry to take
  std::condition_variable loaderWake_;  // the loading thread, for the front entry or idle workers
  std::condition_variable linkWake_;    // workers, for earlier entries to be done
  std::condition_variable descriptorWake_;  // workers, for a descriptor given back
  std::function<void()> worker_;
  std::unique_ptr<platform::TThreadGroup> threads_;  // last: joined before the rest goes
};

// What the loop keeps is the run's: a failed allocation gives back, once the entries in the works
// are done, the idle slots' storage and the sequential loop's.
class TParallelLoop::TLoopStorage : public TKeptStorage {
 public:
  TLoopStorage(TParallelLoop& loop, TKeptStorage& run) : loop_(loop), run_(run) {}
  void GiveBack(const TBuffer& input, const TBuffer& output) override {
    loop_.ReportAll();
    run_.GiveBack(input, output);
  }

 private:
  TParallelLoop& loop_;
  TKeptStorage& run_;
};

void TParallelLoopDeleter::operator()(TParallelLoop* loop) const { delete loop; }

TParallelLoop::TParallelLoop(std::size_t threads, std::size_t jobs, const TSplitRule& rule)
    : slots_(jobs + 1),
      schedule_(TScheduleLimits{jobs, threads, kMemoryBudget}, rule),
      worker_([this] { Work(); }) {
  free_.reserve(slots_.size());
  // Room for the paths of most trees, so that the slots' first entries grow little.
  constexpr std::size_t kLevels = 16;
  for (TJob& job : slots_) {
    free_.push_back(&job);
    job.components.reserve(kLevels);
    job.folded.reserve(kLevels);
    job.directories.reserve(kLevels);
    job.path.components.reserve(kLevels);
    job.path.directories.reserve(kLevels);
  }
  for (std::size_t i = 0; i < threads; ++i) decoders_.push_back(std::make_unique<TDecoder>());
  loaderDecoder_ = std::make_unique<TDecoder>();
  if (rule.chunks >= 2)
    split_ = std::make_unique<decoders::TSplitInflater>(rule.chunks * std::max(rule.waves, 1U));
  ReserveReport();
}

TParallelLoop::~TParallelLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  workReady_.notify_all();
  linkWake_.notify_all();
  descriptorWake_.notify_all();
  threads_.reset();
}

bool TParallelLoop::Start() {
  threads_ = std::make_unique<platform::TThreadGroup>(decoders_.size(), worker_);
  return threads_->Size() > 0;
}

bool TParallelLoop::Idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return schedule_.Idle();
}

bool TParallelLoop::WakeOne() {
  if (sleepers_ <= waking_ || !schedule_.WorthWaking(waking_)) return false;
  ++waking_;
  return true;
}

void TParallelLoop::WakeForWait() {
  if (sleepers_ <= waking_) return;
  for (std::size_t runs = schedule_.RunsToTake(sleepers_ - waking_); runs > 0; --runs) {
    ++waking_;
    workReady_.notify_one();
  }
}

std::unique_lock<std::mutex> TParallelLoop::Hold() {
  for (std::size_t tries = 0; tries < kLockTries; ++tries) {
    if (mutex_.try_lock()) return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
  }
  return std::unique_lock<std::mutex>(mutex_);
}

std::size_t TParallelLoop::HeldBytes() const {
  std::size_t held = 0;
  for (const TJob& job : slots_) held += job.input.Capacity() + job.output.Capacity();
  return held + splitScratch_.Capacity();
}

platform::TFreeSpace TParallelLoop::SpaceLeft() const {
  auto less = [](std::uint64_t free, std::uint64_t spent) {
    return free == UINT64_MAX ? free : free - std::min(free, spent);
  };
  return {less(space_.bytes, spentBytes_), less(space_.files, spentFiles_), space_.unit};
}

// What the entries in the works write after the file system is asked is not in its answer.
void TParallelLoop::AskFreeSpace() {
  space_ = platform::FreeSpace(*root_);
  std::lock_guard<std::mutex> lock(mutex_);
  spentBytes_ = schedule_.BytesToCome();
  spentFiles_ = schedule_.FilesToCome();
}

void TParallelLoop::ReleaseIdleStorage(const TBuffer* input, const TBuffer* output) {
  for (TJob* job : free_) {
    if (&job->input != input) job->input.Release();
    if (&job->output != output) job->output.Release();
  }
  bool splitting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    splitting = schedule_.Splitting();
  }
  if (!splitting) splitScratch_.Release();
  readAhead_.ReleaseWindow();
}

// A report write may block (a terminal that stops taking output, a pipe nobody reads): while it
// lasts no new entry starts, so that only the entries already with the workers run ahead of the
// last line written.
void TParallelLoop::Report(std::string_view line, bool problem) {
  auto report = problem ? ReportProblem : ReportLine;
  if (!ReportWouldWrite(line.size() + platform::LineBreak().size())) {
    report(line);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  struct TResume {
    TParallelLoop& loop;
    ~TResume() {
      {
        std::lock_guard<std::mutex> lock(loop.mutex_);
        loop.paused_ = false;
      }
      loop.workReady_.notify_all();
    }
  } resume{*this};
  report(line);
}

void TParallelLoop::ReportJob(TJob& job) {
  if (!job.nameReported) Report(job.name);
  std::string line = OutcomeLine(job.outcome, *job.entry);
  if (!line.empty()) Report(line, true);
  job.path.handle.reset();
  free_.push_back(&job);
}

void TParallelLoop::ReportFinished(bool wait) {
  while (true) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock = Hold();
      TScheduleEntry* front = schedule_.Front();
      if (front == nullptr) return;
      if (wait && !loaderQuiet_) LoaderQuiet(true);
      if (wait && !front->done) {
        // No worker has come for it yet: it runs here, since waiting would add a worker's wake and
        // then the loading thread's own to the run, and a loaded machine makes each long. The
        // workers are woken for the rest of the queue first.
        TScheduleEntry* own = schedule_.TakeFront();
        std::size_t seen = schedule_.Released();
        WakeForWait();
        if (own != nullptr) {
          lock.unlock();
          RunTaken(*static_cast<TJob*>(own), loaderDecoder_.get(), seen);
          continue;
        }
        // Also when a split entry's scratch leaves the budget: an entry that waits for memory
        // may start.
        loaderWaits_ = true;
        loaderWake_.wait(lock, [&] { return front->done || scratchFreed_; });
        loaderWaits_ = false;
        scratchFreed_ = false;
      }
      if (!front->done) return;
      job = static_cast<TJob*>(front);
      schedule_.Retire();
    }
    // Reported outside the lock: workers look at the schedule.
    ReportJob(*job);
    wait = false;
  }
}

void TParallelLoop::ReportAll() {
  while (!Idle()) ReportFinished(true);
}

void TParallelLoop::Abandon() {
  std::unique_lock<std::mutex> lock(mutex_);
  abandoning_ = true;
  schedule_.DropQueue();
  linkWake_.notify_all();
  descriptorWake_.notify_all();
  LoaderQuiet(true);
  loaderWaits_ = true;
  loaderWake_.wait(lock, [&] { return schedule_.Busy() == 0; });
  loaderWaits_ = false;
  while (TScheduleEntry* front = schedule_.Front()) {
    auto* job = static_cast<TJob*>(front);
    schedule_.Retire();
    job->path.handle.reset();
    job->view.Release();
    free_.push_back(job);
  }
  ruleHandle_.reset();
  ruleKnown_ = false;
  abandoning_ = false;
}

void TParallelLoop::StopTaking() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (TScheduleEntry* dropped = schedule_.DropLastQueued()) {
    auto* job = static_cast<TJob*>(dropped);
    job->path.handle.reset();
    job->view.Release();
    free_.push_back(job);
  }
}

// False when the loop ends here.
bool TParallelLoop::ExtractEntry(std::size_t index, const TRESEntry& entry) {
  // One slot is always free: the schedule admits no more entries than the others. Its line and
  // names are built in the storage its earlier entry left.
  TJob& job = *free_.back();
  try {
    job.name.assign("  ");
    AppendReportedName(entry.Name, &job.name);
  } catch (const std::bad_alloc&) {
    // The run's last resort, after every earlier entry, as in sequence.
    ReportAll();
    throw;
  }
  free_.pop_back();
  KeepNames(job.components, &scratch_.spare);
  KeepNames(job.folded, &scratch_.spare);
  KeepNames(job.keys, &scratch_.spare);
  job.Reset(index);
  job.entry = &entry;
  job.accepted = false;
  job.decoded = false;
  job.outcome = eoWritten;
  std::size_t lineBreak = platform::LineBreak().size();
  job.lineBound = job.name.size() + lineBreak + kLongestEntryFailureLine + lineBreak;

  // An interruption before it starts: it leaves as if never taken up.
  auto giveUp = [&] {
    job.path.handle.reset();
    job.view.Release();
    free_.push_back(&job);
  };
  // Failures from here on end the loop, or the run, after every earlier entry is reported.
  auto endHere = [&] {
    job.view.Release();
    free_.push_back(&job);
    ReportAll();
    if (!job.nameReported) Report(job.name);
  };
  // A placement that fails for memory names the entry's larger buffer, as in sequence.
  std::int32_t attempted = entry.Compression == ctZlib ? entry.Size : entry.PackedSize;
  TEntryOutcome loaded = eoWritten;
  try {
    LoaderBusy();
    placing_ = &job;
    job.accepted = PlaceEntry(*root_, entry, &job.path, inMemory_, scratch_);
    // In memory no file is touched: the schedule sees no path, and only resources hold it back.
    if (job.accepted && !inMemory_) {
      // Asked once for each directory handle: the entries of a directory share one.
      if (job.path.handle != ruleHandle_ || job.path.handle == nullptr) {
        const platform::TOutputPath& path = job.path;
        auto leading =
            path.components.begin() +
            static_cast<std::ptrdiff_t>(std::min(path.directories.size(), path.components.size()));
        bool same = ruleKnown_ && path.handle != nullptr && !path.alone &&
                    path.directories == ruleDirectories_ &&
                    std::equal(path.components.begin(), leading, ruleComponents_.begin(),
                               ruleComponents_.end());
        if (!same) {
          rule_ = platform::NameRule(*root_, path);
          directoriesMount_ = platform::ThroughMountPoint(*root_, path, false);
          ruleKnown_ = path.handle != nullptr && !path.alone;
          ruleDirectories_ = path.directories;
          ruleComponents_.assign(path.components.begin(), leading);
        }
        ruleHandle_ = path.handle;
      }
      // A path through a mount point may reach what any other path reaches.
      if (directoriesMount_ || platform::ThroughMountPoint(*root_, job.path, true)) {
        job.path.alone = true;
      }
      job.root = rootIdentity_;
      platform::SetNameKeys(&job.path);
      SetPlacedPath(job, job.path, rule_, &scratch_.spare);
    }
    job.bytes = HeldOnceSized(job, entry);
    job.writes = static_cast<std::uint64_t>(
        std::max(entry.Compression == ctZlib ? entry.Size : entry.PackedSize, 0));
    job.unit = space_.unit;
    bool freshSpace = false;
    bool idle = false;
    while (true) {
      TAdmitReason reason = arNone;
      {
        std::unique_lock<std::mutex> lock = Hold();
        TReportFacts report{ReportRoom(),
                            ReportWouldWrite(schedule_.ReportBound() + job.lineBound)};
        reason = schedule_.Admit(job, report, SpaceLeft(), arNone);
        // Only this thread starts entries: idle now, the works stay so until it starts one.
        idle = schedule_.Idle();
      }
      // The paths are compared outside the lock: only this thread changes the works' entries, so
      // this is what Admit would have found.
      if (reason == arNone) reason = schedule_.PathReason(job);
      if (reason == arNone || platform::Interrupted()) break;
      // What is free is asked again only near the end of it (asking costs the file system a sum
      // over its processors' counters), and after each entry that ends there.
      if (reason == arDiskSpace && !freshSpace) {
        freshSpace = true;
        AskFreeSpace();
        continue;
      }
      freshSpace = false;
      ReportFinished(true);
    }
    // Interrupted while it waited to start, it does not: its name line is not out.
    if (platform::Interrupted()) {
      giveUp();
      return false;
    }
    if (idle) {
      Report(job.name);
      job.nameReported = true;
    }
    // Storage that idle slots keep goes before the budget is passed.
    if (HeldBytes() - job.input.Capacity() - job.output.Capacity() + job.bytes > kMemoryBudget) {
      ReleaseIdleStorage(&job.input, &job.output);
    }
    TLoopStorage kept(*this, *kept_);
    loaded = LoadEntry(*archive_, entry, job.input, job.output, kept, &attempted, &readAhead_,
                       &job.view);
  } catch (const std::bad_alloc&) {
    endHere();
    Report(EntryNoMemoryLine(attempted), true);
    return false;
  } catch (const TFatalError&) {
    endHere();
    throw;
  }
  if (loaded == eoReadError) {
    endHere();
    Report(rlFileReadError, true);
    return false;
  }
  // Interrupted while its stored bytes were read: it does not start, unless its name line is out.
  if (platform::Interrupted() && !job.nameReported) {
    giveUp();
    return false;
  }
  if (loaded == eoUnsupported) {
    job.outcome = eoUnsupported;
    job.done = true;
  }
  // Missing directories are made here, in entry order, where no worker queues for their parent's
  // lock, once nothing is left that could fail before the file is created: for a stored entry at
  // once, for a small zlib entry once it has decoded here (the one-thread run makes no directory
  // for a stream that fails, and this one is then decided here).
  bool makeHere = job.accepted && !inMemory_ && !job.done && job.path.directoriesPending;
  if (makeHere && entry.Compression == ctZlib) {
    makeHere = entry.Size <= kDecodedByTheLoader &&
               (index + 1 == entries_->size() ||
                !SameDirectoryPart(entry.Name, (*entries_)[index + 1].Name));
    job.decoded = makeHere && loaderDecoder_->Decompress(job.input, job.output);
    if (makeHere && !job.decoded) {
      job.outcome = eoDecompressionError;
      job.done = true;
      makeHere = false;
    }
  }
  if (split_ != nullptr && entry.Compression == ctZlib && !job.done && !job.decoded) {
    PlanSplit(job);
  }
  // Read before the job is handed over: a worker may finish it at once.
  bool queued = !job.done;
  if (job.placed && !job.done) {
    spentBytes_ += DiskBytes(job);
    spentFiles_ += DiskFiles(job);
  }
  // Once they are made, an interruption lets it finish.
  if (makeHere) {
    LoaderBusy();
    job.begunOnDisk = platform::MakePendingDirectories(*root_, job.path);
  }
  bool wake = false;
  bool frontDone = false;
  {
    std::unique_lock<std::mutex> lock = Hold();
    schedule_.Start(job);
    placing_ = nullptr;
    wake = queued && WakeOne();
    frontDone = schedule_.Front()->done;
  }
  if (wake) workReady_.notify_one();
  // Lines of the entries already done go out now, so that the report keeps up with the work.
  if (frontDone) ReportFinished(false);
  return true;
}

// The waits of DecodeAndWrite on a worker, under the loop's lock, by the schedule's rules.
class TParallelLoop::TWorkerWaits : public TCreationWaits {
 public:
  TWorkerWaits(TParallelLoop& loop, TJob& job, std::size_t seen)
      : loop_(loop), job_(job), seen_(seen) {}

  bool WaitForEarlierEntries() override {
    std::unique_lock<std::mutex> lock(loop_.mutex_);
    // The file was closed: whoever waits for a descriptor may go on.
    loop_.schedule_.GiveBackDescriptor();
    if (loop_.schedule_.DescriptorWaiters() > 0) loop_.descriptorWake_.notify_all();
    ++loop_.linkWaiters_;
    loop_.linkWake_.wait(lock, [&] {
      return loop_.stop_ || loop_.abandoning_ || loop_.schedule_.EarlierDone(job_);
    });
    --loop_.linkWaiters_;
    loop_.schedule_.TakeDescriptorAgain();
    return !loop_.stop_ && !loop_.abandoning_;
  }

  bool WaitForDescriptors() override {
    std::unique_lock<std::mutex> lock(loop_.mutex_);
    loop_.schedule_.BeginDescriptorWait(job_);
    // The last holder to wait: the earliest of those waiting may try alone.
    if (loop_.schedule_.AllWait() && loop_.schedule_.DescriptorWaiters() > 1) {
      loop_.descriptorWake_.notify_all();
    }
    TDescriptorWait wait = dwWait;
    loop_.descriptorWake_.wait(lock, [&] {
      wait = loop_.schedule_.DescriptorWait(job_, seen_);
      return loop_.stop_ || loop_.abandoning_ || wait != dwWait;
    });
    // Alone, it meets what the one thread meets: no queued entry holds a directory, nor does the
    // loading thread keep one for the paths to come.
    if (wait == dwAlone) loop_.GiveBackHandles();
    seen_ = loop_.schedule_.EndDescriptorWait(job_);
    return !loop_.stop_ && !loop_.abandoning_ && (wait == dwRetry || wait == dwAlone);
  }

 private:
  TParallelLoop& loop_;
  TJob& job_;
  std::size_t seen_;  // TSchedule::Released before the attempt
};

// A worker takes a run of entries (TSchedule::Take) and does them in order, finishing each under
// the lock as it ends, so that the report and the waits keep up with it; at the end of a run it
// takes the next under the same lock. It sleeps only when nothing is there for it to take.
void TParallelLoop::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  TDecoder* decoder = decoders_[nextDecoder_++].get();
  TScheduleEntry* run[kRunEntries];
  while (true) {
    // Asked once: its chunks are taken outside the lock, and once they are gone the queue may hold
    // nothing to take.
    bool help = false;
    while (!stop_ && !(help = SplitWantsHelp()) && (paused_ || !schedule_.CanTake())) {
      ++sleepers_;
      workReady_.wait(lock);
      --sleepers_;
      if (waking_ > 0) --waking_;
    }
    if (stop_) return;
    // Helping a split entry starts no entry: it goes on while the report is written.
    if (help) {
      ++splitHelpers_;
      schedule_.BeginHelp();
      lock.unlock();
      HelpSplit();
      lock.lock();
      schedule_.EndHelp();
      if (--splitHelpers_ == 0) splitLeft_.notify_one();
      continue;
    }
    std::size_t count = schedule_.Take(run, kRunEntries);
    std::size_t seen = schedule_.Released();
    bool wakeOther = WakeOne();
    lock.unlock();
    if (wakeOther) workReady_.notify_one();
    for (std::size_t i = 0; i < count; ++i) {
      auto* job = static_cast<TJob*>(run[i]);
      Write(*job, decoder, seen);
      lock = Hold();
      // An abandoned loop does not start the rest of the run: those entries end unreported.
      bool ends = i + 1 == count || abandoning_ || stop_;
      schedule_.Finish(*job, i + 1 == count);
      if (ends) {
        for (std::size_t j = i + 1; j < count; ++j) schedule_.Finish(*run[j], j + 1 == count);
        count = i + 1;
      }
      // Only the loading thread waits here, for the front entry or for idle workers.
      if (WakeFinishWaiters()) loaderWake_.notify_one();
      seen = schedule_.Released();
      if (!ends) lock.unlock();
    }
  }
}

void TParallelLoop::Write(TJob& job, TDecoder* decoder, std::size_t seen) {
  TWorkerWaits waits(*this, job, seen);
  bool decoded = job.decoded;
  const bool split = !decoded && job.splitChunks != 0;
  if (split) {
    decoded = DecodeSplit(job);
    job.outcome = eoDecompressionError;
    EndSplit(job);
  }
  if (decoded || !split) {
    job.outcome = DecodeAndWrite(decoded ? nullptr : decoder, *root_, *archive_, *job.entry,
                                 job.input, job.output, job.accepted ? &job.path : nullptr, &waits,
                                 inMemory_, &job.view);
  }
  // Its directory's descriptor goes back now, for the entries still to be created, and its
  // mapping with it.
  job.path.handle.reset();
  job.view.Release();
}

void TParallelLoop::PlanSplit(TJob& job) {
  if (!schedule_.MaySplit(job.output.Size())) return;
  const unsigned char* stream = job.input.Data();
  // The first block's type is in bits 1-2 of the byte after the two-byte header.
  TSplitFacts facts{job.output.Size(), job.input.Size(),
                    job.input.Size() >= 3 && (stream[2] & 6) == 0, job.bytes};
  // The entries that may be in the works beside it.
  const std::size_t ahead = std::min(entries_->size(), job.index + 1 + slots_.size());
  for (std::size_t i = job.index + 1; i < ahead && !facts.largerAhead; ++i) {
    const TRESEntry& later = (*entries_)[i];
    facts.largerAhead = later.Compression == ctZlib && later.Size > job.entry->Size;
  }
  TSplitPlan plan;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plan = schedule_.PlanSplit(facts);
  }
  if (plan.chunks == 0) return;
  // Storage that idle slots keep goes before the budget is passed; the scratch is sized to the
  // plan, so that what the entry holds is what the schedule counted.
  if (splitScratch_.Capacity() > plan.scratch) splitScratch_.Release();
  if (HeldBytes() - splitScratch_.Capacity() + plan.scratch > kMemoryBudget) {
    ReleaseIdleStorage(&job.input, &job.output);
  }
  try {
    splitScratch_.Resize(static_cast<std::int64_t>(plan.scratch));
  } catch (const std::bad_alloc&) {
    // Without it the entry is decoded by one worker, as it would be alone.
    splitScratch_.Release();
    return;
  }
  job.splitChunks = plan.chunks;
  job.splitInput = plan.chunkInput;
  job.splitWave = plan.wave;
  job.splitScratch = plan.scratch;
  job.bytes += plan.scratch;
}

bool TParallelLoop::DecodeSplit(TJob& job) {
  decoders::TSplitInflater& split = *split_;
  const unsigned chunks =
      split.Begin(job.input.Data(), job.input.Size(), job.output.Data(), job.output.Size(),
                  job.splitInput, splitScratch_.Data(), splitScratch_.Size(), job.splitWave);
  ++splitEntries_;
  const unsigned wave = split.Wave();
  for (unsigned first = 0; first < chunks; first += wave) {
    const unsigned count = std::min(wave, chunks - first);
    RunSplitStep(ssSpeculate, first, count);
    if (split.Resolve() != decoders::TInflateResult::kOk) return false;
    RunSplitStep(ssPlace, first, count);
  }
  return split.Finish() == decoders::TInflateResult::kOk;
}

void TParallelLoop::EndSplit(TJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  schedule_.EndSplit(job, job.splitScratch);
  scratchFreed_ = true;
  if (loaderWaits_) loaderWake_.notify_one();
}

void TParallelLoop::RunSplitStep(TSplitStep step, unsigned first, unsigned chunks) {
  std::size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    splitStep_ = step;
    splitFirst_ = first;
    splitChunks_ = chunks;
    splitNext_ = 0;
    splitOpen_ = true;
    if (sleepers_ > waking_) wake = std::min<std::size_t>(sleepers_ - waking_, chunks - 1);
    waking_ += wake;
  }
  for (; wake > 0; --wake) workReady_.notify_one();
  HelpSplit();
  std::unique_lock<std::mutex> lock(mutex_);
  splitOpen_ = false;
  splitLeft_.wait(lock, [&] { return splitHelpers_ == 0; });
}

void TParallelLoop::HelpSplit() {
  for (unsigned k = 0; (k = splitNext_.fetch_add(1)) < splitChunks_;) {
    if (splitStep_ == ssSpeculate) {
      split_->Speculate(splitFirst_ + k);
    } else {
      split_->Place(splitFirst_ + k);
    }
  }
}

bool TParallelLoop::WakeFinishWaiters() {
  if (schedule_.DescriptorWaiters() > 0) descriptorWake_.notify_all();
  if (linkWaiters_ > 0) linkWake_.notify_all();
  return loaderWaits_;
}

void TParallelLoop::GiveBackHandles() {
  ruleHandle_.reset();
  ruleKnown_ = false;
  platform::CloseKeptDirectories(*root_);
  if (placing_ != nullptr) placing_->path.handle.reset();
  for (std::size_t i = 0; i < schedule_.InWorks(); ++i) {
    auto* job = static_cast<TJob*>(schedule_.InWorksAt(i));
    if (!job->done) job->path.handle.reset();
  }
}

void TParallelLoop::RunTaken(TJob& job, TDecoder* decoder, std::size_t seen) {
  Write(job, decoder, seen);
  std::unique_lock<std::mutex> lock = Hold();
  schedule_.Finish(job);
  WakeFinishWaiters();
}

void TParallelLoop::Run(const platform::TArchiveFile& archive, const TRESEntries& entries,
                        platform::TOutputRoot& root, TKeptStorage& kept, bool inMemory) {
  archive_ = &archive;
  entries_ = &entries;
  root_ = &root;
  inMemory_ = inMemory;
  // In memory nothing on disk is asked: no path is in the schedule and nothing takes space.
  rootIdentity_ = inMemory ? platform::TFileIdentity{} : platform::RootIdentity(root);
  if (inMemory) {
    space_ = platform::TFreeSpace{};
  } else {
    AskFreeSpace();
  }
  kept_ = &kept;
  struct TEnd {
    TParallelLoop& loop;
    ~TEnd() { loop.Abandon(); }
  } end{*this};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (platform::Interrupted() || !ExtractEntry(i, entries[i])) break;
  }
  // Interrupted, the run starts nothing new and ends as a one-thread run stopped after the last
  // entry that has started.
  if (platform::Interrupted()) StopTaking();
  ReportAll();
}

std::unique_ptr<TParallelLoop, TParallelLoopDeleter> MakeParallelLoop(std::size_t threads,
                                                                      std::size_t jobs) {
  TSplitRule rule;
  rule.chunks = static_cast<unsigned>(std::min<std::size_t>(threads, kMostChunks));
  rule.waves = kMostWaves;
  return MakeParallelLoop(threads, jobs, rule);
}

std::unique_ptr<TParallelLoop, TParallelLoopDeleter> MakeParallelLoop(std::size_t threads,
                                                                      std::size_t jobs,
                                                                      const TSplitRule& rule) {
  TSplitRule used = rule;
  if (!kSplits || threads < 2) used.chunks = 0;
  std::unique_ptr<TParallelLoop, TParallelLoopDeleter> loop;
  try {
    loop.reset(new TParallelLoop(threads, jobs, used));
    if (!loop->Start()) loop.reset();
  } catch (const std::bad_alloc&) {
    loop.reset();
  }
  return loop;
}

void RunParallelLoop(TParallelLoop& loop, const platform::TArchiveFile& archive,
                     const TRESEntries& entries, platform::TOutputRoot& root, TKeptStorage& kept,
                     bool inMemory) {
  loop.Run(archive, entries, root, kept, inMemory);
}

bool WorthSplitting(std::size_t threads, const TRESEntry& entry) {
  if (!kSplits || threads < 2 || entry.Compression != ctZlib || entry.PackedSize <= 0) return false;
  TSplitRule rule;
  rule.chunks = static_cast<unsigned>(std::min<std::size_t>(threads, kMostChunks));
  rule.waves = kMostWaves;
  TSchedule alone({2, threads, kMemoryBudget}, rule);
  TSplitFacts facts{
      static_cast<std::uint64_t>(entry.Size), static_cast<std::uint64_t>(entry.PackedSize), false,
      static_cast<std::size_t>(entry.Size) + static_cast<std::size_t>(entry.PackedSize)};
  return alone.PlanSplit(facts).chunks != 0;
}

std::size_t SplitEntries(const TParallelLoop& loop) { return loop.SplitEntries(); }

void ReleaseParallelStorage(TParallelLoop& loop, const TBuffer& input, const TBuffer& output) {
  loop.ReleaseIdleStorage(&input, &output);
}

}  // namespace unres
