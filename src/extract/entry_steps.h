// The steps of one entry, written once for the sequential loop and the one over threads, and the
// line that each outcome reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/res_format.h"
#include "extract/entry_name.h"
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
};

// What the outcome reports (empty for none): one line, from the entry's fields.
std::string OutcomeLine(TEntryOutcome outcome, const TRESEntry& entry);

// The stored bytes of consecutive small entries, read in one read: where an entry's bytes follow
// the last one's, the next kSize bytes of the archive are read at once, and the entries that lie
// in them are copied from there. A read that does not give all of an entry's bytes is made again
// for the entry alone, so that its outcome is that of a read of its own.
class TReadAhead {
 public:
  // Throws std::bad_alloc.
  TReadAhead();
  // Fills `data` with the `size` bytes at `offset`; false when they cannot all be read.
  bool Read(const platform::TArchiveFile& archive, std::int64_t offset, void* data,
            std::size_t size);
  // Makes `view` the `size` bytes at `offset`, from a mapped window of the archive that the
  // entries after it share, where they follow the last read or view: their files are written from
  // the archive's pages, with neither the read's copy nor a copy of its own. False when the
  // system maps none, or the bytes are not all there: they are then read.
  bool View(const platform::TArchiveFile& archive, std::int64_t offset, std::size_t size,
            platform::TArchiveView* view);
  // Lets the window go: it is unmapped once no entry's view holds it.
  void ReleaseWindow() { mapped_.Release(); }

 private:
  static constexpr std::size_t kMapped = std::size_t{4} << 20;  // bytes a window maps, at most
  platform::TArchiveView mapped_;
  std::int64_t unmappedUntil_ = 0;  // a window failed to map: none is tried before this offset
  static constexpr std::size_t kSize = std::size_t{256} << 10;
  static constexpr std::size_t kLargest = std::size_t{32} << 10;  // entries read ahead, at most
  std::unique_ptr<char[]> window_;
  std::int64_t start_ = 0;  // the window holds `filled_` bytes of the archive from `start_`
  std::size_t filled_ = 0;
  std::int64_t next_ = -1;  // where the last read ended
};

// The entry's buffers and stored bytes, one recipe for both loops: `input` sized to the stored
// bytes and filled with them, then, for a zlib entry, `output` sized to the entry. An allocation
// that fails is tried once more after `kept` is given back, with the entry's other buffer given
// back or shrunk. A stored entry is mapped into `view` instead where the system maps it and every
// byte is there (so neither buffer is touched): a large one on its own, small ones that follow one
// another from the window of `ahead`. Its file is written from the archive's own pages, with no
// fresh memory to fill and no copy of its own. Returns eoReadError, eoUnsupported
// for a code it cannot decode, or eoWritten when it may be decoded and written. Throws
// std::bad_alloc with `*attempted` the size that could not be had.
TEntryOutcome LoadEntry(const platform::TArchiveFile& archive, const TRESEntry& entry,
                        TBuffer& input, TBuffer& output, TKeptStorage& kept,
                        std::int32_t* attempted, TReadAhead* ahead = nullptr,
                        platform::TArchiveView* view = nullptr);

// Places the entry's name, creating nothing; false when the name is refused. In memory, by the
// rules for names alone. `scratch` is the loop's, kept from entry to entry, so that the name's
// components are built in the storage of earlier ones (and those of `path` kept there).
bool PlaceEntry(platform::TOutputRoot& root, const TRESEntry& entry, platform::TOutputPath* path,
                bool inMemory, TEntryPath& scratch);

// What a creation that cannot be done at once waits for. The sequential loop has nothing to wait
// for: the file is replaced, or the creation fails, at once.
class TCreationWaits {
 public:
  virtual ~TCreationWaits() = default;
  // The file has other links, by which an earlier entry in the works may write it, or the file
  // system had no room left while earlier entries were in the works: true once they are done,
  // when the file is replaced (and written once more); false when the run is ending.
  virtual bool WaitForEarlierEntries() = 0;
  // No descriptor was left to create the file or to give it its time: true once an entry in the
  // works has given one back, or when the entry is to try alone (TSchedule::DescriptorWait);
  // false when its try alone failed, and the step fails as it would in the one thread.
  virtual bool WaitForDescriptors() = 0;
};

// Decodes the loaded entry with `decoder` into `output` (a stored entry needs neither; with no
// decoder, `output` holds the decoded bytes already), writes the content to `path` (null when the
// name was refused), closes it and gives it the entry's time. A stored entry's content is `view`
// where LoadEntry mapped one, else `input`. Out of descriptors, `path` gives back its handle.
// In memory it stops after the decoding, with the outcome a name that no file can have gets.
// Allocates nothing, and so cannot fail for memory.
TEntryOutcome DecodeAndWrite(TDecoder* decoder, platform::TOutputRoot& root,
                             const platform::TArchiveFile& archive, const TRESEntry& entry,
                             const TBuffer& input, TBuffer& output, platform::TOutputPath* path,
                             TCreationWaits* waits, bool inMemory,
                             const platform::TArchiveView* view = nullptr);

}  // namespace unres
