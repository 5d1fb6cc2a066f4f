// The processor features the own decoder uses in a fuzz run, chosen from the environment so that
// every form of its code can be fuzzed on one processor: UNRES_FUZZ_FEATURES unset or "all" leaves
// it the processor's; "plain" takes them all away (the plain 32-bit decoding loop and the plain
// Adler-32, which a processor with SSE2 never runs otherwise). Any other value stops the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "inflate/cpu_features.h"

namespace unres::fuzz {

inline bool ChooseCpuFeatures() {
  const char* choice = std::getenv("UNRES_FUZZ_FEATURES");
  if (choice == nullptr || std::strcmp(choice, "all") == 0) return true;
  if (std::strcmp(choice, "plain") != 0)
    Fail("UNRES_FUZZ_FEATURES is \"all\" or \"plain\"", choice);
  decoders::OverrideCpuFeatures(decoders::TCpuFeatures{});
  Check(decoders::UsedCpuFeatures() == decoders::TCpuFeatures{},
        "the decoder still uses processor features after UNRES_FUZZ_FEATURES=plain");
  std::fputs("own decoder: plain form, no processor features (UNRES_FUZZ_FEATURES=plain)\n",
             stderr);
  return true;
}

}  // namespace unres::fuzz
