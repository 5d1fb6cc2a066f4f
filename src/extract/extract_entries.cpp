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
    case eoNoMemory:
      return EntryNoMemoryLine(entry.Size);
  }
  return std::string();
}

TEntryOutcome ReadEntry(const platform::TArchiveFile& archive, const TRESEntry& entry,
                        TBuffer& input) {
  std::size_t got = 0;
  if (archive.ReadAt(entry.Offset, input.Data(), input.Size(), &got) != platform::rsFull) {
    return eoReadError;
  }
  return entry.Compression == ctStored || entry.Compression == ctZlib ? eoWritten : eoUnsupported;
}

bool PlaceEntry(platform::TOutputRoot& root, const TRESEntry& entry, platform::TOutputPath* path,
                bool inMemory) {
  if (!inMemory) return ResolveOutputPath(root, entry.Name, path);
  TEntryPath resolved;
  return ResolveEntryName(entry.Name, &resolved) && PlaceEntryPathByName(root, resolved, path);
}

TEntryOutcome DecodeAndWrite(TDecoder* decoder, platform::TOutputRoot& root,
                             const platform::TArchiveFile& archive, const TRESEntry& entry,
                             const TBuffer& input, TBuffer& output,
                             const platform::TOutputPath* path, TCreationWaits* waits,
                             bool inMemory) {
  const TBuffer* content = &input;
  if (entry.Compression == ctZlib) {
    try {
      if (!decoder->Decompress(input, output)) return eoDecompressionError;
    } catch (const std::bad_alloc&) {
      return eoNoMemory;
    }
    content = &output;
  }
  if (path == nullptr) return eoCreationError;
  // A name that ends in a separator has no file name: its creation fails.
  if (inMemory) return path->file.empty() ? eoCreationError : eoWritten;
  platform::TOutputFile file;
  platform::TCreateDisposition disposition =
      waits != nullptr ? platform::cdReplaceSingleLink : platform::cdReplace;
  while (true) {
    platform::TCreateResult made =
        platform::CreateOutputFile(root, *path, archive, disposition, &file);
    if (made == platform::crCreated) break;
    if (made == platform::crLinked && waits != nullptr && waits->WaitForEarlierEntries()) {
      disposition = platform::cdReplace;
      continue;
    }
    if (made == platform::crNoDescriptors && waits != nullptr && waits->WaitForDescriptors()) {
      continue;
    }
    return eoCreationError;
  }
  TEntryOutcome outcome = file.Write(content->Data(), content->Size()) ? eoWritten : eoWriteError;
  file.Close();
  // The walk to the file's directory may find no descriptor left while others are in the works.
  while (!platform::ApplyEntryTime(root, *path, entry.Time) && waits != nullptr &&
         waits->WaitForDescriptors()) {
  }
  return outcome;
}

namespace {

// Storage kept from earlier entries must never be why an entry that fits on its own fails: on a
// failed allocation it is given back and the allocation tried once more.
void ResizeInput(TBuffer& input, TBuffer& output, std::int64_t size) {
  try {
    input.Resize(size);
  } catch (const std::bad_alloc&) {
    input.Release();
    output.Release();
    input.Resize(size);
  }
}

void ResizeOutput(TBuffer& input, TBuffer& output, std::int64_t size) {
  try {
    output.Resize(size);
  } catch (const std::bad_alloc&) {
    output.Release();
    input.ShrinkToFit();
    output.Resize(size);
  }
}

}  // namespace

TExtraction::TExtraction(TExtractOptions options) : options_(std::move(options)) {}

TExtraction::~TExtraction() = default;

void TExtraction::Extract(const platform::TArchiveFile& archive, const TRESEntries& entries,
                          platform::TOutputRoot& root) {
  if (!planned_) {
    // Once a run: the descriptors free when it starts, before any archive holds its own.
    planned_ = true;
    TWorkPlan plan =
        PlanWork(options_.threads, options_.threads < 2 ? 0 : platform::FreeDescriptors());
    // Entries in the works set by the caller (a test) stand whatever the descriptors.
    if (options_.jobs != 0 && options_.threads >= 2) plan = {options_.threads, options_.jobs};
    threads_ = plan.threads;
    jobs_ = plan.jobs;
  }
  TWorkPlan plan{threads_, jobs_};
  // A plan set by the caller (a test) runs every archive of two entries or more on the threads.
  bool fixed = options_.jobs != 0 && threads_ >= 2 && entries.size() >= 2;
  if (!parallelFailed_ && (fixed || WorthThreads(plan, entries))) {
    if (parallel_ == nullptr) {
      parallel_ = MakeParallelLoop(threads_, jobs_, options_.beforeDone);
      parallelFailed_ = parallel_ == nullptr;
    }
    if (parallel_ != nullptr) {
      RunParallelLoop(*parallel_, archive, entries, root, options_.inMemory);
      return;
    }
  }
  ExtractInSequence(archive, entries, root);
}

void TExtraction::ExtractInSequence(const platform::TArchiveFile& archive,
                                    const TRESEntries& entries, platform::TOutputRoot& root) {
  for (const TRESEntry& entry : entries) {
    // Interrupted, the run ends after the entry it has started.
    if (platform::Interrupted()) break;
    ReportLine("  " + ReportedName(entry.Name));
    std::int32_t attempted = entry.PackedSize;
    TEntryOutcome outcome = eoWritten;
    try {
      ResizeInput(input_, output_, entry.PackedSize);
      outcome = ReadEntry(archive, entry, input_);
      if (outcome == eoWritten) {
        if (entry.Compression == ctZlib) {
          attempted = entry.Size;
          ResizeOutput(input_, output_, entry.Size);
          if (decoder_ == nullptr) decoder_ = std::make_unique<TDecoder>();
        }
        platform::TOutputPath path;
        bool placed = PlaceEntry(root, entry, &path, options_.inMemory);
        outcome = DecodeAndWrite(decoder_.get(), root, archive, entry, input_, output_,
                                 placed ? &path : nullptr, nullptr, options_.inMemory);
      }
    } catch (const std::bad_alloc&) {
      ReportProblem(EntryNoMemoryLine(attempted));
      break;
    }
    std::string line = OutcomeLine(outcome, entry);
    if (!line.empty()) ReportProblem(line);
    if (EndsLoop(outcome)) break;
  }
}

void ExtractEntries(const platform::TArchiveFile& archive, const TRESEntries& entries,
                    platform::TOutputRoot& root, const TExtractOptions& options) {
  TExtraction(options).Extract(archive, entries, root);
}

}  // namespace unres
