// Which processor features the own decoder uses: the processor's, or fewer where the tests ask,
// so that every form of its code runs in the suites on a processor that has the features.
#pragma once

#include <optional>

namespace unres::decoders {

struct TCpuFeatures {
  bool sse2 = false;

  bool operator==(const TCpuFeatures&) const = default;
};

// What the processor has of the features some form here uses (SSE2 on x86; on other processors
// none).
TCpuFeatures ProcessorFeatures();

// The features a decoder made now uses: the processor's, less those an override leaves out.
TCpuFeatures UsedCpuFeatures();

// For tests: the features decoders made from now on may use (never more than the processor's);
// std::nullopt lets them use all of the processor's again.
void OverrideCpuFeatures(std::optional<TCpuFeatures> features);

}  // namespace unres::decoders
