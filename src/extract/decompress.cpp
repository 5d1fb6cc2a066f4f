#include <zlib.h>

#include <new>

#include "extract/extract.h"

namespace unres {
namespace {

// zlib refuses null buffer pointers even when their length is 0.
unsigned char emptyByte = 0;

class TInflateStream {
 public:
  TInflateStream() = default;
  TInflateStream(const TInflateStream&) = delete;
  TInflateStream& operator=(const TInflateStream&) = delete;
  ~TInflateStream() {
    if (initialised_) inflateEnd(&stream_);
  }
  int Init() {
    int status = inflateInit(&stream_);
    initialised_ = status == Z_OK;
    return status;
  }
  z_stream& Stream() { return stream_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

}  // namespace

bool DecompressPayload(const TBuffer& input, TBuffer& output) {
  TInflateStream inflater;
  z_stream& stream = inflater.Stream();
  stream.next_in = input.Size() != 0 ? const_cast<unsigned char*>(input.Data()) : &emptyByte;
  stream.avail_in = static_cast<uInt>(input.Size());
  int status = inflater.Init();
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) return false;
  stream.next_out = output.Size() != 0 ? output.Data() : &emptyByte;
  stream.avail_out = static_cast<uInt>(output.Size());
  status = inflate(&stream, Z_FINISH);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  return status == Z_STREAM_END && stream.total_out == output.Size();
}

}  // namespace unres
