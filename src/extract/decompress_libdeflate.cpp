// DecompressPayload through libdeflate; the build picks this file or its sibling for the other
// decoder.
#include "extract/extract.h"
#include "extract/inflate.h"

namespace unres {

bool DecompressPayload(const TBuffer& input, TBuffer& output) {
  return decoders::InflateWithLibdeflate(input.Data(), input.Size(), output.Data(), output.Size());
}

}  // namespace unres
