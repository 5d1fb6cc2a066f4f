#include "extract/entry_name.h"

#include <string>

#include "extract/extract.h"

namespace unres {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool ResolveEntryName(std::string_view name, platform::TEntryPath* path) {
  path->climb = 0;
  path->components.clear();
  path->namesDirectory = false;
  if (name.empty() || IsSeparator(name[0])) return false;
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') return false;
  if (name.find('\0') != std::string_view::npos) return false;

  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (path->components.empty()) {
        ++path->climb;
      } else {
        path->components.pop_back();
      }
      continue;
    }
    path->components.emplace_back(part);
  }
  path->namesDirectory = IsSeparator(name.back());
  return true;
}

bool ResolveOutputPath(platform::TOutputRoot& root, std::u16string_view name,
                       platform::TOutputPath* path) {
  platform::TEntryPath entry;
  return ResolveEntryName(platform::NarrowName(name), &entry) &&
         platform::PlaceOutputPath(root, entry, path);
}

}  // namespace unres
