#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "extract/entry_name.h"
#include "extract/entry_steps.h"
#include "extract/extract.h"
#include "extract/extract_parallel.h"
#include "extract/work_plan.h"
#include "report/report.h"

namespace unres {

std::string OutcomeLine(TEntryOutcome outcome, const TRESEntry& entry) {
  switch (outcome) {
    case eoWritten:
      break;
    case eoReadError:
      return std::string(rlFileReadError);
    case eoUnsupported:
      return UnsupportedCompressionLine(entry.Compression);
    case eoDecompressionError:
      return std::string(rlDecompressionError);
    case eoCreationError:
      return std::string(rlFileCreationError);
    case eoWriteError:
      return std::string(rlFileWriteError);
  }
  return std::string();
}

namespace {

// Sizes `buffer`; when the storage cannot be had, `giveBack` runs and the allocation is tried once
// more.
template <typename TGiveBack>
void SizeBuffer(TBuffer& buffer, std::int64_t size, TGiveBack giveBack) {
  try {
    buffer.Resize(size);
  } catch (const std::bad_alloc&) {
    giveBack();
    buffer.Resize(size);
  }
}

}  // namespace

// Storage kept from earlier entries must never be why an entry that fits on its own fails.
TReadAhead::TReadAhead() : window_(new char[kSize]) {}

bool TReadAhead::Read(const platform::TArchiveFile& archive, std::int64_t offset, void* data,
                      std::size_t size) {
  bool follows = offset == next_;
  next_ = offset + static_cast<std::int64_t>(size);
  if (size <= kLargest && offset >= 0) {
    auto inWindow = [&] {
      return offset >= start_ && static_cast<std::uint64_t>(offset - start_) + size <=
                                     static_cast<std::uint64_t>(filled_);
    };
    if (!inWindow() && follows) {
      filled_ = 0;
      start_ = offset;
      if (archive.ReadAt(offset, window_.get(), kSize, &filled_) == platform::rsFailed) filled_ = 0;
    }
    if (inWindow()) {
      if (size > 0) std::memcpy(data, window_.get() + (offset - start_), size);
      return true;
    }
  }
  std::size_t got = 0;
  return archive.ReadAt(offset, data, size, &got) == platform::rsFull;
}

bool TReadAhead::View(const platform::TArchiveFile& archive, std::int64_t offset, std::size_t size,
                      platform::TArchiveView* view) {
  bool follows = offset == next_;
  if (!mapped_.Part(offset, size, view)) {
    mapped_.Release();
    // A window is mapped only for entries that follow one another, so that it holds theirs; where
    // the system maps none, the next window's worth is read.
    if (!follows || offset < unmappedUntil_) return false;
    if (!platform::MapArchiveWindow(archive, offset, size, kMapped, &mapped_)) {
      unmappedUntil_ = offset + static_cast<std::int64_t>(kMapped);
      return false;
    }
    if (!mapped_.Part(offset, size, view)) return false;
  }
  next_ = offset + static_cast<std::int64_t>(size);
  return true;
}

TEntryOutcome LoadEntry(const platform::TArchiveFile& archive, const TRESEntry& entry,
                        TBuffer& input, TBuffer& output, TKeptStorage& kept,
                        std::int32_t* attempted, TReadAhead* ahead, platform::TArchiveView* view) {
  // Below this a read into a reused buffer costs less than a mapping made and taken down.
  constexpr std::int32_t kViewedFrom = std::int32_t{1} << 20;
  *attempted = entry.PackedSize;
  if (view != nullptr) {
    view->Release();
    auto size = static_cast<std::size_t>(std::max(entry.PackedSize, 0));
    if (entry.Compression == ctStored && size > 0 &&
        (entry.PackedSize >= kViewedFrom
             ? platform::MapArchiveRange(archive, entry.Offset, size, view)
             : ahead != nullptr && ahead->View(archive, entry.Offset, size, view))) {
      return eoWritten;
    }
  }
  SizeBuffer(input, entry.PackedSize, [&] {
    kept.GiveBack(input, output);
    input.Release();
    output.Release();
  });
  std::size_t got = 0;
  if (ahead != nullptr
          ? !ahead->Read(archive, entry.Offset, input.Data(), input.Size())
          : archive.ReadAt(entry.Offset, input.Data(), input.Size(), &got) != platform::rsFull) {
    return eoReadError;
  }
  if (entry.Compression == ctStored) return eoWritten;
  if (entry.Compression != ctZlib) return eoUnsupported;
  *attempted = entry.Size;
  SizeBuffer(output, entry.Size, [&] {
    kept.GiveBack(input, output);
    output.Release();
    input.ShrinkToFit();
  });
  return eoWritten;
}

bool PlaceEntry(platform::TOutputRoot& root, const TRESEntry& entry, platform::TOutputPath* path,
                bool inMemory, TEntryPath& scratch) {
  if (!ResolveEntryName(entry.Name, &scratch)) return false;
  return inMemory ? PlaceEntryPathByName(root, scratch, path) : PlaceEntryPath(root, scratch, path);
}

TEntryOutcome DecodeAndWrite(TDecoder* decoder, platform::TOutputRoot& root,
                             const platform::TArchiveFile& archive, const TRESEntry& entry,
                             const TBuffer& input, TBuffer& output, platform::TOutputPath* path,
                             TCreationWaits* waits, bool inMemory,
                             const platform::TArchiveView* view) {
  const TBuffer* content = &input;
  bool viewed = entry.Compression == ctStored && view != nullptr && view->Mapped();
  if (entry.Compression == ctZlib) {
    if (decoder != nullptr && !decoder->Decompress(input, output)) return eoDecompressionError;
    content = &output;
  }
  if (path == nullptr) return eoCreationError;
  // A name that ends in a separator has no file name: its creation fails.
  if (inMemory) return path->file.empty() ? eoCreationError : eoWritten;
  platform::TOutputFile file;
  platform::TCreateDisposition disposition =
      waits != nullptr ? platform::cdReplaceSingleLink : platform::cdReplace;
  // A file system that has no room left while others are in the works: once every earlier entry
  // is done, the file is made (or truncated) and written once more, with the room one thread had.
  bool retriedForSpace = false;
  auto retryForSpace = [&] {
    if (waits == nullptr || retriedForSpace || !waits->WaitForEarlierEntries()) return false;
    retriedForSpace = true;
    disposition = platform::cdReplace;
    return true;
  };
  TEntryOutcome outcome = eoWritten;
  bool keptClosed = false;
  while (true) {
    platform::TCreateResult made =
        platform::CreateOutputFile(root, *path, archive, disposition, &file);
    if (made == platform::crLinked && waits != nullptr && waits->WaitForEarlierEntries()) {
      disposition = platform::cdReplace;
      continue;
    }
    // Out of descriptors, the path gives back its directory's handle (it is walked to from the
    // root). In sequence the root's kept directories go as well, once; on the threads the worker
    // waits for the others' to come back, and at last tries alone with as few held.
    if (made == platform::crNoDescriptors) {
      path->handle.reset();
      if (waits != nullptr && waits->WaitForDescriptors()) continue;
      if (waits == nullptr && !keptClosed) {
        keptClosed = true;
        platform::CloseKeptDirectories(root);
        continue;
      }
    }
    if (made == platform::crNoSpace && retryForSpace()) continue;
    if (made != platform::crCreated) return eoCreationError;
    bool written = viewed ? file.Write(*view) : file.Write(content->Data(), content->Size());
    outcome = written ? eoWritten : eoWriteError;
    file.Close();
    if (outcome == eoWriteError && file.OutOfSpace() && retryForSpace()) continue;
    break;
  }
  // The walk to the file's directory may find no descriptor left while others are in the works.
  while (!platform::ApplyEntryTime(root, *path, entry.Time) && waits != nullptr &&
         waits->WaitForDescriptors()) {
  }
  return outcome;
}

TExtraction::TExtraction(const TWorkPlan& plan) : plan_(plan) {}

TExtraction::TExtraction(std::unique_ptr<TParallelLoop, TParallelLoopDeleter> loop)
    : given_(true), parallelFailed_(loop == nullptr), parallel_(std::move(loop)) {}

TExtraction::~TExtraction() = default;

void TExtraction::GiveBack(const TBuffer& input, const TBuffer& output) {
  if (&input_ != &input) input_.Release();
  if (&output_ != &output) output_.Release();
  if (parallel_ != nullptr) ReleaseParallelStorage(*parallel_, input, output);
}

void TExtraction::Extract(const platform::TArchiveFile& archive, const TRESEntries& entries,
                          platform::TOutputRoot& root, bool inMemory) {
  bool threads = given_ ? entries.size() >= 2 : WorthThreads(plan_, entries);
  if (!parallelFailed_ && threads) {
    if (parallel_ == nullptr) {
      parallel_ = MakeParallelLoop(plan_.threads, plan_.jobs);
      parallelFailed_ = parallel_ == nullptr;
    }
    if (parallel_ != nullptr) {
      RunParallelLoop(*parallel_, archive, entries, root, *this, inMemory);
      return;
    }
  }
  ExtractInSequence(archive, entries, root, inMemory);
}

void TExtraction::ExtractInSequence(const platform::TArchiveFile& archive,
                                    const TRESEntries& entries, platform::TOutputRoot& root,
                                    bool inMemory) {
  // Kept from entry to entry, with the storage of their names.
  TEntryPath scratch;
  platform::TOutputPath path;
  std::string line;
  for (const TRESEntry& entry : entries) {
    // Interrupted, the run ends after the entry it has started.
    if (platform::Interrupted()) break;
    line.assign("  ");
    AppendReportedName(entry.Name, &line);
    ReportLine(line);
    std::int32_t attempted = entry.PackedSize;
    TEntryOutcome outcome = eoWritten;
    try {
      platform::TArchiveView view;
      outcome = LoadEntry(archive, entry, input_, output_, *this, &attempted, nullptr, &view);
      if (outcome == eoWritten) {
        if (entry.Compression == ctZlib && decoder_ == nullptr) {
          decoder_ = std::make_unique<TDecoder>();
        }
        bool placed = PlaceEntry(root, entry, &path, inMemory, scratch);
        outcome = DecodeAndWrite(decoder_.get(), root, archive, entry, input_, output_,
                                 placed ? &path : nullptr, nullptr, inMemory, &view);
        // Its directory's descriptor is not held past the entry.
        path.handle.reset();
      }
    } catch (const std::bad_alloc&) {
      ReportProblem(EntryNoMemoryLine(attempted));
      break;
    }
    std::string problem = OutcomeLine(outcome, entry);
    if (!problem.empty()) ReportProblem(problem);
    if (outcome == eoReadError) break;
  }
}

void ExtractEntries(const platform::TArchiveFile& archive, const TRESEntries& entries,
                    platform::TOutputRoot& root) {
  TExtraction().Extract(archive, entries, root);
}

}  // namespace unres
