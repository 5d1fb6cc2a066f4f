// The command-line driver: the expansion of the mask into archives and the per-archive sequence.
#pragma once

#include <string>

#include "extract/extract.h"
#include "platform/platform.h"

namespace unres {

// Runs the whole job for one mask: every matching file is reported, checked, loaded and extracted
// with the run's extraction under `root`, or the working directory when it is null; in memory with
// `inMemory` (TExtraction::Extract).
void ProcessMask(const std::string& mask, TExtraction& extraction,
                 platform::TOutputRoot* root = nullptr, bool inMemory = false);

// Lists every matching archive: its path line, then, once its header and directory are loaded,
// the listing's heading, a line per entry and the total. Nothing past the directory is read.
void ListMask(const std::string& mask);
void ListArchive(const platform::TArchiveFile& archive);

// Checks an open archive, loads its directory and extracts it under `root` with the run's
// extraction (in memory with `inMemory`).
void ProcessArchive(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                    TExtraction& extraction, bool inMemory = false);

// The entry point's work: takes the arguments after the program name, returns the exit status (0;
// for -t, 2 when a problem line was reported; 1 for the last resort); with the run's extraction,
// or one by `plan` (the program's is ProgramWorkPlan; by default the sequential loop).
int RunUnres(int argumentCount, const char* const* arguments, TExtraction& extraction);
int RunUnres(int argumentCount, const char* const* arguments, const TWorkPlan& plan = {});

}  // namespace unres
