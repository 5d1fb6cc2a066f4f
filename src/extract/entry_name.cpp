#include "extract/entry_name.h"

#include <algorithm>
#include <string>

#include "extract/extract.h"

namespace unres {
namespace {

template <typename TChar>
bool IsSeparator(TChar c) {
  return c == '\\' || c == '/';
}

template <typename TChar>
bool IsAsciiLetter(TChar c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// C0 controls, DEL and C1 controls: the characters a terminal may act on instead of showing.
bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool HasControl(std::u16string_view name) {
  for (char16_t c : name) {
    if (IsControl(c)) return true;
  }
  return false;
}

// Splits `name` into components where it holds a separator character and resolves "." and "..";
// `convert` gives each component in the narrow form. A UTF-16 name is split before it is
// converted, as a double-byte code page has characters whose second byte is '\'.
template <typename TChar, typename TConvert>
bool ResolveComponents(std::basic_string_view<TChar> name, TConvert convert, TEntryPath* path) {
  path->climb = 0;
  KeepNames(path->components, &path->spare);
  path->namesDirectory = false;
  if (name.empty() || IsSeparator(name[0])) return false;
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') return false;
  if (name.find(TChar{0}) != std::basic_string_view<TChar>::npos) return false;

  std::string part = TakeName({}, &path->spare);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    part.clear();
    convert(name.substr(start, end - start), &part);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (path->components.empty()) {
        ++path->climb;
      } else {
        path->spare.push_back(std::move(path->components.back()));
        path->components.pop_back();
      }
      continue;
    }
    path->components.push_back(std::move(part));
    part = TakeName({}, &path->spare);
  }
  path->spare.push_back(std::move(part));
  path->namesDirectory = IsSeparator(name.back());
  return true;
}

}  // namespace

void KeepNames(std::vector<std::string>& names, std::vector<std::string>* spare) {
  for (std::string& name : names) spare->push_back(std::move(name));
  names.clear();
}

std::string TakeName(std::string_view text, std::vector<std::string>* spare) {
  // A new string has room for most names, so that few taken again for a longer one grow.
  constexpr std::size_t kNameRoom = 64;
  if (spare->empty()) {
    std::string name;
    name.reserve(std::max(text.size(), kNameRoom));
    name.assign(text);
    return name;
  }
  std::string name = std::move(spare->back());
  spare->pop_back();
  name.assign(text);
  return name;
}

bool ResolveEntryName(std::string_view name, TEntryPath* path) {
  return ResolveComponents(
      name, [](std::string_view part, std::string* narrow) { narrow->assign(part); }, path);
}

bool ResolveEntryName(std::u16string_view name, TEntryPath* path) {
  if (HasControl(name)) {
    path->climb = 0;
    KeepNames(path->components, &path->spare);
    path->namesDirectory = false;
    return false;
  }
  return ResolveComponents(name, platform::AppendNarrowName, path);
}

std::string ReportedName(std::u16string_view name) {
  std::string line;
  AppendReportedName(name, &line);
  return line;
}

void AppendReportedName(std::u16string_view name, std::string* line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!IsControl(name[i])) continue;
    platform::AppendNarrowName(name.substr(start, i - start), line);
    *line += '?';
    start = i + 1;
  }
  platform::AppendNarrowName(name.substr(start), line);
}

namespace {

// The rules of placing that hold on every platform, with the path below the root they give. With
// `spare`, the path's components are built in the storage of its earlier ones and of those strings.
bool PlaceBelowRoot(const platform::TOutputRoot& root, const TEntryPath& entry,
                    platform::TOutputPath* path, std::vector<std::string>* spare = nullptr) {
  std::size_t climb = std::min(entry.climb, platform::RootClimbLimit(root));
  if (entry.components.size() <= climb) return false;
  for (std::size_t i = 0; i < climb; ++i) {
    if (!platform::NamesRootComponent(root, climb - i, entry.components[i])) return false;
  }
  // As a new path has it, with the storage of the fields kept.
  path->directory.clear();
  path->file.clear();
  path->directoriesPending = false;
  path->handle.reset();
  path->directories.clear();
  path->alone = false;
  if (spare == nullptr) {
    path->components.clear();
    path->keys.clear();
  } else {
    KeepNames(path->components, spare);
    KeepNames(path->keys, spare);
  }
  for (std::size_t i = climb; i < entry.components.size(); ++i) {
    if (spare == nullptr) {
      path->components.push_back(entry.components[i]);
    } else {
      path->components.push_back(TakeName(entry.components[i], spare));
    }
  }
  if (!entry.namesDirectory) path->file = path->components.back();
  return true;
}

}  // namespace

bool PlaceEntryPath(platform::TOutputRoot& root, const TEntryPath& entry,
                    platform::TOutputPath* path) {
  return PlaceBelowRoot(root, entry, path) && platform::PlaceOutputPath(root, path);
}

bool PlaceEntryPath(platform::TOutputRoot& root, TEntryPath& entry, platform::TOutputPath* path) {
  return PlaceBelowRoot(root, entry, path, &entry.spare) && platform::PlaceOutputPath(root, path);
}

bool PlaceEntryPathByName(const platform::TOutputRoot& root, const TEntryPath& entry,
                          platform::TOutputPath* path) {
  return PlaceBelowRoot(root, entry, path) && platform::PlaceOutputPathByName(root, path);
}

bool PlaceEntryPathByName(const platform::TOutputRoot& root, TEntryPath& entry,
                          platform::TOutputPath* path) {
  return PlaceBelowRoot(root, entry, path, &entry.spare) &&
         platform::PlaceOutputPathByName(root, path);
}

bool ResolveOutputPath(platform::TOutputRoot& root, std::u16string_view name,
                       platform::TOutputPath* path) {
  TEntryPath entry;
  return ResolveEntryName(name, &entry) && PlaceEntryPath(root, entry, path);
}

namespace {

// The byte that stands for any text in a folded component.
constexpr char kWildcard = '\x80';

// Whether `text` (no wildcard) is one of the names that `pattern` stands for.
bool MatchesPattern(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == kWildcard) {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == kWildcard) ++p;
  return p == pattern.size();
}

}  // namespace

std::string FoldComponent(std::string_view component) {
  std::string folded;
  FoldComponent(component, &folded);
  return folded;
}

void FoldComponent(std::string_view component, std::string* into) {
  while (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
    component.remove_suffix(1);
  }
  std::string& folded = *into;
  folded.clear();
  folded.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    auto c = static_cast<unsigned char>(component[i]);
    if (c < 0x80) {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    // Case folding and normalization may turn non-ASCII text into any text, ASCII included
    // ("ß" and "ss", "é" and "e" with a combining accent): the run stands for any name.
    if (folded.empty() || folded.back() != kWildcard) folded += kWildcard;
    // In a double-byte code page the byte after a lead byte may be ASCII and still belongs to it.
    if (i + 1 < component.size()) {
      auto next = static_cast<unsigned char>(component[i + 1]);
      if (next >= 0x40 && next <= 0x7E) ++i;
    }
  }
}

bool MayBeSameName(std::string_view a, std::string_view b) {
  std::size_t aFirst = a.find(kWildcard);
  std::size_t bFirst = b.find(kWildcard);
  if (aFirst == std::string_view::npos && bFirst == std::string_view::npos) return a == b;
  if (aFirst == std::string_view::npos) return MatchesPattern(b, a);
  if (bFirst == std::string_view::npos) return MatchesPattern(a, b);
  // Both stand for many names: some name is both when their fixed starts agree as far as the
  // shorter goes, and so do their fixed ends.
  std::string_view aStart = a.substr(0, aFirst);
  std::string_view bStart = b.substr(0, bFirst);
  std::string_view aEnd = a.substr(a.rfind(kWildcard) + 1);
  std::string_view bEnd = b.substr(b.rfind(kWildcard) + 1);
  std::size_t start = std::min(aStart.size(), bStart.size());
  std::size_t end = std::min(aEnd.size(), bEnd.size());
  return aStart.substr(0, start) == bStart.substr(0, start) &&
         aEnd.substr(aEnd.size() - end) == bEnd.substr(bEnd.size() - end);
}

}  // namespace unres
