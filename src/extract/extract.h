// Extraction: writing each entry of a loaded directory out as a file under the working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/memory.h"
#include "archive/res_format.h"
#include "extract/work_plan.h"
#include "platform/platform.h"

namespace unres {

// An owned byte sequence whose length is its size. Resizing keeps the storage when it is large
// enough and never fills it: the content after Resize is unspecified until written.
class TBuffer {
 public:
  // A buffer that workers fill while others fill theirs takes no advice for large buffers: huge
  // pages make one thread's first touch of fresh memory cheaper, but several threads faulting them
  // in at once stall each other in the kernel.
  enum TFill { fOneAtATime, fConcurrently };
  explicit TBuffer(TFill fill = fOneAtATime) : fill_(fill) {}

  // Throws std::bad_alloc when the storage cannot be obtained, TFatalError for a negative size.
  void Resize(std::int64_t size);
  // Gives back the storage beyond the current size, keeping the content.
  void ShrinkToFit();
  void Release();
  unsigned char* Data() { return data_.Data(); }
  const unsigned char* Data() const { return data_.Data(); }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return data_.Size(); }

 private:
  TBlock data_;
  std::size_t size_ = 0;
  TFill fill_;
};

// Storage kept from earlier entries: one store for the run, whichever loop kept it.
class TKeptStorage {
 public:
  virtual ~TKeptStorage() = default;
  // Gives back everything kept but the entry's own buffers, once what the entries in the works
  // hold has come back.
  virtual void GiveBack(const TBuffer& input, const TBuffer& output) = 0;
};

// Inflates one zlib stream from `input` into exactly output.Size() bytes. True only when the
// stream ends having produced exactly that many; bytes after the stream are ignored. Throws
// std::bad_alloc when the decoder cannot obtain its memory.
bool DecompressPayload(const TBuffer& input, TBuffer& output);

// DecompressPayload with the decoder's state obtained once, when made (throwing std::bad_alloc
// when it cannot be), so that decoding with it allocates nothing.
class TDecoder {
 public:
  TDecoder();
  ~TDecoder();
  bool Decompress(const TBuffer& input, TBuffer& output) noexcept;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Converts an entry name to its narrow form and places it under `root`; the missing directories
// of an accepted path are made when its file is created. False when the name is refused.
bool ResolveOutputPath(platform::TOutputRoot& root, std::u16string_view name,
                       platform::TOutputPath* path);

class TParallelLoop;
struct TParallelLoopDeleter {
  void operator()(TParallelLoop* loop) const;
};

// The extraction of one run: the decoder of the sequential loop and, made with the first archive
// that has enough work for them, the worker threads with their decoders, kept for every later
// archive of the run.
class TExtraction : TKeptStorage {
 public:
  // The program's extraction, by the run's plan (threads and entries in the works, made once).
  explicit TExtraction(const TWorkPlan& plan = {});
  // An extraction that runs every archive of two entries or more on `loop` (a test's).
  explicit TExtraction(std::unique_ptr<TParallelLoop, TParallelLoopDeleter> loop);
  ~TExtraction() override;
  TExtraction(const TExtraction&) = delete;
  TExtraction& operator=(const TExtraction&) = delete;

  // Writes every entry of `entries`, in directory order, as a file under `root`, reporting each
  // entry and each problem. `inMemory`: entries are decoded and checked, on the same threads, and
  // nothing is written: names are placed by the rules for names alone (nothing on disk below the
  // root is looked at), and no directory or file is created, written or given a time. The report
  // is the extraction's.
  void Extract(const platform::TArchiveFile& archive, const TRESEntries& entries,
               platform::TOutputRoot& root, bool inMemory = false);

 private:
  void ExtractInSequence(const platform::TArchiveFile& archive, const TRESEntries& entries,
                         platform::TOutputRoot& root, bool inMemory);
  void GiveBack(const TBuffer& input, const TBuffer& output) override;

  TWorkPlan plan_;
  bool given_ = false;           // the loop was given: every archive of two entries runs on it
  bool parallelFailed_ = false;  // the threads or their storage could not be had
  std::unique_ptr<TParallelLoop, TParallelLoopDeleter> parallel_;
  std::unique_ptr<TDecoder> decoder_;
  TBuffer input_;
  TBuffer output_;
};

// One archive's extraction in a run of its own, in sequence.
void ExtractEntries(const platform::TArchiveFile& archive, const TRESEntries& entries,
                    platform::TOutputRoot& root);

}  // namespace unres
