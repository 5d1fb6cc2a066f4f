#include "driver/driver.h"

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "archive/res_format.h"
#include "driver/command_line.h"
#include "extract/entry_name.h"
#include "extract/extract.h"
#include "report/report.h"

namespace unres {

void ProcessArchive(const platform::TArchiveFile& archive, platform::TOutputRoot& root,
                    TExtraction& extraction, bool inMemory) {
  TRESHeader header;
  if (!ReadHeader(archive, &header)) {
    ReportProblem(rlNotValid);
    return;
  }
  TRESEntries entries;
  if (ReadDirectory(archive, header, &entries)) {
    extraction.Extract(archive, entries, root, inMemory);
  }
}

namespace {

// Reports each match of `mask` and opens it, handing every archive opened to `process` and
// closing it before the next match.
void ForEachArchive(const std::string& mask,
                    const std::function<void(const platform::TArchiveFile&)>& process) {
  std::string prefix = mask.substr(0, platform::MaskPrefixLength(mask));
  platform::TDirectorySearch search(mask);
  std::string name;
  bool matched = false;
  // Interrupted, the run opens no other archive.
  while (!platform::Interrupted() && search.Next(&name)) {
    matched = true;
    std::string path = prefix + name;
    // Written out before the archive is opened, so that a standard output that cannot be written
    // ends the run before anything of this archive is extracted.
    ReportLine(path);
    FlushReport();
    platform::TArchiveFile archive;
    if (!platform::OpenArchive(path, &archive)) {
      ReportProblem(rlNotAccessible);
      continue;
    }
    process(archive);
  }
  if (!matched && !platform::Interrupted()) ReportProblem(NoMatchesLine(mask));
}

std::string MethodName(std::int32_t compression) {
  if (compression == ctStored) return "stored";
  if (compression == ctZlib) return "zlib";
  return "code " + std::to_string(compression);
}

}  // namespace

void ProcessMask(const std::string& mask, TExtraction& extraction, platform::TOutputRoot* root,
                 bool inMemory) {
  platform::TOutputRootPtr workingDirectory;
  ForEachArchive(mask, [&](const platform::TArchiveFile& archive) {
    if (root == nullptr) {
      workingDirectory = platform::OpenOutputRoot();
      root = workingDirectory.get();
    }
    ProcessArchive(archive, *root, extraction, inMemory);
  });
}

void ListArchive(const platform::TArchiveFile& archive) {
  TRESHeader header;
  if (!ReadHeader(archive, &header)) {
    ReportProblem(rlNotValid);
    return;
  }
  TRESEntries entries;
  if (!ReadDirectory(archive, header, &entries)) return;
  ReportLine(rlListHeading);
  std::int64_t total = 0;
  for (const TRESEntry& entry : entries) {
    ReportLine(ListEntryLine(entry.Size, entry.PackedSize, MethodName(entry.Compression),
                             entry.Time, ReportedName(entry.Name)));
    total += entry.Size;
  }
  ReportLine(ListTotalLine(entries.size(), total));
}

void ListMask(const std::string& mask) { ForEachArchive(mask, ListArchive); }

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

namespace {

std::string_view RootFailureText(platform::TRootFailure failure) {
  switch (failure) {
    case platform::rfNone:
    case platform::rfFailed:
      break;
    case platform::rfMissing:
      return "no such directory";
    case platform::rfNotDirectory:
      return "not a directory";
    case platform::rfDenied:
      return "permission denied";
  }
  return "cannot be opened as a directory";
}

}  // namespace

int RunUnres(int argumentCount, const char* const* arguments, TExtraction& extraction) {
  platform::InitProcess();
  int status = 0;
  try {
    TCommandLine line = ParseCommandLine(argumentCount, arguments);
    switch (line.command) {
      case cmWrong:
        ReportLine(rlWrongArguments);
        FlushReport();
        if (platform::StderrIsInteractive()) {
          platform::WriteStderr(std::string(kUsage) + std::string(platform::LineBreak()));
        }
        break;
      case cmList:
        ListMask(line.mask);
        break;
      case cmTest: {
        std::size_t before = ProblemsReported();
        ProcessMask(line.mask, extraction, nullptr, true);
        // Whatever the lines were, scripts can tell a clean archive from one with a problem.
        status = ProblemsReported() == before ? 0 : 2;
        break;
      }
      case cmExtract: {
        if (!line.underDirectory) {
          ProcessMask(line.mask, extraction);
          break;
        }
        platform::TRootFailure failure = platform::rfNone;
        platform::TOutputRootPtr root = platform::OpenOutputRoot(line.directory, &failure);
        if (root == nullptr) {
          return LastResort(line.directory + ": " + std::string(RootFailureText(failure)));
        }
        ProcessMask(line.mask, extraction, root.get());
        break;
      }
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

int RunUnres(int argumentCount, const char* const* arguments, const TWorkPlan& plan) {
  TExtraction extraction(plan);
  return RunUnres(argumentCount, arguments, extraction);
}

}  // namespace unres
