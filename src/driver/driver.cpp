#include "driver/driver.h"

#include <exception>
#include <new>
#include <string>

#include "archive/res_format.h"
#include "extract/extract.h"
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

void ProcessMask(const std::string& mask, TExtraction& extraction) {
  std::string prefix = mask.substr(0, platform::MaskPrefixLength(mask));
  platform::TDirectorySearch search(mask);
  platform::TOutputRootPtr root;
  std::string name;
  bool matched = false;
  while (search.Next(&name)) {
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
  if (!matched) ReportLine(NoMatchesLine(mask));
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

int RunUnres(int argumentCount, const char* const* arguments, TExtraction& extraction) {
  platform::InitProcess();
  try {
    if (argumentCount == 1) {
      ProcessMask(arguments[0], extraction);
    } else {
      ReportLine(rlWrongArguments);
    }
    FlushReport();
    return 0;
  } catch (const std::bad_alloc&) {
    return LastResort("out of memory");
  } catch (const std::exception& failure) {
    return LastResort(failure.what());
  }
}

int RunUnres(int argumentCount, const char* const* arguments, const TWorkPlan& plan) {
  TExtraction extraction(plan);
  return RunUnres(argumentCount, arguments, extraction);
}

}  // namespace unres
