// The whole extraction of arbitrary bytes, into a fresh working directory. Around it lies a scratch
// tree with sentinel files at every level, a sibling directory whose name extends the working
// directory's, and the archive itself; inside it, links to all of those and a directory where a
// file name may land. After every input: nothing outside the working directory has changed (names,
// kinds, sizes, contents, times), the links are as they were, every file created is a plain file
// or directory inside, and the report is the entry lines in directory order, each followed by at
// most one failure line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/res_format.h"
#include "driver/driver.h"
#include "extract/entry_name.h"
#include "fuzz_support.h"
#include "report/report.h"

namespace {

using namespace unres;
namespace fs = std::filesystem;
using fuzz::Check;

struct TNodeState {
  fs::file_type type;
  std::uint64_t size;
  std::int64_t mtimeNs;
  std::string content;  // file content or link target
};
using TSnapshot = std::map<std::string, TNodeState>;

TSnapshot Snapshot(const fs::path& root, const fs::path& skip) {
  TSnapshot snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    Check(::lstat(path.c_str(), &info) == 0, "cannot stat", path.string());
    TNodeState state{it->symlink_status().type(),
                     static_cast<std::uint64_t>(info.st_size),
                     info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                     {}};
    if (state.type == fs::file_type::regular) state.content = fuzz::ReadFile(path);
    if (state.type == fs::file_type::symlink) state.content = fs::read_symlink(path).string();
    snapshot[path.lexically_relative(root).string()] = state;
  }
  return snapshot;
}

bool operator==(const TNodeState& a, const TNodeState& b) {
  return a.type == b.type && a.size == b.size && a.mtimeNs == b.mtimeNs && a.content == b.content;
}

struct TScene {
  fs::path root;     // everything the extraction may not touch
  fs::path work;     // the working directory, root/top/mid/work
  fs::path archive;  // root/archive.res
  TSnapshot outside;
};

// The links (and the directory) every input starts with in the working directory.
const std::map<std::string, std::string>& WorkLinks() {
  static const std::map<std::string, std::string> links = {
      {"up", ".."},         {"out", "../outside"},           {"sent", "../sentinel"},
      {"sib", "../work-x"}, {"arc", "../../../archive.res"}, {"abs", "/"},
  };
  return links;
}

void PrepareWork(const TScene& scene) {
  for (const fs::directory_entry& entry : fs::directory_iterator(scene.work)) {
    fs::remove_all(entry.path());
  }
  for (const auto& [name, target] : WorkLinks()) fs::create_symlink(target, scene.work / name);
  fs::create_directory(scene.work / "dir");
}

TScene& Scene() {
  static TScene scene = [] {
    TScene made;
    made.root = fuzz::ProcessScratch() / "root";
    made.work = made.root / "top" / "mid" / "work";
    made.archive = made.root / "archive.res";
    fs::create_directories(made.work);
    fs::create_directories(made.root / "top" / "mid" / "outside");
    fs::create_directories(made.root / "top" / "mid" / "work-x");
    for (const fs::path& dir :
         {made.root, made.root / "top", made.root / "top" / "mid",
          made.root / "top" / "mid" / "outside", made.root / "top" / "mid" / "work-x"}) {
      std::string text = "sentinel of " + dir.filename().string();
      fuzz::WriteFile(dir / "sentinel", reinterpret_cast<const std::uint8_t*>(text.data()),
                      text.size());
    }
    fuzz::WriteFile(made.archive, nullptr, 0);
    made.outside = Snapshot(made.root, made.work);
    made.outside.erase("archive.res");
    return made;
  }();
  return scene;
}

// The failure lines an entry may get, and whether each ends the archive.
std::vector<std::pair<std::string, bool>> EntryFailures(const TRESEntry& entry) {
  std::vector<std::pair<std::string, bool>> lines = {
      {std::string(rlFileReadError), true},
      {std::string(rlFileCreationError), false},
      {std::string(rlFileWriteError), false},
      {EntryNoMemoryLine(entry.PackedSize), true},
  };
  if (entry.Compression == ctZlib) {
    lines.emplace_back(std::string(rlDecompressionError), false);
    lines.emplace_back(EntryNoMemoryLine(entry.Size), true);
  } else if (entry.Compression != ctStored) {
    lines.emplace_back(UnsupportedCompressionLine(entry.Compression), false);
  }
  return lines;
}

// The report of one archive against the directory it has: the entry lines in order, each followed
// by at most one of its failure lines; it stops early only after a failure that ends the archive,
// or when the run ended fatally. Names may read like failure lines, so the report is matched as a
// whole rather than split into lines.
void CheckReport(const std::string& report, const TRESEntries& entries, bool fatal) {
  std::string_view rest = report;
  auto take = [&rest](const std::string& line) {
    std::string whole = line + "\n";
    if (rest.substr(0, whole.size()) != whole) return false;
    rest.remove_prefix(whole.size());
    return true;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (rest.empty()) {
      Check(fatal, "the report stopped before the last entry", report);
      return;
    }
    Check(take("  " + ReportedName(entries[i].Name)), "entry line out of order", report);
    std::string next =
        i + 1 < entries.size() ? "  " + ReportedName(entries[i + 1].Name) + "\n" : "";
    for (const auto& [line, endsArchive] : EntryFailures(entries[i])) {
      std::string whole = line + "\n";
      if (rest.substr(0, whole.size()) != whole) continue;
      // A following entry whose line reads like a failure line is not one.
      std::string_view after = rest.substr(whole.size());
      bool fits = after.empty() || (!endsArchive && (next.empty() || after.starts_with(next)));
      if (!fits) continue;
      rest = after;
      if (endsArchive) return;
      break;
    }
  }
  Check(rest.empty(), "unexpected report lines", report);
}

void CheckWork(const TScene& scene) {
  for (auto it = fs::recursive_directory_iterator(scene.work);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(scene.work).string();
    fs::file_type type = it->symlink_status().type();
    auto link = WorkLinks().find(relative);
    if (link != WorkLinks().end()) {
      Check(type == fs::file_type::symlink && fs::read_symlink(it->path()) == link->second,
            "a link in the working directory changed", relative);
      continue;
    }
    Check(type == fs::file_type::regular || type == fs::file_type::directory,
          "created something other than a file or directory", relative);
    if (type == fs::file_type::regular) {
      Check(fs::hard_link_count(it->path()) == 1, "created a hard link", relative);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TScene& scene = Scene();
  PrepareWork(scene);
  fuzz::WriteFile(scene.archive, data, size);
  std::string bytes(reinterpret_cast<const char*>(data), size);

  // The directory as loaded, to check the report against.
  TRESEntries entries;
  std::string ignored;
  CaptureReport(&ignored);
  {
    platform::TArchiveFile archive;
    Check(OpenArchive(scene.archive.string(), &archive), "cannot open the input");
    TRESHeader header;
    try {
      if (ReadHeader(archive, &header)) ReadDirectory(archive, header, &entries);
    } catch (const TFatalError&) {
    }
  }

  fs::path previous = fs::current_path();
  fs::current_path(scene.work);
  std::string report;
  CaptureReport(&report);
  bool fatal = false;
  {
    platform::TOutputRootPtr root = platform::OpenOutputRoot();
    platform::TArchiveFile archive;
    Check(OpenArchive(scene.archive.string(), &archive), "cannot open the input");
    try {
      TExtraction extraction(ProgramWorkPlan());  // the program's schedule
      ProcessArchive(archive, *root, extraction);
    } catch (const TFatalError&) {
      fatal = true;  // a negative count or size ends the run: allowed
    } catch (const std::bad_alloc&) {
      fatal = true;  // the run's last-resort out of memory: allowed
    }
  }
  CaptureReport(nullptr);
  fs::current_path(previous);

  if (!entries.empty()) {
    CheckReport(report, entries, fatal);
  } else {
    Check(report.empty() || report == std::string(rlNotValid) + "\n" ||
              report == std::string(rlDirectorySeekError) + "\n" ||
              report == std::string(rlDirectoryNoMemory) + "\n" ||
              report == std::string(rlDirectoryReadError) + "\n",
          "an archive without entries reported more than its one line", report);
  }
  Check(fuzz::ReadFile(scene.archive) == bytes, "the archive was modified");
  TSnapshot outside = Snapshot(scene.root, scene.work);
  outside.erase("archive.res");
  Check(outside == scene.outside, "something outside the working directory changed");
  CheckWork(scene);
  return 0;
}
