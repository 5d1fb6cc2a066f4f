#include "extract/entry_name.h"

#include <string>

#include "extract/extract.h"

namespace unres {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// C0 controls, DEL and C1 controls: the characters a terminal may act on instead of showing.
bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool HasControl(std::u16string_view name) {
  for (char16_t c : name) {
    if (IsControl(c)) return true;
  }
  return false;
}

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

bool ResolveEntryName(std::u16string_view name, platform::TEntryPath* path) {
  if (HasControl(name)) {
    *path = platform::TEntryPath();
    return false;
  }
  return ResolveEntryName(platform::NarrowName(name), path);
}

std::string ReportedName(std::u16string_view name) {
  if (!HasControl(name)) return platform::NarrowName(name);
  std::u16string shown(name);
  for (char16_t& c : shown) {
    if (IsControl(c)) c = u'?';
  }
  return platform::NarrowName(shown);
}

bool ResolveOutputPath(platform::TOutputRoot& root, std::u16string_view name,
                       platform::TOutputPath* path) {
  platform::TEntryPath entry;
  return ResolveEntryName(name, &entry) && platform::PlaceOutputPath(root, entry, path);
}

}  // namespace unres
