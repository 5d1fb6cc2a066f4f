#include <new>
#include <string>

#include "extract/entry_name.h"
#include "extract/extract.h"
#include "extract/extract_parallel.h"
#include "report/report.h"

namespace unres {
namespace {

enum TEntryOutcome { eoNext, eoEndLoop };

// Reads, decodes and writes one entry. `attempted` names the allocation in progress for the
// out-of-memory line.
TEntryOutcome ExtractEntry(const platform::TArchiveFile& archive, const TRESEntry& entry,
                           platform::TOutputRoot& root, TBuffer& input, TBuffer& output,
                           std::int32_t& attempted) {
  attempted = entry.PackedSize;
  // Storage kept from earlier entries must never be why an entry that fits on its own fails: on a
  // failed allocation it is given back and the allocation tried once more.
  try {
    input.Resize(entry.PackedSize);
  } catch (const std::bad_alloc&) {
    input.Release();
    output.Release();
    input.Resize(entry.PackedSize);
  }
  std::size_t got = 0;
  if (archive.ReadAt(entry.Offset, input.Data(), input.Size(), &got) != platform::rsFull) {
    ReportLine(rlFileReadError);
    return eoEndLoop;
  }

  const TBuffer* content = &input;
  if (entry.Compression == ctZlib) {
    attempted = entry.Size;
    try {
      output.Resize(entry.Size);
    } catch (const std::bad_alloc&) {
      output.Release();
      input.ShrinkToFit();
      output.Resize(entry.Size);
    }
    if (!DecompressPayload(input, output)) {
      ReportLine(rlDecompressionError);
      return eoNext;
    }
    content = &output;
  } else if (entry.Compression != ctStored) {
    ReportLine(UnsupportedCompressionLine(entry.Compression));
    return eoNext;
  }

  platform::TOutputPath path;
  platform::TOutputFile file;
  if (!ResolveOutputPath(root, entry.Name, &path) ||
      !platform::CreateOutputFile(root, path, archive, &file)) {
    ReportLine(rlFileCreationError);
    return eoNext;
  }
  if (!file.Write(content->Data(), content->Size())) ReportLine(rlFileWriteError);
  file.Close();
  platform::ApplyEntryTime(root, path, entry.Time);
  return eoNext;
}

}  // namespace

void ExtractEntries(const platform::TArchiveFile& archive, const TRESEntries& entries,
                    platform::TOutputRoot& root, const TExtractOptions& options) {
  if (ExtractEntriesInParallel(archive, entries, root, options.threads)) return;
  TBuffer input;
  TBuffer output;
  for (const TRESEntry& entry : entries) {
    ReportLine("  " + ReportedName(entry.Name));
    std::int32_t attempted = 0;
    try {
      if (ExtractEntry(archive, entry, root, input, output, attempted) == eoEndLoop) break;
    } catch (const std::bad_alloc&) {
      ReportLine(EntryNoMemoryLine(attempted));
      break;
    }
  }
}

}  // namespace unres
