// Decode speed of the decoders behind DecompressPayload, in-process on one thread: MB/s of output,
// the median of several runs, each run decoding a whole set of zlib streams with every decoder in
// turn (so that drift in the machine's load falls on all of them alike).
//
//   decode_bench pack <set.pack> <file or directory>... [--files N] [--min B] [--max B]
//       compresses at zlib level 6, into one set: every regular file named, and from each
//       directory (walked in sorted order) the files of --min..--max bytes, until N files
//   decode_bench run <set.pack> [runs]
//       decodes the set `runs` times (default 7) and prints the medians
//
// A set file is shared by the builds: the 32-bit Windows build decodes the very streams the
// native one packed. Run it pinned to one CPU (taskset -c) on a quiet machine.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "inflate/inflate.h"

namespace {

using namespace unres::decoders;
using TBytes = std::vector<unsigned char>;

struct TStream {
  std::uint32_t size;  // decoded
  TBytes data;
};

bool ReadFile(const std::filesystem::path& path, TBytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void Put32(std::ofstream& out, std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  out.write(reinterpret_cast<const char*>(b), 4);
}

std::uint32_t Get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

int Pack(int argc, char** argv) {
  std::size_t files = 20000;
  std::uintmax_t minSize = 1024;
  std::uintmax_t maxSize = 16384;
  std::vector<std::filesystem::path> roots;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && (arg == "--files" || arg == "--min" || arg == "--max")) {
      std::uintmax_t value = std::strtoull(argv[++i], nullptr, 10);
      if (arg == "--files")
        files = static_cast<std::size_t>(value);
      else
        (arg == "--min" ? minSize : maxSize) = value;
    } else {
      roots.emplace_back(arg);
    }
  }
  std::vector<std::filesystem::path> chosen;
  for (const std::filesystem::path& root : roots) {
    std::error_code error;
    if (std::filesystem::is_regular_file(root, error)) {
      chosen.push_back(root);
      continue;
    }
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
      std::uintmax_t size = it->file_size(error);
      if (!error && size >= minSize && size <= maxSize) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    for (const auto& path : found) {
      if (chosen.size() >= files) break;
      chosen.push_back(path);
    }
  }
  std::ofstream out(argv[2], std::ios::binary);
  Put32(out, static_cast<std::uint32_t>(chosen.size()));
  std::uint64_t raw = 0;
  std::uint64_t packed = 0;
  for (const auto& path : chosen) {
    TBytes data;
    if (!ReadFile(path, &data))
      return std::fprintf(stderr, "cannot read %s\n", path.string().c_str()), 1;
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    TBytes compressed(size);
    compress2(compressed.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    Put32(out, static_cast<std::uint32_t>(data.size()));
    Put32(out, static_cast<std::uint32_t>(size));
    out.write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(size));
    raw += data.size();
    packed += size;
  }
  std::printf("%zu streams, %llu bytes, %llu compressed\n", chosen.size(),
              static_cast<unsigned long long>(raw), static_cast<unsigned long long>(packed));
  return out ? 0 : 1;
}

struct TDecoderUnderTest {
  const char* name;
  std::function<bool(const TStream&, unsigned char*)> decode;
};

int Run(int argc, char** argv) {
  TBytes file;
  if (!ReadFile(argv[2], &file) || file.size() < 4) return std::fprintf(stderr, "no set\n"), 1;
  int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  std::vector<TStream> streams(Get32(file.data()));
  std::size_t at = 4;
  std::uint64_t total = 0;
  std::uint32_t largest = 0;
  for (TStream& s : streams) {
    s.size = Get32(&file[at]);
    std::uint32_t length = Get32(&file[at + 4]);
    s.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 8 + length;
    total += s.size;
    largest = std::max(largest, s.size);
  }
  TBytes output(largest);
  TZlibInflater zlib;
  TUnresInflater own;
  std::vector<TDecoderUnderTest> decoders = {{"zlib", [&](const TStream& s, unsigned char* out) {
                                                return zlib.Inflate(s.data.data(), s.data.size(),
                                                                    out, s.size);
                                              }}};
#if UNRES_BENCH_LIBDEFLATE
  TLibdeflateInflater libdeflate;
  decoders.push_back({"libdeflate", [&](const TStream& s, unsigned char* out) {
                        return libdeflate.Inflate(s.data.data(), s.data.size(), out, s.size);
                      }});
#endif
  decoders.push_back({"unres", [&](const TStream& s, unsigned char* out) {
                        return own.Inflate(s.data.data(), s.data.size(), out, s.size);
                      }});

  // Every decoder must give zlib's bytes before its speed means anything.
  TBytes reference(largest);
  for (const TStream& s : streams) {
    if (!decoders[0].decode(s, reference.data())) return std::fprintf(stderr, "zlib fails\n"), 1;
    for (std::size_t d = 1; d < decoders.size(); ++d) {
      if (!decoders[d].decode(s, output.data()) ||
          std::memcmp(output.data(), reference.data(), s.size) != 0)
        return std::fprintf(stderr, "%s differs from zlib\n", decoders[d].name), 1;
    }
  }

  std::vector<std::vector<double>> rates(decoders.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t d = 0; d < decoders.size(); ++d) {
      auto start = std::chrono::steady_clock::now();
      for (const TStream& s : streams) decoders[d].decode(s, output.data());
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      rates[d].push_back(static_cast<double>(total) / took.count() / 1e6);
    }
  }
  std::printf(
      "%zu streams, %.1f MB, %d runs: median MB/s of output (min..max), its ratio to zlib's, and "
      "the median of the ratios within each run\n",
      streams.size(), static_cast<double>(total) / 1e6, runs);
  std::vector<double> medians;
  for (std::size_t d = 0; d < decoders.size(); ++d) {
    // Within a run the decoders meet the same load on the machine.
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) ratios.push_back(rates[d][run] / rates[0][run]);
    std::sort(ratios.begin(), ratios.end());
    std::vector<double> sorted = rates[d];
    std::sort(sorted.begin(), sorted.end());
    medians.push_back(sorted[sorted.size() / 2]);
    std::printf("  %-10s %7.0f  (%.0f..%.0f)  %.2fx zlib  %.2fx within runs\n", decoders[d].name,
                medians.back(), sorted.front(), sorted.back(), medians.back() / medians[0],
                ratios[ratios.size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "pack") == 0) return Pack(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return Run(argc, argv);
  std::fprintf(stderr,
               "usage: decode_bench pack <set.pack> <file or directory>... [--files N] [--min B] "
               "[--max B]\n       decode_bench run <set.pack> [runs]\n");
  return 2;
}
