// The extraction loop spread over threads, with the sequential loop's observable results.
//
// This thread, in entry order: makes each entry's name line, sizes its buffers and reads its stored
// bytes, resolves its path and, for a stored entry, creates its directories. Every failure that
// ends the loop (a read error, memory that cannot be obtained) and every directory conflict so
// happens in order, before any later entry starts. Workers decode, create, write, close and time;
// their failures end only their own entry, and they allocate nothing. Lines are reported in entry
// order as entries finish, from storage obtained before the loop starts.
//
// Entries that could name the same file run one after the other: a file whose path may be the
// same as another entry's, or a directory of it, after folding case, trailing dots and spaces and
// any non-ASCII text; a directory spelled in two ways that may be one. A name with '~' (a
// short-name look-alike) runs alone. A file that already exists is written only after every
// earlier entry is done, so that existing files and hard links end with the content of the last
// entry that names them.
#include "extract/extract_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "extract/entry_name.h"
#include "report/report.h"

namespace unres {

namespace {

constexpr char kWildcard = '\x80';

// Whether `text` (no wildcard) is one of the names that `pattern` stands for.
bool MatchesPattern(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == kWildcard) {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == kWildcard) ++p;
  return p == pattern.size();
}

}  // namespace

std::string FoldComponent(std::string_view component) {
  while (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
    component.remove_suffix(1);
  }
  std::string folded;
  folded.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    auto c = static_cast<unsigned char>(component[i]);
    if (c < 0x80) {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    // Case folding and normalization may turn non-ASCII text into any text, ASCII included
    // ("ß" and "ss", "é" and "e" with a combining accent): the run stands for any name.
    if (folded.empty() || folded.back() != kWildcard) folded += kWildcard;
    // In a double-byte code page the byte after a lead byte may be ASCII and still belongs to it.
    if (i + 1 < component.size()) {
      auto next = static_cast<unsigned char>(component[i + 1]);
      if (next >= 0x40 && next <= 0x7E) ++i;
    }
  }
  return folded;
}

bool MayBeSameName(std::string_view a, std::string_view b) {
  std::size_t aFirst = a.find(kWildcard);
  std::size_t bFirst = b.find(kWildcard);
  if (aFirst == std::string_view::npos && bFirst == std::string_view::npos) return a == b;
  if (aFirst == std::string_view::npos) return MatchesPattern(b, a);
  if (bFirst == std::string_view::npos) return MatchesPattern(a, b);
  // Both stand for many names: some name is both when their fixed starts agree as far as the
  // shorter goes, and so do their fixed ends.
  std::string_view aStart = a.substr(0, aFirst);
  std::string_view bStart = b.substr(0, bFirst);
  std::string_view aEnd = a.substr(a.rfind(kWildcard) + 1);
  std::string_view bEnd = b.substr(b.rfind(kWildcard) + 1);
  std::size_t start = std::min(aStart.size(), bStart.size());
  std::size_t end = std::min(aEnd.size(), bEnd.size());
  return aStart.substr(0, start) == bStart.substr(0, start) &&
         aEnd.substr(aEnd.size() - end) == bEnd.substr(bEnd.size() - end);
}

namespace {

// Bytes of entry buffers held at once: the largest entry is always allowed on its own. A 32-bit
// process has little address space to spare.
constexpr std::size_t kMemoryBudget =
    sizeof(void*) >= 8 ? std::size_t{256} << 20 : std::size_t{64} << 20;
// Entries between being read and being reported.
constexpr std::size_t kMaxJobs = 64;
// No failure line a worker decides is longer ("    not enough memory to allocate -2147483648
// bytes" is the longest).
constexpr std::size_t kLongestFailureLine = 64;

enum TWorkLine : std::uint8_t {
  wlNone,
  wlDecompressionError,
  wlFileCreationError,
  wlFileWriteError,
  wlNoMemory,
};

// A worker could not obtain memory: the loop ends after that entry's line.
struct TWorkerOutOfMemory {};

struct TJob {
  std::size_t index = 0;
  const TRESEntry* entry = nullptr;
  TBuffer input;
  TBuffer output;
  platform::TOutputPath path;
  bool placed = false;  // false: the name is refused
  bool done = false;
  bool nameReported = false;
  std::string name;                     // the entry's line
  std::string known;                    // a failure line decided on this thread
  TWorkLine line = wlNone;              // a failure line decided by the worker
  std::vector<std::string> components;  // of its path below the root, as written
  std::vector<std::string> folded;      // the same, folded (FoldComponent)
  bool hasFile = false;                 // the last component names a file
  std::size_t lineBound = 0;            // bytes that its lines can take in the report
};

// Whether two entries' paths may meet: the file of one is, or is a directory of, the other's
// path; or a directory of both is spelled in two ways that may be one name, which the one made
// first would decide.
bool PathsMayMeet(const TJob& a, const TJob& b) {
  std::size_t common = std::min(a.folded.size(), b.folded.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!MayBeSameName(a.folded[i], b.folded[i])) return false;
    bool aFile = a.hasFile && i + 1 == a.folded.size();
    bool bFile = b.hasFile && i + 1 == b.folded.size();
    if (aFile || bFile || a.components[i] != b.components[i]) return true;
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

 private:
  std::vector<TJob*> items_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class TParallelLoop {
 public:
  TParallelLoop(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                std::size_t jobs)
      : archive_(archive), root_(root), slots_(jobs), order_(jobs), queue_(jobs) {
    free_.reserve(jobs);
    for (TJob& job : slots_) free_.push_back(&job);
  }

  void Run(const TRESEntries& entries);
  void Work(TDecoder& decoder);

 private:
  bool ExtractEntry(std::size_t index, const TRESEntry& entry);
  bool PrepareEntry(TJob& job, const TRESEntry& entry, std::int32_t& attempted);
  void Resize(TJob& job, TBuffer& buffer, std::int64_t size, bool output);
  void MakeKeys(TJob& job, const platform::TEntryPath& path);
  bool Conflicts(const TJob& job) const;
  void Dispatch(TJob& job);
  void Finish(TJob& job);
  // Reports the lines of the finished entries at the front; with `wait`, waits for the front one.
  void ReportFinished(bool wait);
  void ReportAll();
  void ReleaseIdleStorage(const TJob* keep);
  std::size_t HeldBytes() const;
  bool Idle();
  void Stop();

  const platform::TArchiveFile& archive_;
  platform::TOutputRoot& root_;
  std::vector<TJob> slots_;
  std::vector<TJob*> free_;  // this thread only
  TJobRing order_;           // entries not yet reported, in entry order (changed under the lock)
  TJobRing queue_;           // entries for the workers (guarded)
  std::size_t reportBound_ = 0;  // bytes that the lines of order_ can take
  bool alone_ = false;           // the last entry must be done before the next starts
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable jobDone_;
};

void TParallelLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  workReady_.notify_all();
  jobDone_.notify_all();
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

void TParallelLoop::Finish(TJob& job) {
  if (!job.nameReported) ReportLine(job.name);
  switch (job.line) {
    case wlNone:
      if (!job.known.empty()) ReportLine(job.known);
      break;
    case wlDecompressionError:
      ReportLine(rlDecompressionError);
      break;
    case wlFileCreationError:
      ReportLine(rlFileCreationError);
      break;
    case wlFileWriteError:
      ReportLine(rlFileWriteError);
      break;
    case wlNoMemory:
      ReportLine(EntryNoMemoryLine(job.entry->Size));
      break;
  }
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
      if (wait) jobDone_.wait(lock, [&] { return order_.front()->done; });
      if (!order_.front()->done) return;
      job = order_.front();
      order_.pop_front();
    }
    // Reported outside the lock: a worker waiting for earlier entries looks at order_.
    bool endsLoop = job->line == wlNoMemory;
    Finish(*job);
    if (endsLoop) throw TWorkerOutOfMemory();
    wait = false;
  }
}

void TParallelLoop::ReportAll() {
  while (!Idle()) ReportFinished(true);
}

// Only this thread changes order_, so it reads it without the lock.
bool TParallelLoop::Conflicts(const TJob& job) const {
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (PathsMayMeet(*order_[i], job)) return true;
  }
  return false;
}

void TParallelLoop::MakeKeys(TJob& job, const platform::TEntryPath& path) {
  // The components after the climb out of the root: the root's own are the same for every entry.
  bool alias = false;
  for (std::size_t i = path.climb; i < path.components.size(); ++i) {
    const std::string& component = path.components[i];
    alias = alias || component.find('~') != std::string::npos;
    job.components.push_back(component);
    job.folded.push_back(FoldComponent(component));
  }
  job.hasFile = !path.namesDirectory;
  if (alias) {
    // Could be any other name in its directory: run alone.
    ReportAll();
    alone_ = true;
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

// The entry's work on this thread after its name line, in the sequential loop's order; false after
// a read error, which ends the loop. `attempted` names the allocation in progress for the
// out-of-memory line of a std::bad_alloc, which ends the loop too.
bool TParallelLoop::PrepareEntry(TJob& job, const TRESEntry& entry, std::int32_t& attempted) {
  attempted = entry.PackedSize;
  Resize(job, job.input, entry.PackedSize, false);
  std::size_t got = 0;
  if (archive_.ReadAt(entry.Offset, job.input.Data(), job.input.Size(), &got) != platform::rsFull) {
    return false;
  }
  if (entry.Compression == ctZlib) {
    attempted = entry.Size;
    Resize(job, job.output, entry.Size, true);
  } else if (entry.Compression != ctStored) {
    job.known = UnsupportedCompressionLine(entry.Compression);
    job.done = true;
    return true;
  }
  platform::TEntryPath path;
  if (ResolveEntryName(entry.Name, &path)) {
    MakeKeys(job, path);
    while (Conflicts(job)) ReportFinished(true);
    // A stored entry's directories are made now; a compressed one's only once it has decoded.
    job.placed =
        platform::PlaceSharedOutputPath(root_, path, entry.Compression == ctStored, &job.path);
  }
  if (!job.placed && entry.Compression == ctStored) {
    job.known = std::string(rlFileCreationError);
    job.done = true;
  }
  return true;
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
  job.known.clear();
  job.line = wlNone;
  job.components.clear();
  job.folded.clear();
  job.hasFile = false;
  job.placed = false;
  job.name = std::move(name);
  std::size_t lineBreak = platform::LineBreak().size();
  job.lineBound = job.name.size() + lineBreak + kLongestFailureLine + lineBreak;
  // A report write may fail and end the run, and a line that does not fit the report's storage
  // allocates: either must come when nothing after its line has started.
  if (reportBound_ + job.lineBound > ReportRoom()) ReportAll();
  if (Idle()) {
    ReportLine(job.name);
    job.nameReported = true;
  }

  // Failures from here on end the loop, or the run, after every earlier entry is reported.
  auto endHere = [&] {
    free_.push_back(&job);
    ReportAll();
    if (!job.nameReported) ReportLine(job.name);
  };
  std::int32_t attempted = entry.PackedSize;
  bool read = false;
  try {
    read = PrepareEntry(job, entry, attempted);
  } catch (const std::bad_alloc&) {
    endHere();
    ReportLine(EntryNoMemoryLine(attempted));
    return false;
  } catch (const TFatalError&) {
    endHere();
    throw;
  }
  if (!read) {
    endHere();
    ReportLine(rlFileReadError);
    return false;
  }
  Dispatch(job);
  if (alone_) {
    ReportAll();
    alone_ = false;
  }
  return true;
}

void TParallelLoop::Work(TDecoder& decoder) {
  while (true) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workReady_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    TWorkLine line = wlNone;
    const TRESEntry& entry = *job->entry;
    const TBuffer* content = &job->input;
    if (entry.Compression == ctZlib) {
      try {
        if (!decoder.Decompress(job->input, job->output)) line = wlDecompressionError;
      } catch (const std::bad_alloc&) {
        line = wlNoMemory;
      }
      content = &job->output;
    }
    if (line == wlNone && !job->placed) line = wlFileCreationError;
    if (line == wlNone) {
      platform::TOutputFile file;
      platform::TNewFileResult made = platform::CreateNewOutputFile(root_, job->path, &file);
      bool created = made == platform::nfCreated;
      if (made == platform::nfExists) {
        // Every earlier entry goes first, as it would in sequence.
        {
          std::unique_lock<std::mutex> lock(mutex_);
          jobDone_.wait(lock, [&] {
            if (stop_) return true;
            for (std::size_t i = 0; i < order_.size(); ++i) {
              const TJob* other = order_[i];
              if (other->index >= job->index) return true;
              if (!other->done) return false;
            }
            return true;
          });
          // The run is ending: what is still queued is never done.
          if (stop_) return;
        }
        created = platform::CreateOutputFile(root_, job->path, archive_, &file);
      }
      if (!created) {
        line = wlFileCreationError;
      } else {
        if (!file.Write(content->Data(), content->Size())) line = wlFileWriteError;
        file.Close();
        platform::ApplyEntryTime(root_, job->path, entry.Time);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->line = line;
      job->done = true;
    }
    jobDone_.notify_all();
  }
}

void TParallelLoop::Run(const TRESEntries& entries) {
  struct TStopper {
    TParallelLoop& loop;
    ~TStopper() { loop.Stop(); }
  } stopper{*this};
  try {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!ExtractEntry(i, entries[i])) break;
    }
    ReportAll();
  } catch (const TWorkerOutOfMemory&) {
    // Nothing after that entry is reported.
  }
}

}  // namespace

bool ExtractEntriesInParallel(const platform::TArchiveFile& archive, const TRESEntries& entries,
                              platform::TOutputRoot& root, std::size_t threads) {
  std::size_t jobs = std::min(kMaxJobs, platform::ConcurrentFileLimit());
  if (threads < 2 || entries.size() < 2 || jobs < 2 * threads) return false;
  // Everything the loop needs before it starts: without it, the sequential loop runs instead.
  std::vector<std::unique_ptr<TDecoder>> decoders;
  std::unique_ptr<TParallelLoop> loop;
  try {
    ReserveReport();
    for (std::size_t i = 0; i < threads; ++i) decoders.push_back(std::make_unique<TDecoder>());
    loop = std::make_unique<TParallelLoop>(archive, root, jobs);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::mutex next;
  std::size_t started = 0;
  bool ran = false;
  platform::RunWithWorkers(
      threads,
      [&] {
        TDecoder* decoder = nullptr;
        {
          std::lock_guard<std::mutex> lock(next);
          decoder = decoders[started++].get();
        }
        loop->Work(*decoder);
      },
      [&](std::size_t count) {
        // With no thread to do the work, the caller runs the sequential loop.
        ran = count > 0;
        if (ran) loop->Run(entries);
      });
  return ran;
}

}  // namespace unres
