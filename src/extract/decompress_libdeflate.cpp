// DecompressPayload through libdeflate; the build picks this file or its sibling for the other
// decoder.
#include "extract/extract.h"
#include "extract/inflate.h"

namespace unres {

bool DecompressPayload(const TBuffer& input, TBuffer& output) {
  return decoders::InflateWithLibdeflate(input.Data(), input.Size(), output.Data(), output.Size());
}

struct TDecoder::TState {
  decoders::TLibdeflateInflater inflater;
};

TDecoder::TDecoder() : state_(new TState) {}

TDecoder::~TDecoder() = default;

bool TDecoder::Decompress(const TBuffer& input, TBuffer& output) noexcept {
  return state_->inflater.Inflate(input.Data(), input.Size(), output.Data(), output.Size());
}

}  // namespace unres
