#include <zlib.h>

#include <limits>
#include <new>

#include "inflate/inflate.h"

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

// Inflates into exactly `outputSize` bytes with an initialised stream.
bool InflateStream(z_stream& stream, const unsigned char* input, std::size_t inputSize,
                   unsigned char* output, std::size_t outputSize) {
  stream.next_in = inputSize != 0 ? const_cast<unsigned char*>(input) : &emptyByte;
  stream.avail_in = static_cast<uInt>(inputSize);
  stream.next_out = outputSize != 0 ? output : &emptyByte;
  stream.avail_out = static_cast<uInt>(outputSize);
  int status = inflate(&stream, Z_FINISH);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  return status == Z_STREAM_END && stream.total_out == outputSize;
}

// Entry sizes are 32-bit signed and always fit zlib's counters; larger sizes from other callers
// are refused rather than cut short.
bool FitsCounters(std::size_t inputSize, std::size_t outputSize) {
  return inputSize <= std::numeric_limits<uInt>::max() &&
         outputSize <= std::numeric_limits<uInt>::max();
}

}  // namespace

bool InflateWithZlib(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                     std::size_t outputSize) {
  if (!FitsCounters(inputSize, outputSize)) return false;
  TInflateStream inflater;
  int status = inflater.Init();
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) return false;
  return InflateStream(inflater.Stream(), input, inputSize, output, outputSize);
}

struct TZlibInflater::TState {
  TInflateStream inflater;
};

TZlibInflater::TZlibInflater() : state_(new TState) {
  if (state_->inflater.Init() != Z_OK) throw std::bad_alloc();
  // zlib obtains its window on the first call that leaves output to be continued; one byte of a
  // stored block, inflated without finishing, makes it do so now.
  static const unsigned char kOneByte[] = {0x78, 0x01, 0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00};
  z_stream& stream = state_->inflater.Stream();
  unsigned char byte = 0;
  stream.next_in = const_cast<unsigned char*>(kOneByte);
  stream.avail_in = sizeof(kOneByte);
  stream.next_out = &byte;
  stream.avail_out = 1;
  int status = inflate(&stream, Z_NO_FLUSH);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
}

TZlibInflater::~TZlibInflater() = default;

bool TZlibInflater::Inflate(const unsigned char* input, std::size_t inputSize,
                            unsigned char* output, std::size_t outputSize) {
  if (!FitsCounters(inputSize, outputSize)) return false;
  z_stream& stream = state_->inflater.Stream();
  // A reset keeps the window.
  if (inflateReset(&stream) != Z_OK) return false;
  return InflateStream(stream, input, inputSize, output, outputSize);
}

}  // namespace unres::decoders
