// DecompressPayload through the decoder the build chose (inflate/chosen_inflater.h).
#include "extract/extract.h"
#include "inflate/chosen_inflater.h"

namespace unres {

// Builds an inflater for this call alone. `output` must be sized beforehand, as its Size() is the
// length passed on and nothing here resizes it.
bool DecompressPayload(const TBuffer& input, TBuffer& output) {
  decoders::TChosenInflater inflater;
  return inflater.Inflate(input.Data(), input.Size(), output.Data(), output.Size());
}

// Lives as long as its TDecoder, so repeated Decompress calls share one inflater.
struct TDecoder::TState {
  decoders::TChosenInflater inflater;
};

TDecoder::TDecoder() : state_(new TState) {}

TDecoder::~TDecoder() = default;

bool TDecoder::Decompress(const TBuffer& input, TBuffer& output) noexcept {
  return state_->inflater.Inflate(input.Data(), input.Size(), output.Data(), output.Size());
}

}  // namespace unres
