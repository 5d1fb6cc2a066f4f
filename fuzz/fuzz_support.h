// What the fuzz targets share: a per-process scratch directory, the input written out as an archive
// file (the real loader reads files, not memory), and a check that stops the run with a message.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace unres::fuzz {

// Stops the run: libFuzzer records the input as a crash; the replay test fails.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  // Written as bytes, not through %s: an empty view may hold a null pointer.
  const auto put = [](std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  };
  std::fputs("fuzz invariant broken: ", stderr);
  put(what);
  put(detail);
  std::abort();
}

inline void Check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) Fail(what, detail);
}

// A fresh directory for this process, made once, kept for the whole run and removed at exit.
inline const std::filesystem::path& ProcessScratch() {
  static std::filesystem::path path;
  if (path.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "unres-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create the scratch directory");
    path = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
  }
  return path;
}

// Writes `bytes` to `path`, replacing what was there.
inline void WriteFile(const std::filesystem::path& path, const std::uint8_t* data,
                      std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("cannot write the input file", path.string());
  if (size != 0 && std::fwrite(data, 1, size, file) != size) Fail("short write of the input");
  if (std::fclose(file) != 0) Fail("cannot close the input file");
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) != 0) bytes.append(block, got);
  std::fclose(file);
  return bytes;
}

// The little-endian signed 32-bit field at `at` (which the caller has checked lies inside).
inline std::int32_t Field32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return static_cast<std::int32_t>(value);
}

}  // namespace unres::fuzz
