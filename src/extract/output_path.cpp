/*
 * Narrows a UTF-16 entry name, then resolves it against the output root.
 */
#include "extract/extract.h"

namespace unres {

bool ResolveOutputPath(platform::TOutputRoot& root, std::u16string_view name,
                       platform::TOutputPath* path) {
  std::string narrow = platform::NarrowName(name);
  // An empty name is refused before `*path` is touched.
  if (narrow.empty()) return false;
  return platform::ResolveOutputPath(root, narrow, path);
}

}  // namespace unres
