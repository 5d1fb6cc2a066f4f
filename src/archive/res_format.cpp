#include "archive/res_format.h"

#include <cstring>
#include <memory>
#include <new>

#include "report/report.h"

namespace unres {
namespace {

// Sequential reads of the directory in large blocks, so that names cost no system call per code
// unit. Any failed or short read means the directory cannot be loaded.
class TBlockReader {
 public:
  TBlockReader(const platform::TArchiveFile& file, std::int64_t position)
      : file_(file), position_(position), block_(new unsigned char[kBlockSize]) {}

  // Appends the code units of a 0-terminated UTF-16LE name to `name`, consuming the 0 unit.
  bool ReadName(std::u16string* name) {
    for (;;) {
      if (!Fill(2)) return false;
      const unsigned char* p = block_.get() + begin_;
      std::size_t units = (end_ - begin_) / 2;
      std::size_t n = 0;
      while (n < units && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
      AppendUnits(p, n, name);
      if (n < units) {
        begin_ += 2 * n + 2;
        return true;
      }
      begin_ += 2 * n;
    }
  }

  bool Read(unsigned char* out, std::size_t size) {
    if (!Fill(size)) return false;
    std::memcpy(out, block_.get() + begin_, size);
    begin_ += size;
    return true;
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

  static void AppendUnits(const unsigned char* p, std::size_t n, std::u16string* name) {
    std::size_t old = name->size();
    name->resize(old + n);
    for (std::size_t i = 0; i < n; ++i) {
      (*name)[old + i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
  }

  // Makes at least `need` (at most kBlockSize) bytes available from begin_.
  bool Fill(std::size_t need) {
    if (end_ - begin_ >= need) return true;
    if (eof_) return false;
    std::size_t kept = end_ - begin_;
    std::memmove(block_.get(), block_.get() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    while (end_ < need) {
      std::size_t got = 0;
      platform::TReadStatus status =
          file_.ReadAt(position_, block_.get() + end_, kBlockSize - end_, &got);
      position_ += static_cast<std::int64_t>(got);
      end_ += got;
      if (status == platform::rsFailed) return false;
      if (status == platform::rsShort) {
        eof_ = true;
        return end_ >= need;
      }
    }
    return true;
  }

  const platform::TArchiveFile& file_;
  std::int64_t position_;
  std::unique_ptr<unsigned char[]> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

bool ReadHeader(const platform::TArchiveFile& archive, TRESHeader* header) {
  unsigned char bytes[kHeaderSize];
  std::size_t got = 0;
  platform::TReadStatus status = archive.ReadAt(0, bytes, sizeof bytes, &got);
  if (status == platform::rsFailed) throw TFatalError("cannot read the archive header");
  if (status == platform::rsShort) return false;
  // The 40 code units of the signature, then the 0 unit that ends it.
  for (std::size_t i = 0; i < kSignatureUnits; ++i) {
    char16_t unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    char16_t expected = i < RESSignature.size() ? RESSignature[i] : u'\0';
    if (unit != expected) return false;
  }
  header->EntryCount = ReadLE32Signed(bytes + 82);
  header->DirOffset = ReadLE32Signed(bytes + 86);
  return true;
}

bool ReadDirectory(const platform::TArchiveFile& archive, const TRESHeader& header,
                   TRESEntries* entries) {
  entries->clear();
  if (header.DirOffset < 0) {
    ReportProblem(rlDirectorySeekError);
    return false;
  }
  if (header.EntryCount < 0) throw TFatalError("negative directory entry count");
  // The storage for every entry is obtained up front, but entries are constructed only as they
  // are read, so a huge count in a short file costs no memory it never uses.
  try {
    if (static_cast<std::size_t>(header.EntryCount) > entries->max_size()) throw std::bad_alloc();
    entries->reserve(static_cast<std::size_t>(header.EntryCount));
  } catch (const std::bad_alloc&) {
    ReportProblem(rlDirectoryNoMemory);
    return false;
  }
  if (header.EntryCount == 0) return true;

  TBlockReader reader(archive, header.DirOffset);
  for (std::int32_t i = 0; i < header.EntryCount; ++i) {
    TRESEntry& entry = entries->emplace_back();
    unsigned char fixed[kFixedPartSize];
    if (!reader.ReadName(&entry.Name) || !reader.Read(fixed, sizeof fixed)) {
      ReportProblem(rlDirectoryReadError);
      entries->clear();
      return false;
    }
    entry.Time = ReadLE64(fixed);
    entry.Compression = ReadLE32Signed(fixed + 8);
    entry.Offset = ReadLE32Signed(fixed + 12);
    entry.Size = ReadLE32Signed(fixed + 16);
    entry.PackedSize = ReadLE32Signed(fixed + 20);
    entry.Spare = ReadLE32Signed(fixed + 24);
  }
  return true;
}

}  // namespace unres
