// The extraction loop spread over threads, with the sequential loop's observable results.
//
// This thread, in entry order: makes each entry's name line, sizes its buffers and reads its stored
// bytes, resolves its path and, for a stored entry, creates its directories. Every failure that
// ends the loop (a read error, memory that cannot be obtained) and every directory conflict so
// happens in order, before any later entry starts. Workers decode, create, write, close and time;
// their failures end only their own entry. Lines are reported in entry order as entries finish.
//
// Entries that could name the same file run one after the other: the same path after folding
// case, trailing dots and spaces and every non-ASCII character together; a file that is a directory
// of another entry's path; a name with '~' (a short-name look-alike) runs alone. A file that
// already exists is written only after every earlier entry is done, so that existing files and
// hard links end with the content of the last entry that names them.
#include "extract/extract_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "extract/entry_name.h"
#include "report/report.h"

namespace unres {
namespace {

// Bytes of entry buffers held at once: the largest entry is always allowed on its own. A 32-bit
// process has little address space to spare.
constexpr std::size_t kMemoryBudget =
    sizeof(void*) >= 8 ? std::size_t{256} << 20 : std::size_t{64} << 20;
// Entries between being read and being reported.
constexpr std::size_t kMaxJobs = 64;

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
  std::string name;                        // the entry's line
  std::string known;                       // a failure line decided on this thread
  TWorkLine line = wlNone;                 // a failure line decided by the worker
  std::string fileKey;                     // the folded path of the file
  std::vector<std::string> directoryKeys;  // the folded paths of its directories
  std::size_t lineBound = 0;               // bytes that its lines can take in the report
};

// The folded form of a path relative to the root: any two names that some file system may take
// for the same have the same form.
void AppendFolded(std::string* key, std::string_view component) {
  while (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
    component.remove_suffix(1);
  }
  for (std::size_t i = 0; i < component.size(); ++i) {
    auto c = static_cast<unsigned char>(component[i]);
    if (c >= 0x80) {
      if (c >= 0xC0 || i == 0 || static_cast<unsigned char>(component[i - 1]) < 0x80)
        *key += '\x80';
      continue;
    }
    *key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
}

class TParallelLoop {
 public:
  TParallelLoop(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                std::size_t jobs)
      : archive_(archive), root_(root), slots_(jobs) {
    for (TJob& job : slots_) free_.push_back(&job);
  }

  void Run(const TRESEntries& entries);
  void Work(TDecoder& decoder);

 private:
  bool ExtractEntry(std::size_t index, const TRESEntry& entry);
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
  void Stop();

  const platform::TArchiveFile& archive_;
  platform::TOutputRoot& root_;
  std::vector<TJob> slots_;
  std::vector<TJob*> free_;  // this thread only
  std::deque<TJob*> order_;  // entries not yet reported, in entry order (guarded)
  std::deque<TJob*> queue_;  // entries for the workers (guarded)
  std::unordered_map<std::string, int> files_;        // this thread only
  std::unordered_map<std::string, int> directories_;  // this thread only
  std::size_t reportBound_ = 0;                       // bytes that the lines of order_ can take
  bool alone_ = false;  // the last entry must be done before the next starts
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
  if (!job.fileKey.empty() && --files_[job.fileKey] == 0) files_.erase(job.fileKey);
  for (const std::string& key : job.directoryKeys) {
    if (--directories_[key] == 0) directories_.erase(key);
  }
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
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (order_.empty()) return;
    }
    ReportFinished(true);
  }
}

bool TParallelLoop::Conflicts(const TJob& job) const {
  if (job.fileKey.empty()) return false;
  if (files_.count(job.fileKey) != 0 || directories_.count(job.fileKey) != 0) return true;
  for (const std::string& key : job.directoryKeys) {
    if (files_.count(key) != 0) return true;
  }
  return false;
}

void TParallelLoop::MakeKeys(TJob& job, const platform::TEntryPath& path) {
  job.fileKey.clear();
  job.directoryKeys.clear();
  // The components after the climb out of the root: the root's own are the same for every entry.
  std::string key;
  bool alias = false;
  for (std::size_t i = path.climb; i < path.components.size(); ++i) {
    const std::string& component = path.components[i];
    alias = alias || component.find('~') != std::string::npos;
    if (!key.empty()) key += '/';
    AppendFolded(&key, component);
    if (i + 1 < path.components.size() || path.namesDirectory) job.directoryKeys.push_back(key);
  }
  job.fileKey = path.namesDirectory ? std::string() : key;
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
    if (HeldBytes() - buffer.Capacity() + wanted <= kMemoryBudget) break;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = order_.empty();
    }
    if (idle) break;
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
  if (!job.fileKey.empty()) ++files_[job.fileKey];
  for (const std::string& key : job.directoryKeys) ++directories_[key];
  reportBound_ += job.lineBound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(&job);
    if (!job.done) queue_.push_back(&job);
  }
  if (!job.done) workReady_.notify_one();
  if (alone_) {
    ReportAll();
    alone_ = false;
  }
}

// False when the loop ends here.
bool TParallelLoop::ExtractEntry(std::size_t index, const TRESEntry& entry) {
  std::string name = "  " + platform::NarrowName(entry.Name);
  while (free_.empty()) ReportFinished(true);
  TJob& job = *free_.back();
  free_.pop_back();
  job.index = index;
  job.entry = &entry;
  job.done = false;
  job.nameReported = false;
  job.known.clear();
  job.line = wlNone;
  job.fileKey.clear();
  job.directoryKeys.clear();
  job.placed = false;
  job.name = std::move(name);
  std::size_t lineBreak = platform::LineBreak().size();
  job.lineBound = job.name.size() + lineBreak + rlDecompressionError.size() + lineBreak;
  if (entry.Compression != ctStored && entry.Compression != ctZlib) {
    job.known = UnsupportedCompressionLine(entry.Compression);
    job.lineBound = job.name.size() + job.known.size() + 2 * lineBreak;
  }
  // A report write may fail and end the run: it must come when nothing after its line has started.
  if (reportBound_ + job.lineBound > ReportRoom()) ReportAll();
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle = order_.empty();
  }
  if (idle) {
    ReportLine(job.name);
    job.nameReported = true;
  }

  // Failures here end the loop, or the run: every earlier entry is reported first.
  auto reportUpToHere = [&] {
    free_.push_back(&job);
    ReportAll();
    if (!job.nameReported) ReportLine(job.name);
  };
  std::int32_t attempted = entry.PackedSize;
  try {
    Resize(job, job.input, entry.PackedSize, false);
    std::size_t got = 0;
    if (archive_.ReadAt(entry.Offset, job.input.Data(), job.input.Size(), &got) !=
        platform::rsFull) {
      reportUpToHere();
      ReportLine(rlFileReadError);
      return false;
    }
    if (entry.Compression == ctZlib) {
      attempted = entry.Size;
      Resize(job, job.output, entry.Size, true);
    }
  } catch (const std::bad_alloc&) {
    reportUpToHere();
    ReportLine(EntryNoMemoryLine(attempted));
    return false;
  } catch (const TFatalError&) {
    reportUpToHere();
    throw;
  }

  if (!job.known.empty()) {
    job.done = true;
    Dispatch(job);
    return true;
  }
  platform::TEntryPath path;
  if (ResolveEntryName(platform::NarrowName(entry.Name), &path)) {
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
  Dispatch(job);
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
      bool created = platform::CreateNewOutputFile(root_, job->path, &file);
      if (!created) {
        // The name exists (or the creation failed): every earlier entry goes first, as it
        // would in sequence.
        {
          std::unique_lock<std::mutex> lock(mutex_);
          jobDone_.wait(lock, [&] {
            if (stop_) return true;
            for (const TJob* other : order_) {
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
    // Nothing after that entry is reported; the entries in flight are left to finish.
  }
}

}  // namespace

bool ExtractEntriesInParallel(const platform::TArchiveFile& archive, const TRESEntries& entries,
                              platform::TOutputRoot& root, std::size_t threads) {
  std::size_t jobs = std::min(kMaxJobs, platform::ConcurrentFileLimit());
  if (threads < 2 || entries.size() < 2 || jobs < 2 * threads) return false;
  std::vector<std::unique_ptr<TDecoder>> decoders;
  try {
    for (std::size_t i = 0; i < threads; ++i) decoders.push_back(std::make_unique<TDecoder>());
  } catch (const std::bad_alloc&) {
    return false;
  }
  TParallelLoop loop(archive, root, jobs);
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
        loop.Work(*decoder);
      },
      [&](std::size_t count) {
        // With no thread to do the work, the caller runs the sequential loop.
        ran = count > 0;
        if (ran) loop.Run(entries);
      });
  return ran;
}

}  // namespace unres
