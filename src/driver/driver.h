// The command-line driver: the expansion of the mask into archives and the per-archive sequence.
#pragma once

#include <string>

#include "extract/extract.h"
#include "platform/platform.h"

namespace unres {

// Runs the whole job for one mask: every matching file is reported, checked, loaded and extracted
// under the working directory.
void ProcessMask(const std::string& mask, TExtraction& extraction);

// Checks an open archive, loads its directory and extracts it under `root` with the run's
// extraction.
void ProcessArchive(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                    TExtraction& extraction);

// The entry point's work: takes the arguments after the program name, returns the exit status;
// with the run's extraction, or one by `plan` (the program's is ProgramWorkPlan; by default the
// sequential loop).
int RunUnres(int argumentCount, const char* const* arguments, TExtraction& extraction);
int RunUnres(int argumentCount, const char* const* arguments, const TWorkPlan& plan = {});

}  // namespace unres
