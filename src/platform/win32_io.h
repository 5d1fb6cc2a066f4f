// What the two files of the Windows half share: handles kept as integers, whole writes, and the
// conversions between the ANSI code page and UTF-16.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace unres::platform::win32 {

// The seam keeps a handle as an integer, so that platform.h needs no Windows header.
inline HANDLE Handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}
inline std::intptr_t Stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The largest count handed to one ReadFile or WriteFile call.
constexpr std::size_t kMaxTransfer = 1u << 30;

// Writes all of `data` to `handle`; false when a write fails or takes nothing.
bool WriteAll(HANDLE handle, const char* data, std::size_t size);

// UTF-16 text in the ANSI code page. No best-fit mapping: a character the code page lacks becomes
// '?', never a look-alike such as '\' for a full-width reverse solidus; text that cannot be
// converted at all becomes '?' throughout.
std::string Ansi(std::wstring_view wide);

// ANSI text in UTF-16, as the ANSI services themselves take it.
std::wstring Wide(std::string_view ansi);

// The ANSI form of `wide` when the code page holds it exactly, so that the ANSI services take it
// back as the same name; false when it is empty or some character has no exact form.
bool ExactAnsi(std::wstring_view wide, std::string* ansi);

// The position of the character after the one at `at` in ANSI text: in a double-byte code page a
// lead byte and the byte after it, which may be '\', are one character.
std::size_t NextChar(std::string_view ansi, std::size_t at);

}  // namespace unres::platform::win32
