// Decode speed of the decoders behind DecompressPayload, in-process on one thread: MB/s of output,
// the median of several runs, each run decoding a whole set of zlib streams with every decoder in
// turn (so that drift in the machine's load falls on all of them alike).
//
//   decode_bench pack <set.pack> <file or directory>... [--files N] [--min B] [--max B]
//       compresses at zlib level 6, into one set: every regular file named, and from each
//       directory (walked in sorted order) the files of --min..--max bytes, until N files
//   decode_bench run <set.pack> [runs]
//       decodes the set `runs` times (default 7) and prints the medians
//   decode_bench split <set.pack> [threads] [runs] [chunks] [wave]
//       decodes each stream of the set with the own decoder on one thread and split into
//       `chunks` chunks (default: as many as threads) in waves of `wave` (default: one wave) over
//       `threads` threads (default 8), in turn
//       within each run, and prints both medians, their ratio and how the chunks went
//   decode_bench shapes [runs] [name]
//       the same for streams of one shape each, written here (short matches back to back, short
//       distances, many small dynamic or stored blocks; see Shapes below), and prints each
//       decoder's median time against zlib's and libdeflate's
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
#include "inflate/inflate_split.h"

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

// zlib first (the reference), libdeflate where built, the own decoder last.
class TDecoders {
 public:
  TDecoders() {
    list.push_back({"zlib", [this](const TStream& s, unsigned char* out) {
                      return zlib_.Inflate(s.data.data(), s.data.size(), out, s.size);
                    }});
#if UNRES_BENCH_LIBDEFLATE
    list.push_back({"libdeflate", [this](const TStream& s, unsigned char* out) {
                      return libdeflate_.Inflate(s.data.data(), s.data.size(), out, s.size);
                    }});
#endif
    list.push_back({"unres", [this](const TStream& s, unsigned char* out) {
                      return own_.Inflate(s.data.data(), s.data.size(), out, s.size);
                    }});
  }
  std::vector<TDecoderUnderTest> list;

 private:
  TZlibInflater zlib_;
#if UNRES_BENCH_LIBDEFLATE
  TLibdeflateInflater libdeflate_;
#endif
  TUnresInflater own_;
};

// Every decoder must give zlib's bytes before its speed means anything.
bool SameAsZlib(const std::vector<TDecoderUnderTest>& decoders, const std::vector<TStream>& streams,
                std::size_t largest) {
  TBytes reference(largest + 1);
  TBytes output(largest + 1);
  for (const TStream& s : streams) {
    if (!decoders[0].decode(s, reference.data()))
      return std::fprintf(stderr, "zlib fails\n"), false;
    for (std::size_t d = 1; d < decoders.size(); ++d) {
      if (!decoders[d].decode(s, output.data()) ||
          std::memcmp(output.data(), reference.data(), s.size) != 0)
        return std::fprintf(stderr, "%s differs from zlib\n", decoders[d].name), false;
    }
  }
  return true;
}

// Seconds of each run per decoder, the decoders in turn within each run.
std::vector<std::vector<double>> TimeRuns(const std::vector<TDecoderUnderTest>& decoders,
                                          const std::vector<TStream>& streams, std::size_t largest,
                                          int runs) {
  TBytes output(largest + 1);
  std::vector<std::vector<double>> seconds(decoders.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t d = 0; d < decoders.size(); ++d) {
      auto start = std::chrono::steady_clock::now();
      for (const TStream& s : streams) decoders[d].decode(s, output.data());
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      seconds[d].push_back(took.count());
    }
  }
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median over runs of decoder a's figure over decoder b's in the same run.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t run = 0; run < a.size(); ++run) ratios.push_back(a[run] / b[run]);
  return Median(ratios);
}

// The streams of a set file; false when it cannot be read.
bool ReadSet(const char* path, std::vector<TStream>* streams, std::uint64_t* total,
             std::uint32_t* largest) {
  TBytes file;
  if (!ReadFile(path, &file) || file.size() < 4) return false;
  streams->resize(Get32(file.data()));
  std::size_t at = 4;
  *total = 0;
  *largest = 0;
  for (TStream& s : *streams) {
    s.size = Get32(&file[at]);
    std::uint32_t length = Get32(&file[at + 4]);
    s.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 8 + length;
    *total += s.size;
    *largest = std::max(*largest, s.size);
  }
  return true;
}

int Run(int argc, char** argv) {
  std::vector<TStream> streams;
  std::uint64_t total = 0;
  std::uint32_t largest = 0;
  if (!ReadSet(argv[2], &streams, &total, &largest)) return std::fprintf(stderr, "no set\n"), 1;
  int runs = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 7;
  TDecoders decoders;
  if (!SameAsZlib(decoders.list, streams, largest)) return 1;
  std::vector<std::vector<double>> seconds = TimeRuns(decoders.list, streams, largest, runs);
  std::printf(
      "%zu streams, %.1f MB, %d runs: median MB/s of output (min..max), its ratio to zlib's, and "
      "the median of the ratios within each run\n",
      streams.size(), static_cast<double>(total) / 1e6, runs);
  std::vector<double> medians;
  for (std::size_t d = 0; d < decoders.list.size(); ++d) {
    // Within a run the decoders meet the same load on the machine.
    std::vector<double> rates;
    for (double took : seconds[d]) rates.push_back(static_cast<double>(total) / took / 1e6);
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    medians.push_back(Median(rates));
    std::printf("  %-10s %7.0f  (%.0f..%.0f)  %.2fx zlib  %.2fx within runs\n",
                decoders.list[d].name, medians.back(), sorted.front(), sorted.back(),
                medians.back() / medians[0], MedianRatio(seconds[0], seconds[d]));
  }
  return 0;
}

// Shapes: streams written bit by bit, each of one kind of content that stresses one part of a
// decoder (deflate, RFC 1951).
class TBitWriter {
 public:
  void Put(std::uint32_t value, unsigned n) {
    acc_ |= std::uint64_t{value} << fill_;
    fill_ += n;
    while (fill_ >= 8) {
      bytes.push_back(static_cast<unsigned char>(acc_));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  // A Huffman codeword goes in from its most significant bit.
  void PutCode(std::uint32_t code, unsigned length) {
    std::uint32_t reversed = 0;
    for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
    Put(reversed, length);
  }
  void Align() {
    if (fill_ != 0) Put(0, 8 - fill_);
  }
  TBytes bytes;

 private:
  std::uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

struct TCode {
  std::vector<unsigned> lengths;
  std::vector<std::uint32_t> codes;
};

TCode Canonical(std::vector<unsigned> lengths) {
  unsigned perLength[16] = {};
  for (unsigned len : lengths) ++perLength[len];
  perLength[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + perLength[len - 1]) << 1;
    next[len] = code;
  }
  TCode result{lengths, std::vector<std::uint32_t>(lengths.size())};
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) result.codes[s] = next[lengths[s]]++;
  return result;
}

constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

unsigned LengthExtra(unsigned symbol) { return symbol < 8 || symbol == 28 ? 0 : symbol / 4 - 1; }
unsigned DistanceExtra(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

struct TBlockCodes {
  TCode literalLength;
  TCode distance;
};

TBlockCodes FixedCodes() {
  std::vector<unsigned> lit(288, 8);
  std::fill(lit.begin() + 144, lit.begin() + 256, 9);
  std::fill(lit.begin() + 256, lit.begin() + 280, 7);
  return {Canonical(lit), Canonical(std::vector<unsigned>(30, 5))};
}

void PutLiteral(TBitWriter& w, const TBlockCodes& c, unsigned byte) {
  w.PutCode(c.literalLength.codes[byte], c.literalLength.lengths[byte]);
}

void PutMatch(TBitWriter& w, const TBlockCodes& c, unsigned length, unsigned distance) {
  unsigned ls = 28;
  while (kLengthBase[ls] > length) --ls;
  w.PutCode(c.literalLength.codes[257 + ls], c.literalLength.lengths[257 + ls]);
  w.Put(length - kLengthBase[ls], LengthExtra(ls));
  unsigned ds = 29;
  while (kDistanceBase[ds] > distance) --ds;
  w.PutCode(c.distance.codes[ds], c.distance.lengths[ds]);
  w.Put(distance - kDistanceBase[ds], DistanceExtra(ds));
}

void PutEndOfBlock(TBitWriter& w, const TBlockCodes& c) {
  w.PutCode(c.literalLength.codes[256], c.literalLength.lengths[256]);
}

// A dynamic block header for these codes: every code-length symbol with a codeword (13 of 4
// bits, 6 of 5), runs of zeros as symbols 17 and 18.
void PutDynamicHeader(TBitWriter& w, const TBlockCodes& c) {
  const unsigned nlen = static_cast<unsigned>(c.literalLength.lengths.size());
  const unsigned ndist = static_cast<unsigned>(c.distance.lengths.size());
  w.Put(nlen - 257, 5);
  w.Put(ndist - 1, 5);
  w.Put(19 - 4, 4);
  std::vector<unsigned> preLengths(19, 4);
  std::fill(preLengths.begin() + 13, preLengths.end(), 5);
  TCode pre = Canonical(preLengths);
  static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  for (unsigned symbol : kOrder) w.Put(preLengths[symbol], 3);
  std::vector<unsigned> all = c.literalLength.lengths;
  all.insert(all.end(), c.distance.lengths.begin(), c.distance.lengths.end());
  for (std::size_t i = 0; i < all.size();) {
    std::size_t run = 0;
    while (all[i] == 0 && i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      w.PutCode(pre.codes[18], pre.lengths[18]);
      w.Put(static_cast<std::uint32_t>(run - 11), 7);
      i += run;
    } else if (run >= 3) {
      w.PutCode(pre.codes[17], pre.lengths[17]);
      w.Put(static_cast<std::uint32_t>(run - 3), 3);
      i += run;
    } else {
      w.PutCode(pre.codes[all[i]], pre.lengths[all[i]]);
      ++i;
    }
  }
}

std::uint32_t Adler(const TBytes& data) {
  return static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
}

TStream Finish(TBitWriter& w, const TBytes& output) {
  w.Align();
  std::uint32_t adler = Adler(output);
  for (int shift = 24; shift >= 0; shift -= 8) w.Put((adler >> shift) & 0xFF, 8);
  TStream stream{static_cast<std::uint32_t>(output.size()), {}};
  stream.data.reserve(w.bytes.size() + 2);
  stream.data.push_back(0x78);
  stream.data.push_back(0x9C);
  for (unsigned char byte : w.bytes) stream.data.push_back(byte);
  return stream;
}

// One fixed block: `distance` (or the largest distance) random literals, then matches of
// `length` back to back at `distance`, or at random distances up to `-distance`.
TStream Matches(unsigned length, int distance, std::size_t size) {
  TBlockCodes fixed = FixedCodes();
  TBitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  TBytes output;
  std::uint32_t seed = 12345;
  auto random = [&seed]() {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  const unsigned farthest = static_cast<unsigned>(distance < 0 ? -distance : distance);
  while (output.size() < farthest) {
    unsigned byte = random() & 0xFF;
    PutLiteral(w, fixed, byte);
    output.push_back(static_cast<unsigned char>(byte));
  }
  while (output.size() + length <= size) {
    unsigned d = distance < 0 ? 1 + random() % farthest : farthest;
    PutMatch(w, fixed, length, d);
    for (unsigned i = 0; i < length; ++i) output.push_back(output[output.size() - d]);
  }
  PutEndOfBlock(w, fixed);
  return Finish(w, output);
}

// `blocks` dynamic blocks, each of a literal and a match of 3 at distance 1 with a 2-bit
// literal/length code and a one-codeword distance code, or (`empty`) of the end-of-block code
// alone, as the one 1-bit codeword.
TStream SmallDynamicBlocks(std::size_t blocks, bool empty) {
  std::vector<unsigned> lit(257 + 1, 0);
  if (empty) {
    lit[256] = 1;
  } else {
    lit['x'] = lit['y'] = lit[256] = lit[257] = 2;
  }
  TBlockCodes codes{Canonical(lit), Canonical({1})};
  TBitWriter w;
  TBytes output;
  for (std::size_t b = 0; b < blocks; ++b) {
    w.Put(b + 1 == blocks ? 1 : 0, 1);
    w.Put(2, 2);
    PutDynamicHeader(w, codes);
    if (!empty) {
      PutLiteral(w, codes, 'x');
      PutMatch(w, codes, 3, 1);
      output.insert(output.end(), 4, 'x');
    }
    PutEndOfBlock(w, codes);
  }
  return Finish(w, output);
}

TStream StoredBlocks(std::size_t blocks, unsigned size) {
  TBitWriter w;
  TBytes output;
  for (std::size_t b = 0; b < blocks; ++b) {
    w.Put(b + 1 == blocks ? 1 : 0, 1);
    w.Put(0, 2);
    w.Align();
    w.Put(size & 0xFF, 8);
    w.Put(size >> 8, 8);
    w.Put(~size & 0xFF, 8);
    w.Put((~size >> 8) & 0xFF, 8);
    for (unsigned i = 0; i < size; ++i) {
      auto byte = static_cast<unsigned char>(b * 7 + i);
      w.Put(byte, 8);
      output.push_back(byte);
    }
  }
  return Finish(w, output);
}

int Shapes(int argc, char** argv) {
  int runs = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 7;
  const char* only = argc > 3 ? argv[3] : nullptr;
  constexpr std::size_t kSize = 4 << 20;
  struct TShape {
    const char* name;
    std::function<TStream()> make;
  };
  const std::vector<TShape> shapes = {
      {"len3-dist9", [] { return Matches(3, 9, kSize); }},
      {"len3-dist12", [] { return Matches(3, 12, kSize); }},
      {"len5-dist15", [] { return Matches(5, 15, kSize); }},
      {"len12-dist12", [] { return Matches(12, 12, kSize); }},
      {"len3-dist20", [] { return Matches(3, 20, kSize); }},
      {"len3-dist16", [] { return Matches(3, 16, kSize); }},
      {"len3-dist64", [] { return Matches(3, 64, kSize); }},
      {"len258-dist7", [] { return Matches(258, 7, kSize); }},
      {"len40-dist7", [] { return Matches(40, 7, kSize); }},
      {"len9-dist3", [] { return Matches(9, 3, kSize); }},
      {"len20-dist2", [] { return Matches(20, 2, kSize); }},
      {"len258-dist1", [] { return Matches(258, 1, kSize); }},
      {"len3-dist5", [] { return Matches(3, 5, kSize); }},
      {"len258-dist9", [] { return Matches(258, 9, kSize); }},
      {"len64-dist30", [] { return Matches(64, 30, kSize); }},
      {"len3-dist1..100", [] { return Matches(3, -100, kSize); }},
      {"empty-dynamic*200000", [] { return SmallDynamicBlocks(200000, true); }},
      {"tiny-dynamic*100000", [] { return SmallDynamicBlocks(100000, false); }},
      {"stored-1B*1000000", [] { return StoredBlocks(1000000, 1); }},
  };
  TDecoders decoders;
  const std::size_t own = decoders.list.size() - 1;
  std::printf(
      "%d runs; median ms per stream, then the median within runs of the own decoder's "
      "time over zlib's%s\n",
      runs, own > 1 ? " and over libdeflate's" : "");
  for (const TShape& shape : shapes) {
    if (only != nullptr && std::strcmp(only, shape.name) != 0) continue;
    std::vector<TStream> streams = {shape.make()};
    if (!SameAsZlib(decoders.list, streams, streams[0].size)) return 1;
    auto seconds = TimeRuns(decoders.list, streams, streams[0].size, runs);
    std::printf("  %-22s %5.1f MB", shape.name, streams[0].size / 1e6);
    for (std::size_t d = 0; d < decoders.list.size(); ++d)
      std::printf("  %s %6.2f", decoders.list[d].name, Median(seconds[d]) * 1e3);
    std::printf("  own/zlib %.2f", MedianRatio(seconds[own], seconds[0]));
    if (own > 1) std::printf("  own/libdeflate %.2f", MedianRatio(seconds[own], seconds[1]));
    std::printf("\n");
  }
  return 0;
}

}  // namespace

// One thread against several on the same streams, the output and scratch memory obtained once
// (as a run obtains them before its workers start) and touched by the first decode.
int Split(int argc, char** argv) {
  std::vector<TStream> streams;
  std::uint64_t total = 0;
  std::uint32_t largest = 0;
  if (!ReadSet(argv[2], &streams, &total, &largest)) return std::fprintf(stderr, "no set\n"), 1;
  const auto threads = static_cast<unsigned>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8);
  const int runs = argc > 4 ? static_cast<int>(std::strtol(argv[4], nullptr, 10)) : 7;
  const auto chunks =
      static_cast<unsigned>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : threads);
  const auto wave = static_cast<unsigned>(argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 0);
  TUnresInflater one;
  TSplitInflater split(chunks);
  TBytes scratch(TSplitInflater::ScratchSize(largest, chunks, wave));
  TBytes reference(largest + 1);
  TBytes output(largest + 1);
  auto decodeSplit = [&](const TStream& s) {
    split.Begin(s.data.data(), s.data.size(), output.data(), s.size,
                (s.data.size() + chunks - 1) / chunks, scratch.data(), scratch.size(), wave);
    return split.Run(threads) == TInflateResult::kOk;
  };
  for (const TStream& s : streams) {
    if (!one.Inflate(s.data.data(), s.data.size(), reference.data(), s.size) || !decodeSplit(s) ||
        std::memcmp(output.data(), reference.data(), s.size) != 0)
      return std::fprintf(stderr, "the split decode differs\n"), 1;
  }
  std::vector<double> oneSeconds;
  std::vector<double> splitSeconds;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (const TStream& s : streams)
      one.Inflate(s.data.data(), s.data.size(), output.data(), s.size);
    auto middle = std::chrono::steady_clock::now();
    for (const TStream& s : streams) decodeSplit(s);
    auto end = std::chrono::steady_clock::now();
    oneSeconds.push_back(std::chrono::duration<double>(middle - start).count());
    splitSeconds.push_back(std::chrono::duration<double>(end - middle).count());
  }
  const TSplitInflater::TStats stats = split.Stats();
  std::printf(
      "%zu streams, %.1f MB, %d runs, %u threads: one thread %.4f s, split %.4f s (medians), "
      "%.2fx (median of the ratios within each run); last stream: %u chunks in waves of %u, "
      "%u taken, %u runs of one thread after a wave's first chunk making %zu bytes; scratch "
      "%.1f MB\n",
      streams.size(), static_cast<double>(total) / 1e6, runs, threads, Median(oneSeconds),
      Median(splitSeconds), MedianRatio(oneSeconds, splitSeconds), stats.chunks, stats.wave,
      stats.taken, stats.bridges, stats.bridged, static_cast<double>(scratch.size()) / 1e6);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "split") == 0) return Split(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "pack") == 0) return Pack(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return Run(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "shapes") == 0) return Shapes(argc, argv);
  std::fprintf(
      stderr,
      "usage: decode_bench pack <set.pack> <file or directory>... [--files N] [--min B] "
      "[--max B]\n       decode_bench run <set.pack> [runs]\n       decode_bench shapes [runs] "
      "[name]\n");
  return 2;
}
