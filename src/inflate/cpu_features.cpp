#include "inflate/cpu_features.h"

#include <atomic>

namespace unres::decoders {
namespace {

// Set by tests only, read when a decoder is made (possibly on another thread).
std::atomic<bool> overridden{false};
std::atomic<bool> overrideSse2{false};

}  // namespace

TCpuFeatures UsedCpuFeatures() {
  static const TCpuFeatures processor = ProcessorFeatures();
  TCpuFeatures used = processor;
  if (overridden.load()) used.sse2 = used.sse2 && overrideSse2.load();
  return used;
}

void OverrideCpuFeatures(std::optional<TCpuFeatures> features) {
  overrideSse2.store(features.has_value() && features->sse2);
  overridden.store(features.has_value());
}

}  // namespace unres::decoders
