// The forms of the own decoder's code this processor can run: without any processor feature
// (the plain forms), then with each feature set the processor has.
#pragma once

#include <string>
#include <vector>

#include "inflate/cpu_features.h"

namespace unres::decoders {

inline std::vector<TCpuFeatures> CpuForms() {
  std::vector<TCpuFeatures> forms = {TCpuFeatures{}};
  if (ProcessorFeatures().sse2) forms.push_back(TCpuFeatures{.sse2 = true});
  return forms;
}

inline std::string FormName(TCpuFeatures features) { return features.sse2 ? "SSE2" : "plain"; }

// Decoders made while one lives use `features`.
class TCpuFormScope {
 public:
  explicit TCpuFormScope(TCpuFeatures features) { OverrideCpuFeatures(features); }
  TCpuFormScope(const TCpuFormScope&) = delete;
  TCpuFormScope& operator=(const TCpuFormScope&) = delete;
  ~TCpuFormScope() { OverrideCpuFeatures(std::nullopt); }
};

}  // namespace unres::decoders
