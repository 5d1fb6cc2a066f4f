// The steps of one entry, written once for the sequential loop and the one over threads, and the
// line that each outcome reports.
#pragma once

#include <cstdint>
#include <string>

#include "archive/res_format.h"
#include "extract/extract.h"
#include "platform/platform.h"

namespace unres {

// How an entry ended, after its name line.
enum TEntryOutcome : std::uint8_t {
  eoWritten,
  eoReadError,           // its bytes could not be read: the archive's loop ends
  eoUnsupported,         // a compression code other than stored or zlib
  eoDecompressionError,  // the zlib stream is not exactly the entry's size
  eoCreationError,       // the name is refused, or its file cannot be made
  eoWriteError,
  eoNoMemory,  // the decoder's memory: the archive's loop ends
};

// What the outcome reports (empty for none): one line, from the entry's fields.
std::string OutcomeLine(TEntryOutcome outcome, const TRESEntry& entry);

// Whether the loop ends after that entry.
inline bool EndsLoop(TEntryOutcome outcome) {
  return outcome == eoReadError || outcome == eoNoMemory;
}

// Reads the entry's stored bytes into `input`, sized to them: eoReadError, eoUnsupported for a
// code it cannot decode, or eoWritten when it may go on. Throws std::bad_alloc.
TEntryOutcome ReadEntry(const platform::TArchiveFile& archive, const TRESEntry& entry,
                        TBuffer& input);

// Places the entry's name, creating nothing; false when the name is refused. In memory, by the
// rules for names alone.
bool PlaceEntry(platform::TOutputRoot& root, const TRESEntry& entry, platform::TOutputPath* path,
                bool inMemory);

// What a creation that cannot be done at once waits for. The sequential loop has nothing to wait
// for: the file is replaced, or the creation fails, at once.
class TCreationWaits {
 public:
  virtual ~TCreationWaits() = default;
  // The file has other links, by which an earlier entry in the works may write it: true once
  // they are done, when it is replaced; false when the run is ending.
  virtual bool WaitForEarlierEntries() = 0;
  // No descriptor was left to create the file or to give it its time: true once an entry in the
  // works has given one back; false when none holds any, and the step fails as it would alone.
  virtual bool WaitForDescriptors() = 0;
};

// Decodes the read entry with `decoder` into `output` (for a zlib entry, sized to the entry by the
// caller; a stored entry needs neither), writes
// the content to `path` (null when the name was refused), closes it and gives it the entry's time.
// In memory it stops after the decoding, with the outcome a name that no file can have gets.
TEntryOutcome DecodeAndWrite(TDecoder* decoder, platform::TOutputRoot& root,
                             const platform::TArchiveFile& archive, const TRESEntry& entry,
                             const TBuffer& input, TBuffer& output,
                             const platform::TOutputPath* path, TCreationWaits* waits,
                             bool inMemory);

}  // namespace unres
