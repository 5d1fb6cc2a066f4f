#include "extract/extract.h"
#include "extract/inflate.h"

namespace unres {

// The build names the decoder (UNRES_INFLATE); both give the same answer on every input.
bool DecompressPayload(const TBuffer& input, TBuffer& output) {
#if UNRES_INFLATE_LIBDEFLATE
  return decoders::InflateWithLibdeflate(input.Data(), input.Size(), output.Data(), output.Size());
#else
  return decoders::InflateWithZlib(input.Data(), input.Size(), output.Data(), output.Size());
#endif
}

}  // namespace unres
