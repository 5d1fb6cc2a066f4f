// Adler-32 where the processor has no vector form of its own here, and no features to use.
#include "inflate/adler32.h"

namespace unres::decoders {

TCpuFeatures ProcessorFeatures() { return {}; }

TAdler32 Adler32For(TCpuFeatures /*features*/) { return Adler32Portable; }

}  // namespace unres::decoders
