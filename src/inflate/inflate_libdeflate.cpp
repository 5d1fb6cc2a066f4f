#include <libdeflate.h>

#include <memory>
#include <new>

#include "inflate/inflate.h"

namespace unres::decoders {
namespace {

unsigned char emptyByte = 0;

struct TDecompressorDeleter {
  void operator()(libdeflate_decompressor* decompressor) const {
    libdeflate_free_decompressor(decompressor);
  }
};

// Inflates into exactly `outputSize` bytes with an allocated decompressor.
bool Decompress(libdeflate_decompressor* decompressor, const unsigned char* input,
                std::size_t inputSize, unsigned char* output, std::size_t outputSize) {
  // Asking for the consumed input length makes bytes after the stream acceptable, and asking for
  // the produced length lets a short stream be told apart from a wrong one; both then come down
  // to the one comparison below.
  std::size_t consumed = 0;
  std::size_t produced = 0;
  libdeflate_result result = libdeflate_zlib_decompress_ex(
      decompressor, inputSize != 0 ? input : &emptyByte, inputSize,
      outputSize != 0 ? output : &emptyByte, outputSize, &consumed, &produced);
  return result == LIBDEFLATE_SUCCESS && produced == outputSize;
}

}  // namespace

bool InflateWithLibdeflate(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                           std::size_t outputSize) {
  TLibdeflateInflater inflater;
  return inflater.Inflate(input, inputSize, output, outputSize);
}

struct TLibdeflateInflater::TState {
  std::unique_ptr<libdeflate_decompressor, TDecompressorDeleter> decompressor;
};

TLibdeflateInflater::TLibdeflateInflater() : state_(new TState) {
  state_->decompressor.reset(libdeflate_alloc_decompressor());
  if (state_->decompressor == nullptr) throw std::bad_alloc();
}

TLibdeflateInflater::~TLibdeflateInflater() = default;

bool TLibdeflateInflater::Inflate(const unsigned char* input, std::size_t inputSize,
                                  unsigned char* output, std::size_t outputSize) {
  return Decompress(state_->decompressor.get(), input, inputSize, output, outputSize);
}

}  // namespace unres::decoders
