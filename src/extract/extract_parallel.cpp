// The extraction loop spread over threads, with the sequential loop's observable results.
//
// The loading thread, in entry order: makes each entry's name line, sizes its buffers and reads its
// stored bytes, places its path (creating nothing) and decides whether it may start (MayStart).
// Every failure that ends the loop (a read error, memory that cannot be obtained) so happens in
// order, before any later entry starts. Workers decode, create, write, close and time
// (DecodeAndWrite, the sequential loop's own steps); their failures end only their own entry, and
// they allocate nothing. Lines are reported in entry order as entries finish, from storage
// obtained before the loop starts.
//
// The threads, their decoders and the entries' storage belong to the run: every archive with
// enough work for them uses the same.
#include "extract/extract_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "extract/entry_name.h"
#include "extract/entry_steps.h"
#include "report/report.h"

namespace unres {

namespace {

// Bytes of entry buffers held at once: the largest entry is always allowed on its own. A 32-bit
// process has little address space to spare.
constexpr std::size_t kMemoryBudget =
    sizeof(void*) >= 8 ? std::size_t{256} << 20 : std::size_t{64} << 20;

// A worker could not obtain memory: the loop ends after that entry's line.
struct TWorkerOutOfMemory {};

// One entry between being taken up and being reported.
//
// Who owns what: the loading thread sets every field but `outcome` and `done` before the entry is
// dispatched, and touches none of them again until it has seen `done` under the lock. Between the
// two, the worker that took it reads `entry`, the buffers and `path`, and writes `outcome`, then
// sets `done` under the lock. An entry that the loading thread decides itself (an unsupported
// code) is done before it is dispatched, and no worker sees it.
struct TJob {
  std::size_t index = 0;
  const TRESEntry* entry = nullptr;
  TBuffer input;  // filled by the loading thread
  TBuffer output{TBuffer::fConcurrently};
  platform::TOutputPath path;
  bool placed = false;                // false: the name is refused, and no file is touched
  std::string name;                   // the entry's line
  bool nameReported = false;          // written when nothing was in the works before it
  std::vector<std::string> folded;    // path.components, folded (FoldComponent)
  std::size_t directory = 0;          // a hash of the folded directory of the file
  bool alone = false;                 // may be any other path: nothing runs beside it
  std::size_t lineBound = 0;          // bytes that its lines can take in the report
  TEntryOutcome outcome = eoWritten;  // guarded by the loop's mutex until `done`
  bool done = false;                  // guarded
};

// Whether two placed paths may meet: the file of one is, or is a directory of, the other's path.
// From the deepest directory that both name and that is known by its identity (the root when
// none is), the components are compared one by one: two directories that both existed are the
// same only when their identities are; otherwise two names that may be one on some file system
// (MayBeSameName) are taken to be one, and two spelled differently may meet there.
bool PathsMayMeet(const TJob& a, const TJob& b) {
  const std::vector<platform::TFileIdentity>& aKnown = a.path.directories;
  const std::vector<platform::TFileIdentity>& bKnown = b.path.directories;
  std::size_t aStart = 0;
  std::size_t bStart = 0;
  for (std::size_t i = aKnown.size(); i > 0 && aStart == 0; --i) {
    auto same = std::find(bKnown.begin(), bKnown.end(), aKnown[i - 1]);
    if (same != bKnown.end()) {
      aStart = i;
      bStart = static_cast<std::size_t>(same - bKnown.begin()) + 1;
    }
  }
  std::size_t aSize = a.folded.size();
  std::size_t bSize = b.folded.size();
  for (std::size_t i = aStart, j = bStart; i < aSize && j < bSize; ++i, ++j) {
    if (i < aKnown.size() && j < bKnown.size()) {
      if (aKnown[i] == bKnown[j]) continue;
      return false;
    }
    if (!MayBeSameName(a.folded[i], b.folded[j])) return false;
    bool aFile = !a.path.file.empty() && i + 1 == aSize;
    bool bFile = !b.path.file.empty() && j + 1 == bSize;
    if (aFile || bFile || a.path.components[i] != b.path.components[j]) return true;
  }
  return false;
}

// A queue of jobs within a fixed capacity, so that the loop allocates nothing once it runs.
class TJobRing {
 public:
  explicit TJobRing(std::size_t capacity) : items_(capacity) {}
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  TJob* operator[](std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  TJob* front() const { return items_[head_]; }
  void push_back(TJob* job) { items_[(head_ + size_++) % items_.size()] = job; }
  void pop_front() {
    head_ = (head_ + 1) % items_.size();
    --size_;
  }
  void pop_back() { --size_; }
  // Takes out the i-th item; those after it move up, in order.
  TJob* take(std::size_t i) {
    TJob* taken = (*this)[i];
    for (; i + 1 < size_; ++i) {
      items_[(head_ + i) % items_.size()] = items_[(head_ + i + 1) % items_.size()];
    }
    --size_;
    return taken;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<TJob*> items_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

// Why the waits cannot deadlock. The loading thread waits only for the front entry to be done (or,
// at the end of an archive, for the workers to be idle); the front entry is done by the loading
// thread itself or is queued, and the queue is taken in entry order whenever the loading thread is
// not writing the report. A worker waits for two things: for every earlier entry to be done (a
// file with other links); those were all taken before its own, and the earliest entry that waits
// has no earlier one left that waits. And for a descriptor given back while another worker holds
// a file open: a worker never waits holding one, so whoever holds one gives it back.
class TParallelLoop {
 public:
  TParallelLoop(std::size_t threads, std::size_t jobs, std::function<void(std::size_t)> beforeDone);
  ~TParallelLoop();
  TParallelLoop(const TParallelLoop&) = delete;
  TParallelLoop& operator=(const TParallelLoop&) = delete;

  // Starts the workers; false when the system gives none.
  bool Start();
  void Run(const platform::TArchiveFile& archive, const TRESEntries& entries,
           platform::TOutputRoot& root, bool inMemory);

 private:
  class TWorkerWaits;

  void Work();
  bool ExtractEntry(std::size_t index, const TRESEntry& entry);
  TEntryOutcome PrepareEntry(TJob& job, const TRESEntry& entry, std::int32_t& attempted);
  void Resize(TJob& job, TBuffer& buffer, std::int64_t size, bool output);
  void MakeKeys(TJob& job);
  bool MayStart(const TJob& job) const;
  void Dispatch(TJob& job);
  void Report(std::string_view line, bool problem = false);
  void Finish(TJob& job);
  // Reports the lines of the finished entries at the front; with `wait`, waits for the front one.
  void ReportFinished(bool wait);
  void ReportAll();
  // Ends an archive's loop wherever it stands: what is queued is dropped, what the workers hold
  // is let finish, and every slot is free again.
  void Abandon();
  // On an interruption: the queued entries after the last one that a worker has taken (or whose
  // name line is out) are given up, so that what is left to finish is every entry up to it.
  void StopTaking();
  void ReleaseIdleStorage(const TJob* keep);
  std::size_t HeldBytes() const;
  bool Idle();
  bool EarlierDone(const TJob& job) const;
  TJob* TakeNext();
  void JobEnded(TJob& job, TEntryOutcome outcome, bool holding);

  const platform::TArchiveFile* archive_ = nullptr;  // the archive of the loop that runs
  platform::TOutputRoot* root_ = nullptr;
  bool inMemory_ = false;  // of the loop that runs (TExtractOptions::inMemory)
  std::vector<TJob> slots_;
  std::vector<TJob*> free_;  // the loading thread's alone
  std::vector<std::unique_ptr<TDecoder>> decoders_;
  std::size_t nextDecoder_ = 0;  // guarded
  TJobRing order_;  // entries not yet reported, in entry order (changed under the lock)
  TJobRing queue_;  // entries for the workers (guarded)
  std::size_t reportBound_ = 0;  // bytes that the lines of order_ can take
  // Guarded by mutex_: the run is over; an archive's loop is being abandoned; the loading thread is
  // writing the report and no new entry may start; workers between taking an entry and ending it;
  // those of them that may hold a descriptor; descriptors given back so far; who waits.
  bool stop_ = false;
  bool abandoning_ = false;
  bool paused_ = false;
  std::size_t busy_ = 0;
  std::vector<std::size_t> working_;  // the directories of the entries that workers hold (guarded)
  std::size_t holders_ = 0;
  std::size_t released_ = 0;
  bool loaderWaits_ = false;
  std::size_t linkWaiters_ = 0;
  std::size_t descriptorWaiters_ = 0;
  std::mutex mutex_;
  std::condition_variable workReady_;   // workers, for an entry to take
  std::condition_variable loaderWake_;  // the loading thread, for the front entry or idle workers
  std::condition_variable linkWake_;    // workers, for earlier entries to be done
  std::condition_variable descriptorWake_;       // workers, for a descriptor given back
  std::function<void(std::size_t)> beforeDone_;  // a test's hook
  std::function<void()> worker_;
  std::unique_ptr<platform::TThreadGroup> threads_;  // last: joined before the rest goes
};

void TParallelLoopDeleter::operator()(TParallelLoop* loop) const { delete loop; }

TParallelLoop::TParallelLoop(std::size_t threads, std::size_t jobs,
                             std::function<void(std::size_t)> beforeDone)
    : slots_(jobs), order_(jobs), queue_(jobs), beforeDone_(std::move(beforeDone)), worker_([this] {
        Work();
      }) {
  free_.reserve(jobs);
  working_.reserve(threads);
  for (TJob& job : slots_) free_.push_back(&job);
  for (std::size_t i = 0; i < threads; ++i) decoders_.push_back(std::make_unique<TDecoder>());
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
  return order_.empty();
}

std::size_t TParallelLoop::HeldBytes() const {
  std::size_t held = 0;
  for (const TJob& job : slots_) held += job.input.Capacity() + job.output.Capacity();
  return held;
}

void TParallelLoop::ReleaseIdleStorage(const TJob* keep) {
  for (TJob* job : free_) {
    if (job == keep) continue;
    job->input.Release();
    job->output.Release();
  }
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

void TParallelLoop::Finish(TJob& job) {
  if (!job.nameReported) Report(job.name);
  std::string line = OutcomeLine(job.outcome, *job.entry);
  if (!line.empty()) Report(line, true);
  reportBound_ -= job.lineBound;
  job.path.handle.reset();
  free_.push_back(&job);
}

void TParallelLoop::ReportFinished(bool wait) {
  while (true) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (order_.empty()) return;
      if (wait && !order_.front()->done) {
        loaderWaits_ = true;
        loaderWake_.wait(lock, [&] { return order_.front()->done; });
        loaderWaits_ = false;
      }
      if (!order_.front()->done) return;
      job = order_.front();
      order_.pop_front();
    }
    // Reported outside the lock: workers look at order_.
    bool endsLoop = EndsLoop(job->outcome);
    Finish(*job);
    if (endsLoop) throw TWorkerOutOfMemory();
    wait = false;
  }
}

void TParallelLoop::ReportAll() {
  while (!Idle()) ReportFinished(true);
}

void TParallelLoop::Abandon() {
  std::unique_lock<std::mutex> lock(mutex_);
  abandoning_ = true;
  queue_.clear();
  linkWake_.notify_all();
  descriptorWake_.notify_all();
  loaderWaits_ = true;
  loaderWake_.wait(lock, [&] { return busy_ == 0; });
  loaderWaits_ = false;
  while (!order_.empty()) {
    TJob* job = order_.front();
    order_.pop_front();
    job->path.handle.reset();
    free_.push_back(job);
  }
  reportBound_ = 0;
  abandoning_ = false;
}

void TParallelLoop::StopTaking() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!order_.empty()) {
    TJob* last = order_[order_.size() - 1];
    std::size_t queued = 0;
    while (queued < queue_.size() && queue_[queued] != last) ++queued;
    if (queued == queue_.size() || last->nameReported) return;
    queue_.take(queued);
    order_.pop_back();
    reportBound_ -= last->lineBound;
    last->path.handle.reset();
    free_.push_back(last);
  }
}

// Whether the job, placed and read, may start now. The reasons, in the order they are met:
//   1. a free slot: the job holds one (ExtractEntry waits for it);
//   2. the memory budget: its buffers fit beside those in the works (Resize waits for it);
//   3. free descriptors: the slots are as many as the descriptors free when the run started allow
//      (PlanWork), and a worker that still runs out waits for others to give theirs back;
//   4. room in the report for every line of the entries in the works and its own, so that no line
//      allocates or writes while a later entry has started; and where lines go out as they are
//      reported, no more entries in the works than workers;
//   5. no entry in the works whose path or directory identity may meet its own;
//   6. nothing in the works beside a path that may be any other ('~' names, paths through links
//      and mount points), and nothing beside one of those;
//   7. existing files: one with other links waits, at its creation, for every earlier entry.
// With nothing in the works, any job may start.
bool TParallelLoop::MayStart(const TJob& job) const {
  // Only this thread changes order_, so it reads it without the lock.
  if (order_.empty()) return true;
  if (reportBound_ + job.lineBound > ReportRoom()) return false;
  // Where the lines of the entries in the works go out as they are reported (a terminal, or a
  // buffer about to be written), no more of them run ahead of the last line written than there
  // are workers.
  if (order_.size() >= decoders_.size() && ReportWouldWrite(reportBound_ + job.lineBound)) {
    return false;
  }
  if (!job.placed) return true;
  if (job.alone) return false;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const TJob& other = *order_[i];
    if (other.placed && (other.alone || PathsMayMeet(other, job))) return false;
  }
  return true;
}

void TParallelLoop::MakeKeys(TJob& job) {
  job.folded.clear();
  job.alone = job.path.alone;
  for (const std::string& component : job.path.components) {
    // A short-name look-alike could be any other name in its directory.
    job.alone = job.alone || component.find('~') != std::string::npos;
    job.folded.push_back(FoldComponent(component));
  }
  // The last component is the file's own name.
  std::size_t directories = job.folded.size();
  if (!job.path.file.empty() && directories > 0) --directories;
  for (std::size_t i = 0; i < directories; ++i) {
    job.directory = job.directory * 31 + std::hash<std::string>()(job.folded[i]);
  }
}

void TParallelLoop::Resize(TJob& job, TBuffer& buffer, std::int64_t size, bool output) {
  if (size < 0) buffer.Resize(size);  // refused
  auto wanted = static_cast<std::size_t>(size);
  // Within the budget, unless the entry is alone in flight.
  while (wanted > buffer.Capacity() && HeldBytes() - buffer.Capacity() + wanted > kMemoryBudget) {
    ReleaseIdleStorage(&job);
    if (HeldBytes() - buffer.Capacity() + wanted <= kMemoryBudget || Idle()) break;
    ReportFinished(true);
  }
  try {
    buffer.Resize(size);
  } catch (const std::bad_alloc&) {
    // Memory that entries in flight hold, and storage kept from earlier entries, must never be why
    // an entry that fits on its own fails: wait for them, give it back and try once more.
    ReportAll();
    ReleaseIdleStorage(&job);
    if (output) {
      job.output.Release();
      job.input.ShrinkToFit();
    } else {
      job.input.Release();
      job.output.Release();
    }
    buffer.Resize(size);
  }
}

void TParallelLoop::Dispatch(TJob& job) {
  reportBound_ += job.lineBound;
  // Read before the job is handed over: a worker may finish it at once.
  bool queued = !job.done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(&job);
    if (queued) queue_.push_back(&job);
  }
  if (queued) workReady_.notify_one();
}

// The entry's work on this thread after its name line, in the sequential loop's order: eoReadError
// ends the loop, eoUnsupported is decided here, eoWritten goes to a worker. `attempted` names the
// allocation in progress for the out-of-memory line of a std::bad_alloc, which ends the loop too.
TEntryOutcome TParallelLoop::PrepareEntry(TJob& job, const TRESEntry& entry,
                                          std::int32_t& attempted) {
  attempted = entry.PackedSize;
  Resize(job, job.input, entry.PackedSize, false);
  TEntryOutcome read = ReadEntry(*archive_, entry, job.input);
  if (read != eoWritten) return read;
  if (entry.Compression == ctZlib) {
    attempted = entry.Size;
    Resize(job, job.output, entry.Size, true);
  }
  job.placed = PlaceEntry(*root_, entry, &job.path, inMemory_);
  if (job.placed) MakeKeys(job);
  while (!MayStart(job)) ReportFinished(true);
  return eoWritten;
}

// False when the loop ends here.
bool TParallelLoop::ExtractEntry(std::size_t index, const TRESEntry& entry) {
  std::string name;
  try {
    name = "  " + ReportedName(entry.Name);
  } catch (const std::bad_alloc&) {
    // The run's last resort, after every earlier entry, as in sequence.
    ReportAll();
    throw;
  }
  while (free_.empty()) ReportFinished(true);
  TJob& job = *free_.back();
  free_.pop_back();
  job.index = index;
  job.entry = &entry;
  job.done = false;
  job.nameReported = false;
  job.outcome = eoWritten;
  job.placed = false;
  job.alone = false;
  job.folded.clear();
  job.directory = 0;
  job.name = std::move(name);
  std::size_t lineBreak = platform::LineBreak().size();
  job.lineBound = job.name.size() + lineBreak + kLongestEntryFailureLine + lineBreak;
  // A report write may fail and end the run, and a line that does not fit the report's storage
  // allocates: either must come when nothing after its line has started.
  if (reportBound_ + job.lineBound > ReportRoom()) ReportAll();
  if (Idle()) {
    Report(job.name);
    job.nameReported = true;
  }

  // Failures from here on end the loop, or the run, after every earlier entry is reported.
  auto endHere = [&] {
    free_.push_back(&job);
    ReportAll();
    if (!job.nameReported) Report(job.name);
  };
  std::int32_t attempted = entry.PackedSize;
  TEntryOutcome prepared = eoWritten;
  try {
    prepared = PrepareEntry(job, entry, attempted);
  } catch (const std::bad_alloc&) {
    endHere();
    Report(EntryNoMemoryLine(attempted), true);
    return false;
  } catch (const TFatalError&) {
    endHere();
    throw;
  }
  if (prepared == eoReadError) {
    endHere();
    Report(rlFileReadError, true);
    return false;
  }
  // Interrupted while this entry waited to start: it does not, unless its name line is out.
  if (platform::Interrupted() && !job.nameReported) {
    job.path.handle.reset();
    free_.push_back(&job);
    return false;
  }
  if (prepared == eoUnsupported) {
    job.outcome = eoUnsupported;
    job.done = true;
  }
  Dispatch(job);
  // Lines of the entries already done go out now, so that the report keeps up with the work.
  ReportFinished(false);
  return true;
}

bool TParallelLoop::EarlierDone(const TJob& job) const {
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const TJob* other = order_[i];
    if (other->index >= job.index) return true;
    if (!other->done) return false;
  }
  return true;
}

// The waits of DecodeAndWrite on a worker, under the loop's lock.
class TParallelLoop::TWorkerWaits : public TCreationWaits {
 public:
  TWorkerWaits(TParallelLoop& loop, const TJob& job) : loop_(loop), job_(job) {}

  bool WaitForEarlierEntries() override {
    std::unique_lock<std::mutex> lock(loop_.mutex_);
    // The file was closed: whoever waits for a descriptor may go on.
    --loop_.holders_;
    ++loop_.released_;
    if (loop_.descriptorWaiters_ > 0) loop_.descriptorWake_.notify_all();
    ++loop_.linkWaiters_;
    loop_.linkWake_.wait(
        lock, [&] { return loop_.stop_ || loop_.abandoning_ || loop_.EarlierDone(job_); });
    --loop_.linkWaiters_;
    ++loop_.holders_;
    return !loop_.stop_ && !loop_.abandoning_;
  }

  bool WaitForDescriptors() override {
    std::unique_lock<std::mutex> lock(loop_.mutex_);
    --loop_.holders_;
    std::size_t seen = loop_.released_;
    if (loop_.holders_ == 0 && loop_.descriptorWaiters_ > 0) loop_.descriptorWake_.notify_all();
    ++loop_.descriptorWaiters_;
    loop_.descriptorWake_.wait(lock, [&] {
      return loop_.stop_ || loop_.abandoning_ || loop_.released_ != seen || loop_.holders_ == 0;
    });
    --loop_.descriptorWaiters_;
    ++loop_.holders_;
    return !loop_.stop_ && !loop_.abandoning_ && loop_.released_ != seen;
  }

 private:
  TParallelLoop& loop_;
  const TJob& job_;
};

void TParallelLoop::JobEnded(TJob& job, TEntryOutcome outcome, bool holding) {
  bool wakeLoader = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job.outcome = outcome;
    job.done = true;
    --busy_;
    working_.erase(std::find(working_.begin(), working_.end(), job.directory));
    if (holding) {
      --holders_;
      ++released_;
      if (descriptorWaiters_ > 0) descriptorWake_.notify_all();
    }
    if (linkWaiters_ > 0) linkWake_.notify_all();
    wakeLoader = loaderWaits_;
  }
  // Only the loading thread waits here, for the front entry or for idle workers.
  if (wakeLoader) loaderWake_.notify_one();
}

// The first entry of the queue whose directory no worker holds an entry in, or the first of all
// when each has one: creating a file takes its directory's lock in the kernel, and workers spread
// over directories do not queue for it. Any order of taking gives the same results, since every
// entry in the queue may run beside the others. The waits still end: an entry is passed over only
// while a worker holds an earlier entry of its directory (a worker taking one of two queued
// entries of a directory takes the earlier). That entry comes before any entry that waits for
// the earlier ones, so it does not wait itself and is finished; then its worker takes the next.
TJob* TParallelLoop::TakeNext() {
  std::size_t pick = 0;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (std::find(working_.begin(), working_.end(), queue_[i]->directory) == working_.end()) {
      pick = i;
      break;
    }
  }
  working_.push_back(queue_[pick]->directory);
  return queue_.take(pick);
}

void TParallelLoop::Work() {
  TDecoder* decoder = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decoder = decoders_[nextDecoder_++].get();
  }
  while (true) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workReady_.wait(lock, [&] { return stop_ || (!queue_.empty() && !paused_); });
      if (stop_) return;
      job = TakeNext();
      ++busy_;
      ++holders_;
    }
    TWorkerWaits waits(*this, *job);
    TEntryOutcome outcome =
        DecodeAndWrite(decoder, *root_, *archive_, *job->entry, job->input, job->output,
                       job->placed ? &job->path : nullptr, &waits, inMemory_);
    // Its directory's descriptor goes back now, for the entries still to be created.
    job->path.handle.reset();
    if (beforeDone_) beforeDone_(job->index);
    JobEnded(*job, outcome, true);
  }
}

void TParallelLoop::Run(const platform::TArchiveFile& archive, const TRESEntries& entries,
                        platform::TOutputRoot& root, bool inMemory) {
  archive_ = &archive;
  root_ = &root;
  inMemory_ = inMemory;
  struct TEnd {
    TParallelLoop& loop;
    ~TEnd() { loop.Abandon(); }
  } end{*this};
  try {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (platform::Interrupted() || !ExtractEntry(i, entries[i])) break;
    }
    // Interrupted, the run starts nothing new and ends as a one-thread run stopped after the last
    // entry that has started.
    if (platform::Interrupted()) StopTaking();
    ReportAll();
  } catch (const TWorkerOutOfMemory&) {
    // Nothing after that entry is reported.
  }
}

std::unique_ptr<TParallelLoop, TParallelLoopDeleter> MakeParallelLoop(
    std::size_t threads, std::size_t jobs, std::function<void(std::size_t)> beforeDone) {
  std::unique_ptr<TParallelLoop, TParallelLoopDeleter> loop;
  try {
    loop.reset(new TParallelLoop(threads, jobs, std::move(beforeDone)));
    if (!loop->Start()) loop.reset();
  } catch (const std::bad_alloc&) {
    loop.reset();
  }
  return loop;
}

void RunParallelLoop(TParallelLoop& loop, const platform::TArchiveFile& archive,
                     const TRESEntries& entries, platform::TOutputRoot& root, bool inMemory) {
  loop.Run(archive, entries, root, inMemory);
}

}  // namespace unres
