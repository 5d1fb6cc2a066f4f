// The rules for entry names that hold on every platform: how a name becomes a path below the
// working directory before the platform half checks what its file systems make of it.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace unres {

// Resolves a narrow entry name lexically, against the working directory: both '\' and '/'
// separate components, empty and '.' components are dropped, and '..' removes the component
// before it (or, with none left, climbs out of the working directory). A name that ends in a
// separator names a directory. Refuses a name that is empty, holds a NUL byte, or starts with a
// separator or a drive designator (an ASCII letter and ':'), so that an archive extracts the same
// on every platform.
bool ResolveEntryName(std::string_view name, platform::TEntryPath* path);

}  // namespace unres
