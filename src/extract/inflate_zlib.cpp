#include <zlib.h>

#include <limits>
#include <new>

#include "extract/inflate.h"

namespace unres::decoders {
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

bool InflateWithZlib(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                     std::size_t outputSize) {
  // Entry sizes are 32-bit signed and always fit zlib's counters; larger sizes from other callers
  // are refused rather than cut short.
  if (inputSize > std::numeric_limits<uInt>::max() || outputSize > std::numeric_limits<uInt>::max())
    return false;
  TInflateStream inflater;
  z_stream& stream = inflater.Stream();
  stream.next_in = inputSize != 0 ? const_cast<unsigned char*>(input) : &emptyByte;
  stream.avail_in = static_cast<uInt>(inputSize);
  int status = inflater.Init();
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) return false;
  stream.next_out = outputSize != 0 ? output : &emptyByte;
  stream.avail_out = static_cast<uInt>(outputSize);
  status = inflate(&stream, Z_FINISH);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  return status == Z_STREAM_END && stream.total_out == outputSize;
}

}  // namespace unres::decoders
