// The rules for entry names that hold on every platform: how a name is shown in the report, and how
// it becomes a path below the working directory before the platform half checks what its file
// systems make of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace unres {

// An entry name resolved lexically against the working directory by the rules that hold on every
// platform: `climb` components of the working directory's own path are left ('..' beyond its
// start), then `components` follow. `namesDirectory` is set when the name ended in a separator.
struct TEntryPath {
  std::size_t climb = 0;
  std::vector<std::string> components;
  bool namesDirectory = false;
  // Strings kept for later names: a path resolved again, or placed from this one, builds its
  // components in their storage (KeepNames), so that a loop over entries allocates none once they
  // are long enough.
  std::vector<std::string> spare;
};

// Moves the strings of `names` into `spare`, storage and all, and leaves `names` empty.
void KeepNames(std::vector<std::string>& names, std::vector<std::string>* spare);

// A string from `spare` (or a new one), holding `text`.
std::string TakeName(std::string_view text, std::vector<std::string>* spare);

// Resolves a narrow entry name lexically, against the working directory: both '\' and '/'
// separate components, empty and '.' components are dropped, and '..' removes the component
// before it (or, with none left, climbs out of the working directory). A name that ends in a
// separator names a directory. Refuses a name that is empty, holds a NUL byte, or starts with a
// separator or a drive designator (an ASCII letter and ':'), so that an archive extracts the same
// on every platform.
bool ResolveEntryName(std::string_view name, TEntryPath* path);

// Resolves a UTF-16 entry name as above, split where it holds a separator and each component then
// converted to the narrow form, so that a byte of a converted character is never taken for a
// separator (a double-byte code page has characters whose second byte is '\'). Also refuses a name
// that holds a control character (below U+0020, U+007F, U+0080-U+009F): no such file is created on
// any platform.
bool ResolveEntryName(std::u16string_view name, TEntryPath* path);

// Places a resolved entry path below the root, creating nothing: the components it climbs out of
// (no more than the platform lets it climb) must name the root's own again, in order, and
// something must follow them, so that it lies strictly inside the root; a name that ended in a
// separator gets its directories and no file name, so that its creation fails. The platform
// then checks what its system makes of the components (PlaceOutputPath).
bool PlaceEntryPath(platform::TOutputRoot& root, const TEntryPath& entry,
                    platform::TOutputPath* path);
// The same, building the path's components in the storage of its earlier ones and of `entry`'s
// spare strings, and keeping what is left over there.
bool PlaceEntryPath(platform::TOutputRoot& root, TEntryPath& entry, platform::TOutputPath* path);

// Places a resolved entry path below the root as above, but by the names alone: the platform
// applies only the rules its system has for names (PlaceOutputPathByName), nothing on disk is
// looked at, and the path is for knowing whether the name is accepted, never for creating its
// file.
bool PlaceEntryPathByName(const platform::TOutputRoot& root, const TEntryPath& entry,
                          platform::TOutputPath* path);
bool PlaceEntryPathByName(const platform::TOutputRoot& root, TEntryPath& entry,
                          platform::TOutputPath* path);

// An entry name as a report line shows it: in the narrow encoding, each control character as '?',
// so that no name can break a line of the report or reach a terminal as a command.
std::string ReportedName(std::u16string_view name);
// The same, appended to `line`.
void AppendReportedName(std::u16string_view name, std::string* line);

// A path component in the form that tells which names may name the same file on some file system
// (case-insensitive ones, those that fold case and normalize Unicode, Windows'): ASCII letters
// lowered, trailing dots and spaces dropped, and each run of non-ASCII bytes one wildcard byte
// (0x80) that stands for any text.
std::string FoldComponent(std::string_view component);
// The same, into `*into`, in the storage it has.
void FoldComponent(std::string_view component, std::string* into);

// Whether two folded components may be one name: some text is both.
bool MayBeSameName(std::string_view a, std::string_view b);

}  // namespace unres
