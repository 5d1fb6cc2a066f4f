#include "driver/driver.h"

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "archive/res_format.h"
#include "extract/extract.h"
#include "extract/work_plan.h"
#include "report/report.h"

namespace unres {

void ProcessArchive(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                    TExtraction& extraction) {
  TRESHeader header;
  if (!ReadHeader(archive, &header)) {
    ReportLine(rlNotValid);
    return;
  }
  TRESEntries entries;
  if (ReadDirectory(archive, header, &entries)) extraction.Extract(archive, entries, root);
}

void ProcessArchive(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                    const TExtractOptions& options) {
  TExtraction extraction(options);
  ProcessArchive(archive, root, extraction);
}

void ProcessMask(const std::string& mask, const TExtractOptions& options) {
  TExtraction extraction(options);
  std::string prefix = mask.substr(0, platform::MaskPrefixLength(mask));
  platform::TDirectorySearch search(mask);
  platform::TOutputRootPtr root;
  std::string name;
  bool matched = false;
  // Interrupted, the run opens no other archive.
  while (!platform::Interrupted() && search.Next(&name)) {
    matched = true;
    if (!root) root = platform::OpenOutputRoot();
    std::string path = prefix + name;
    // Written out before the archive is opened, so that a standard output that cannot be written
    // ends the run before anything of this archive is extracted.
    ReportLine(path);
    FlushReport();
    platform::TArchiveFile archive;
    if (!platform::OpenArchive(path, &archive)) {
      ReportLine(rlNotAccessible);
      continue;
    }
    ProcessArchive(archive, *root, extraction);
  }
  if (!matched && !platform::Interrupted()) ReportLine(NoMatchesLine(mask));
}

namespace {

// Ends the run on a failure that nothing else handles: what the report holds goes out first, then
// the description on standard error.
int LastResort(const std::string& description) {
  try {
    FlushReport();
  } catch (const std::exception&) {
    // Standard output is what failed; the description still goes out.
  }
  platform::WriteStderr("unres: " + description + std::string(platform::LineBreak()));
  return 1;
}

}  // namespace

TExtractOptions ProgramExtractOptions() {
  TExtractOptions options;
  options.threads = PlanWork(UsableProcessors(platform::ProcessorFacts()), SIZE_MAX).threads;
  return options;
}

int RunUnres(int argumentCount, const char* const* arguments, const TExtractOptions& options) {
  platform::InitProcess();
  int status = 0;
  try {
    if (argumentCount == 1) {
      ProcessMask(arguments[0], options);
    } else {
      ReportLine(rlWrongArguments);
    }
    FlushReport();
  } catch (const std::bad_alloc&) {
    status = LastResort("out of memory");
  } catch (const std::exception& failure) {
    status = LastResort(failure.what());
  }
  // An interrupted run ends as the interruption ends a process, once what it started is done.
  if (platform::Interrupted()) platform::EndAsInterrupted();
  return status;
}

}  // namespace unres
