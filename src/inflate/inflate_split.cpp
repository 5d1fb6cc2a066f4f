// The split decoder (see inflate_split.h). A chunk's speculative output is a run of 16-bit
// values, then a run of bytes:
//   - a value below 256 is a byte; a value v of 256 or more is the byte v - 255 positions before
//     the chunk's first byte (1 to 32768), in the window the chunk does not know;
//   - once the last 32 KiB of values hold no marker, they are copied out as bytes, and the one-
//     thread decoder goes on after them with those bytes as its window.
// The values are decoded here by a plain decoder that takes only what the one-thread decoder
// takes alike and stops before anything else (incomplete codes, input that runs out, reserved
// symbols): what it stops before is decided by the one-thread decoder once the chain gets there.
#include "inflate/inflate_split.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "inflate/adler32.h"
#include "inflate/cpu_features.h"

namespace unres::decoders {
namespace {

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kNoBit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kRegionAlign = 16;
constexpr unsigned kMaxPieces = 64;
// How far a trial looks for a block boundary (256 KiB): past the largest blocks a compressor
// writes.
constexpr std::size_t kSearchBits = std::size_t{2} << 20;
// The marker of the byte `distance` positions before the chunk (1 to kWindow).
constexpr unsigned kMarkerBase = 255;
static_assert(kMarkerBase + kWindow <= 0xFFFF);

constexpr unsigned kMaxBits = 15;
constexpr unsigned kLitRoot = 10;
constexpr unsigned kPreRoot = 7;

// What a symbol stands for, in the fields of a table entry: its value (a byte, a base, a
// code-length symbol) in bits 16-31, its extra bits in bits 10-13 and its kind in bits 8-9; the
// codeword's length goes in bits 0-3 of a root entry (0 for a codeword longer than the root), and
// bits 4-7 stay clear, so that the entry's low six bits are the shift that takes the codeword.
constexpr std::uint32_t kKindShift = 8;
enum : std::uint32_t { kByte = 0, kBase = 1, kEnd = 2, kStop = 3 };
constexpr std::uint32_t Info(unsigned value, unsigned extra, std::uint32_t kind) {
  return value << 16 | extra << 10 | kind << kKindShift;
}
constexpr std::uint32_t KindOf(std::uint32_t entry) { return (entry >> kKindShift) & 3; }
constexpr unsigned ExtraOf(std::uint32_t entry) { return (entry >> 10) & 15; }

// A canonical code: a root table for codewords of up to `rootBits` bits, and the counts and
// sorted symbols for the rest.
struct THuffman {
  unsigned rootBits;
  const std::uint32_t* info;  // per symbol
  std::uint32_t root[1U << kLitRoot];
  std::uint16_t count[kMaxBits + 1];
  std::uint16_t symbols[288];
};

// Complete codes only: the one-thread decoder also takes some incomplete ones, which are left to
// it.
bool BuildCode(THuffman& code, const std::uint8_t* lengths, unsigned n, unsigned rootBits,
               const std::uint32_t* info) {
  std::fill(std::begin(code.count), std::end(code.count), std::uint16_t{0});
  for (unsigned s = 0; s < n; ++s) ++code.count[lengths[s]];
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left = 2 * left - code.count[len];
    if (left < 0) return false;
  }
  if (left != 0) return false;
  std::uint16_t offsets[kMaxBits + 2] = {};
  for (unsigned len = 1; len <= kMaxBits; ++len)
    offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + code.count[len]);
  for (unsigned s = 0; s < n; ++s)
    if (lengths[s] != 0) code.symbols[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
  code.rootBits = rootBits;
  code.info = info;
  const unsigned rootSize = 1U << rootBits;
  std::fill(code.root, code.root + rootSize, std::uint32_t{0});
  unsigned next = 0;  // the next codeword, most significant bit first
  unsigned index = 0;
  for (unsigned len = 1; len <= rootBits; ++len, next <<= 1) {
    for (unsigned k = 0; k < code.count[len]; ++k, ++next, ++index) {
      unsigned reversed = 0;
      for (unsigned b = 0; b < len; ++b) reversed |= ((next >> b) & 1U) << (len - 1 - b);
      const std::uint32_t entry = info[code.symbols[index]] | len;
      for (unsigned at = reversed; at < rootSize; at += 1U << len) code.root[at] = entry;
    }
  }
  return true;
}

// Bits from a byte array, least significant first; reading past the end gives zeros and leaves
// `pos` past `total`, which every caller checks before it takes what it read.
struct TBitIn {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;

  std::size_t Total() const { return size * 8; }
  bool Over() const { return pos > Total(); }
  // At least 57 bits from `pos`.
  __attribute__((always_inline)) std::uint64_t Peek() const {
    const std::size_t byte = pos >> 3;
    std::uint64_t word = 0;
    if (byte + 8 <= size) {
      std::memcpy(&word, data + byte, 8);
    } else {
      for (std::size_t i = byte; i < size; ++i) word |= std::uint64_t{data[i]} << (8 * (i - byte));
    }
    return word >> (pos & 7);
  }
  unsigned Take(unsigned n) {
    const auto value = static_cast<unsigned>(Peek() & ((std::uint64_t{1} << n) - 1));
    pos += n;
    return value;
  }
};

// The fields of the symbol at the start of `bits`, and the length of its codeword in `used`
// (kStop past a complete code's codewords, which only bits read past the end can give).
__attribute__((always_inline)) inline std::uint32_t Lookup(const THuffman& code,
                                                           const std::uint64_t bits,
                                                           unsigned* used) {
  const std::uint32_t entry = code.root[bits & ((1U << code.rootBits) - 1)];
  if ((entry & 15) != 0) {
    *used = entry & 63;
    return entry;
  }
  int value = 0;
  int first = 0;
  int index = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    value |= static_cast<int>((bits >> (len - 1)) & 1U);
    const int count = code.count[len];
    if (value - count < first) {
      *used = len;
      return code.info[code.symbols[index + (value - first)]];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  *used = 0;
  return Info(0, 0, kStop);
}

std::uint32_t DecodeEntry(const THuffman& code, TBitIn& in) {
  unsigned used = 0;
  const std::uint32_t entry = Lookup(code, in.Peek(), &used);
  in.pos += used;
  return entry;
}

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct TSymbolInfo {
  std::uint32_t literal[288];
  std::uint32_t distance[32];
  std::uint32_t codeLength[19];
};

constexpr TSymbolInfo MakeSymbolInfo() {
  TSymbolInfo info{};
  for (unsigned s = 0; s < 256; ++s) info.literal[s] = Info(s, 0, kByte);
  info.literal[256] = Info(0, 0, kEnd);
  for (unsigned s = 0; s < 29; ++s)
    info.literal[257 + s] = Info(kLengthBase[s], kLengthExtra[s], kBase);
  info.literal[286] = info.literal[287] = Info(0, 0, kStop);
  for (unsigned s = 0; s < 30; ++s) info.distance[s] = Info(kDistBase[s], kDistExtra[s], kBase);
  info.distance[30] = info.distance[31] = Info(0, 0, kStop);
  for (unsigned s = 0; s < 19; ++s) info.codeLength[s] = Info(s, 0, kByte);
  return info;
}

constexpr TSymbolInfo kInfo = MakeSymbolInfo();

struct TCodes {
  THuffman pre;
  THuffman literal;
  THuffman distance;
  const THuffman* fixedLiteral;
  const THuffman* fixedDistance;
};

struct TFixedCodes {
  THuffman literal;
  THuffman distance;
  TFixedCodes() {
    std::uint8_t lengths[288];
    std::fill(lengths, lengths + 144, std::uint8_t{8});
    std::fill(lengths + 144, lengths + 256, std::uint8_t{9});
    std::fill(lengths + 256, lengths + 280, std::uint8_t{7});
    std::fill(lengths + 280, lengths + 288, std::uint8_t{8});
    BuildCode(literal, lengths, 288, kLitRoot, kInfo.literal);
    std::fill(lengths, lengths + 30, std::uint8_t{5});
    // Symbols 30 and 31 complete the code; decoding either stops the chunk.
    std::fill(lengths + 30, lengths + 32, std::uint8_t{5});
    BuildCode(distance, lengths, 32, kLitRoot, kInfo.distance);
  }
};

// A block's header: its type and, for codes, the tables. False where the one-thread decoder
// would refuse the header, or might take it by a rule left to it.
struct THeader {
  bool final;
  unsigned type;
  const THuffman* literal;
  const THuffman* distance;
};

bool ReadHeader(TBitIn& in, TCodes& codes, THeader* header) {
  header->final = in.Take(1) != 0;
  header->type = in.Take(2);
  if (header->type == 3 || in.Over()) return false;
  if (header->type == 0) return true;
  if (header->type == 1) {
    header->literal = codes.fixedLiteral;
    header->distance = codes.fixedDistance;
    return true;
  }
  const unsigned nlen = in.Take(5) + 257;
  const unsigned ndist = in.Take(5) + 1;
  const unsigned ncode = in.Take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t pre[19] = {};
  for (unsigned i = 0; i < ncode; ++i) pre[kOrder[i]] = static_cast<std::uint8_t>(in.Take(3));
  if (in.Over() || !BuildCode(codes.pre, pre, 19, kPreRoot, kInfo.codeLength)) return false;
  std::uint8_t lengths[286 + 30];
  const unsigned total = nlen + ndist;
  unsigned have = 0;
  while (have < total) {
    const std::uint32_t entry = DecodeEntry(codes.pre, in);
    const unsigned symbol = entry >> 16;
    if (KindOf(entry) != kByte || in.Over()) return false;
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat = 0;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (have == 0) return false;
      value = lengths[have - 1];
      repeat = 3 + in.Take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.Take(3);
    } else {
      repeat = 11 + in.Take(7);
    }
    if (have + repeat > total) return false;
    std::fill(lengths + have, lengths + have + repeat, value);
    have += repeat;
  }
  if (in.Over() || lengths[256] == 0) return false;
  if (!BuildCode(codes.literal, lengths, nlen, kLitRoot, kInfo.literal) ||
      !BuildCode(codes.distance, lengths + nlen, ndist, kLitRoot, kInfo.distance))
    return false;
  header->literal = &codes.literal;
  header->distance = &codes.distance;
  return true;
}

// A chunk's values while they are decoded.
struct TValues {
  std::uint16_t* v;
  std::size_t n;
  std::size_t cap;
  std::size_t reach;  // the farthest distance into the window a marker names
  bool full;          // the last block stopped at `cap`
};

constexpr std::size_t kCopyStep = 4;

// `length` values from `from`, `step` values a step, to `to`, at least `step` values after it: a
// step never reads what it writes, and up to `step` - 1 values past the match are written.
template <std::size_t step>
__attribute__((always_inline)) inline void CopyInSteps(std::uint16_t* to, const std::uint16_t* from,
                                                       std::size_t length) {
  for (std::size_t i = 0; i < length; i += step) {
    std::uint16_t values[step];
    std::memcpy(values, from + i, sizeof(values));
    std::memcpy(to + i, values, sizeof(values));
  }
}

// One whole block at `in` into `values`; false where it stops short of the block's end.
bool DecodeValueBlock(TBitIn& in, TCodes& codes, TValues& out, bool* final) {
  THeader header{};
  if (!ReadHeader(in, codes, &header)) return false;
  *final = header.final;
  if (header.type == 0) {
    in.pos = (in.pos + 7) & ~std::size_t{7};
    std::size_t byte = in.pos / 8;
    if (in.Over() || in.size - byte < 4) return false;
    const unsigned len = in.data[byte] | in.data[byte + 1] << 8;
    const unsigned nlen = in.data[byte + 2] | in.data[byte + 3] << 8;
    byte += 4;
    if (len != (~nlen & 0xFFFFU) || in.size - byte < len) return false;
    if (out.cap - out.n < len) {
      out.full = true;
      return false;
    }
    for (unsigned i = 0; i < len; ++i) out.v[out.n++] = in.data[byte + i];
    in.pos = (byte + len) * 8;
    return true;
  }
  const THuffman& literals = *header.literal;
  const THuffman& distances = *header.distance;
  std::uint16_t* const v = out.v;
  std::size_t n = out.n;
  const std::size_t cap = out.cap;
  // The bit buffer in locals: `bits` holds `count` bits, the input's from bit `next` * 8 - count;
  // bytes past the end enter as zeros.
  const std::uint8_t* const data = in.data;
  const std::size_t size = in.size;
  std::uint64_t bits = 0;
  unsigned count = 0;
  std::size_t next = in.pos / 8;
  {
    const unsigned skip = in.pos % 8;
    bits = next < size ? data[next] >> skip : 0;
    count = 8 - skip;
    ++next;
  }
  auto position = [&]() { return next * 8 - count; };
  for (;;) {
    // At least 56 bits: a match's length and distance with their extra bits. Where eight whole
    // bytes are left to read, the bits read so far lie within the input.
    if (next + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + next, sizeof(word));
      bits |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
    } else {
      if (position() > in.Total()) return false;
      for (; count <= 56; ++next, count += 8)
        bits |= std::uint64_t{next < size ? data[next] : 0U} << count;
    }
    unsigned used = 0;
    std::uint32_t entry = Lookup(literals, bits, &used);
    bits >>= used;
    count -= used;
    if (KindOf(entry) == kByte) {
      if (n == cap) {
        out.full = true;
        return false;
      }
      v[n++] = static_cast<std::uint16_t>(entry >> 16);
      // A second literal from the same bits (at least 41 are left); anything else is decoded
      // again after the next refill.
      entry = Lookup(literals, bits, &used);
      if (KindOf(entry) != kByte || n == cap) continue;
      bits >>= used;
      count -= used;
      v[n++] = static_cast<std::uint16_t>(entry >> 16);
      continue;
    }
    if (KindOf(entry) != kBase) {
      in.pos = position();
      out.n = n;
      return KindOf(entry) == kEnd && !in.Over();
    }
    const unsigned lengthExtra = ExtraOf(entry);
    const std::size_t length = (entry >> 16) + (bits & ((1U << lengthExtra) - 1));
    bits >>= lengthExtra;
    count -= lengthExtra;
    entry = Lookup(distances, bits, &used);
    bits >>= used;
    count -= used;
    if (KindOf(entry) != kBase) return false;
    const unsigned distanceExtra = ExtraOf(entry);
    const std::size_t distance = (entry >> 16) + (bits & ((1U << distanceExtra) - 1));
    bits >>= distanceExtra;
    count -= distanceExtra;
    if (cap - n < length) {
      out.full = true;
      return false;
    }
    std::uint16_t* to = v + n;
    if (distance <= n) {
      const std::uint16_t* from = to - distance;
      // The widest step the distance and the room allow.
      if (distance >= 4 * kCopyStep && cap - n >= length + 4 * kCopyStep) {
        CopyInSteps<4 * kCopyStep>(to, from, length);
      } else if (distance >= 2 * kCopyStep && cap - n >= length + 2 * kCopyStep) {
        CopyInSteps<2 * kCopyStep>(to, from, length);
      } else if (distance >= kCopyStep && cap - n >= length + kCopyStep) {
        CopyInSteps<kCopyStep>(to, from, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
      }
    } else {
      // Into the window before the chunk: markers of its bytes, then what follows them.
      std::size_t at = n;
      const std::size_t end = n + length;
      for (; at < end && distance > at; ++at) {
        v[at] = static_cast<std::uint16_t>(kMarkerBase + (distance - at));
        out.reach = std::max(out.reach, distance - at);
      }
      for (; at < end; ++at) v[at] = v[at - distance];
    }
    n += length;
  }
}

// Whether the last window of values holds bytes alone.
bool WindowOfBytes(const std::uint16_t* values, std::size_t n) {
  if (n < kWindow) return false;
  unsigned high = 0;
  for (std::size_t i = n - kWindow; i < n; ++i) high |= values[i];
  return high < 256;
}

// The window is looked up for every value, at an index that stays within it, so that the choice
// needs no branch.
std::uint8_t Resolved(std::uint16_t value, const std::uint8_t* window) {
  static_assert((kWindow & (kWindow - 1)) == 0);
  const std::uint8_t before = window[(kWindow + kMarkerBase - value) & (kWindow - 1)];
  return value < 256 ? static_cast<std::uint8_t>(value) : before;
}

// `count` values as bytes into `out`: eight at a time where none of them is a marker.
void PlaceValues(std::uint8_t* out, const std::uint16_t* values, std::size_t count,
                 const std::uint8_t* window) {
  static_assert(std::endian::native == std::endian::little);
  // Four values of a word (the first in its low bits) into the word's low four bytes.
  const auto pack = [](std::uint64_t word) {
    word = (word | word >> 8) & 0x0000FFFF0000FFFFU;
    return (word | word >> 16) & 0xFFFFFFFFU;
  };
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, values + k, sizeof(low));
    std::memcpy(&high, values + k + 4, sizeof(high));
    if (((low | high) & 0xFF00FF00FF00FF00U) != 0) {
      for (std::size_t i = k; i < k + 8; ++i) out[i] = Resolved(values[i], window);
      continue;
    }
    const std::uint64_t bytes = pack(low) | pack(high) << 32;
    std::memcpy(out + k, &bytes, sizeof(bytes));
  }
  for (; k < count; ++k) out[k] = Resolved(values[k], window);
}

}  // namespace

std::uint32_t CombineAdler32(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
  const std::uint64_t n = secondSize % kAdlerBase;
  const std::uint64_t a1 = first & 0xFFFFU;
  const std::uint64_t b1 = first >> 16;
  const std::uint64_t a2 = second & 0xFFFFU;
  const std::uint64_t b2 = second >> 16;
  const std::uint64_t a = (a1 + a2 + kAdlerBase - 1) % kAdlerBase;
  const std::uint64_t b = (b1 + b2 + n * ((a1 + kAdlerBase - 1) % kAdlerBase)) % kAdlerBase;
  return static_cast<std::uint32_t>(b << 16 | a);
}

struct TSplitInflater::TState {
  // One chunk. Speculate fills the speculation, Resolve the rest; Place reads both.
  struct TChunk {
    std::size_t searchBit;  // the trial starts here
    std::size_t limitBit;   // it stops at the first block boundary at or past this
    // [0, kWindow): the window, filled by Resolve; then the values, then the first piece of
    // bytes.
    std::uint8_t* region;
    std::size_t regionSize;

    bool found;
    std::size_t startBit;
    std::size_t endBit;  // after its last block; after a final block, the next whole byte
    bool final;
    std::size_t markers;  // values
    std::size_t bytes;    // bytes after them, in the pieces
    // Runs of values, then of bytes: the first in the region, the others from the pool. Before
    // each but the first run of values are the output's last kWindow values or bytes before it.
    struct TPiece {
      std::uint8_t* start;
      std::size_t count;
      bool values;
      const std::uint16_t* Values() const {
        return reinterpret_cast<const std::uint16_t*>(start);  // NOLINT: scratch bytes
      }
    };
    TPiece pieces[kMaxPieces];
    unsigned pieceCount;
    std::size_t reach;

    bool pending;  // taken by Resolve, to be placed at `offset`
    std::size_t offset;
    std::size_t segment;  // its place in `segments`

    std::uint16_t* Values() const {
      return reinterpret_cast<std::uint16_t*>(region + kWindow);  // NOLINT: scratch bytes
    }
    std::size_t Length() const { return markers + bytes; }
  };
  // A part of the output in the chain's order: a chunk's (`chunk` >= 0) or the one-thread
  // decoder's.
  struct TSegment {
    int chunk;
    std::size_t size;
    std::uint32_t adler;
  };

  std::vector<TChunk> chunks;
  std::vector<TSegment> segments;
  std::vector<std::unique_ptr<TUnresInflater>> inflaters;
  TFixedCodes fixed;
  TAdler32 adler32 = Adler32For(UsedCpuFeatures());

  // Pieces for the chunks whose bytes outgrow their regions.
  std::uint8_t* pool = nullptr;
  std::size_t poolSize = 0;
  std::size_t pieceSize = 0;
  std::atomic<std::size_t> poolUsed{0};

  const std::uint8_t* input = nullptr;
  std::size_t inputSize = 0;
  std::uint8_t* output = nullptr;
  std::size_t outputSize = 0;
  unsigned count = 0;
  unsigned wave = 0;    // chunks in a wave
  bool direct = false;  // the one-thread decoder alone, on the whole stream
  // Where the chain stands after the waves resolved so far, and whether it reached the final
  // block.
  std::size_t chainBit = 0;
  bool done = false;
  unsigned resolvedTo = 0;  // the first chunk of the next wave
  TInflateResult firstResult = TInflateResult::kOk;
  TUnresInflater::TBlockRunEnd firstEnd{};
  std::size_t segmentCount = 0;
  std::size_t trailerByte = 0;
  std::size_t produced = 0;
  TStats stats{};

  void SpeculateChunk(TChunk& chunk, TUnresInflater& inflater);
  void DecodeBytes(TChunk& chunk, std::uint8_t* start, const std::uint8_t* end,
                   TUnresInflater& inflater);
  std::uint8_t* TakePiece();
  void Tail(std::uint8_t* to, std::size_t count) const;
  void PlaceChunk(TChunk& chunk);
};

TSplitInflater::TSplitInflater(unsigned maxChunks) : state_(new TState) {
  maxChunks = std::max(maxChunks, 1U);
  state_->chunks.resize(maxChunks);
  state_->segments.resize(2 * std::size_t{maxChunks} + 1);
  for (unsigned i = 0; i < maxChunks; ++i)
    state_->inflaters.push_back(std::make_unique<TUnresInflater>());
}

TSplitInflater::~TSplitInflater() = default;

std::size_t TSplitInflater::ScratchSize(std::size_t outputSize, unsigned chunks, unsigned wave) {
  if (wave == 0 || wave > chunks) wave = chunks;
  if (wave <= 1) return 0;
  // Two bytes for each byte of a wave's speculating chunks' share of the output: room for
  // chunks that keep values to their end (each value two bytes), or for bytes where the output of
  // one chunk is twice another's.
  return outputSize / chunks * 2 * (wave - 1) + wave * (8 * kWindow + 2 * kRegionAlign);
}

unsigned TSplitInflater::Begin(const unsigned char* input, std::size_t inputSize,
                               unsigned char* output, std::size_t outputSize,
                               std::size_t chunkInput, unsigned char* scratch,
                               std::size_t scratchSize, unsigned wave) {
  TState& s = *state_;
  s.input = input;
  s.inputSize = inputSize;
  s.output = output;
  s.outputSize = outputSize;
  s.stats = TStats{};
  s.segmentCount = 0;
  s.produced = 0;
  s.chainBit = 16;
  s.done = false;
  s.resolvedTo = 0;
  // What the header or the sizes decide, the one-thread decoder decides on the whole stream; so
  // too where a position in bits would not fit a size_t (a 32-bit build).
  s.direct = inputSize < 3 || inputSize > std::numeric_limits<std::uint32_t>::max() ||
             inputSize > kNoBit / 16 || outputSize > std::numeric_limits<std::uint32_t>::max() ||
             (input[0] * 256U + input[1]) % 31 != 0 || (input[0] & 15) != 8 ||
             (input[0] >> 4) > 7 || (input[1] & 0x20) != 0;
  chunkInput = std::max<std::size_t>(chunkInput, 1);
  unsigned n = 1;
  if (!s.direct) {
    const std::size_t wanted = (inputSize - 2 + chunkInput - 1) / chunkInput;
    n = static_cast<unsigned>(std::min<std::size_t>(wanted, s.chunks.size()));
  }
  if (wave == 0 || wave > n) wave = n;
  // Each speculating chunk of a wave needs room for its window, the values of one window and
  // the bytes that window becomes, and more.
  const std::size_t misalign =
      (kRegionAlign - reinterpret_cast<std::uintptr_t>(scratch) % kRegionAlign) % kRegionAlign;
  const std::size_t usable = scratchSize > misalign ? scratchSize - misalign : 0;
  // Half goes to the pool, the rest to the chunks' regions.
  const std::size_t poolSize = usable / 2 / kRegionAlign * kRegionAlign;
  std::size_t regionSize = 0;
  for (; wave > 1; --wave) {
    regionSize = (usable - poolSize) / (wave - 1) / kRegionAlign * kRegionAlign;
    if (regionSize >= 4 * kWindow + kRegionAlign) break;
  }
  // Without a chunk that speculates, one.
  if (wave <= 1) n = wave = 1;
  s.count = n;
  s.wave = wave;
  s.pool = n > 1 ? scratch + misalign + (wave - 1) * regionSize : nullptr;
  s.poolSize = n > 1 ? poolSize : 0;
  s.pieceSize =
      std::max(poolSize / (std::size_t{4} * wave) / kRegionAlign * kRegionAlign, 4 * kWindow);
  s.poolUsed = 0;
  for (unsigned k = 0; k < n; ++k) {
    TState::TChunk& chunk = s.chunks[k];
    chunk = TState::TChunk{};
    chunk.searchBit = (2 + k * chunkInput) * 8;
    chunk.limitBit = k + 1 < n ? (2 + (k + 1) * chunkInput) * 8 : kNoBit;
    if (k % wave != 0) {
      chunk.region = scratch + misalign + (k % wave - 1) * regionSize;
      chunk.regionSize = regionSize;
    }
  }
  s.stats.chunks = n;
  s.stats.wave = wave;
  return n;
}

unsigned TSplitInflater::Wave() const { return state_->wave; }

void TSplitInflater::TState::SpeculateChunk(TChunk& chunk, TUnresInflater& inflater) {
  TCodes codes{};
  codes.fixedLiteral = &fixed.literal;
  codes.fixedDistance = &fixed.distance;
  // Values, with room left for the bytes of their last window.
  TValues values{chunk.Values(), 0, (chunk.regionSize - 2 * kWindow) / 2, 0, false};
  TBitIn in{input, inputSize, 0};
  const std::size_t limit = std::min({chunk.limitBit, in.Total(), chunk.searchBit + kSearchBits});
  bool final = false;
  // The trial: a dynamic block header, or the block after what reads as a stored block's
  // lengths (whose header and padding before them are not known), where the block decodes to its
  // end and another header follows.
  for (std::size_t at = chunk.searchBit; at < limit; ++at) {
    std::size_t start = at;
    const std::size_t byte = at / 8;
    const auto le16 = [this](std::size_t at) -> std::size_t {
      return input[at] | static_cast<unsigned>(input[at + 1]) << 8;
    };
    if (at % 8 == 0 && inputSize - byte >= 4 && le16(byte) == (~le16(byte + 2) & 0xFFFF) &&
        inputSize - byte - 4 >= le16(byte)) {
      start = (byte + 4 + le16(byte)) * 8;
      if (start >= chunk.limitBit) continue;
    } else {
      in.pos = at;
      const std::uint64_t peek = in.Peek();
      if (((peek >> 1) & 3) != 2 || ((peek >> 3) & 31) > 29 || ((peek >> 8) & 31) > 29) continue;
    }
    in.pos = start;
    values.n = values.reach = 0;
    if (!DecodeValueBlock(in, codes, values, &final)) continue;
    if (!final) {
      TBitIn probe = in;
      THeader header{};
      if (!ReadHeader(probe, codes, &header)) continue;
    }
    chunk.found = true;
    chunk.startBit = start;
    break;
  }
  if (!chunk.found) return;
  // Whole blocks as values; after each, the chunk as it stands is its speculation. A block that
  // does not fit goes on in a piece from the pool, after a copy of the last window of values.
  TChunk::TPiece* piece = &chunk.pieces[chunk.pieceCount++];
  *piece = {chunk.region + kWindow, 0, true};
  std::size_t history = 0;  // values before the piece's own
  std::uint8_t* pieceEnd = chunk.region + chunk.regionSize;
  for (;;) {
    chunk.endBit = in.pos;
    chunk.markers += values.n - history - piece->count;
    piece->count = values.n - history;
    chunk.reach = values.reach;
    if (final) {
      chunk.final = true;
      chunk.endBit = (in.pos + 7) & ~std::size_t{7};
      return;
    }
    if (in.pos >= chunk.limitBit) return;
    if (WindowOfBytes(values.v, values.n)) break;
    values.full = false;
    if (DecodeValueBlock(in, codes, values, &final)) continue;
    // A block too large for a piece of its own is left to the one-thread decoder.
    std::uint8_t* fresh = nullptr;
    if (!values.full || values.n < kWindow || (history != 0 && piece->count == 0) ||
        chunk.pieceCount == kMaxPieces || (fresh = TakePiece()) == nullptr)
      return;
    auto* v = reinterpret_cast<std::uint16_t*>(fresh);  // NOLINT: scratch bytes
    std::memcpy(v, values.v + values.n - kWindow, kWindow * sizeof(*v));
    values.v = v;
    values.n = history = kWindow;
    values.cap = (pieceSize - kWindow) / sizeof(*v);
    pieceEnd = fresh + pieceSize;
    piece = &chunk.pieces[chunk.pieceCount++];
    *piece = {reinterpret_cast<std::uint8_t*>(v + kWindow), 0, true};  // NOLINT
    in.pos = chunk.endBit;
    final = false;
  }
  // The last window holds bytes alone: from here the one-thread decoder goes on after them, in
  // the piece after the values where it has room, else in one from the pool.
  auto* bytes = reinterpret_cast<std::uint8_t*>(values.v + values.n);  // NOLINT
  if (pieceEnd - bytes < static_cast<std::ptrdiff_t>(2 * kWindow)) {
    if (chunk.pieceCount == kMaxPieces || (bytes = TakePiece()) == nullptr) return;
    pieceEnd = bytes + pieceSize;
  }
  for (std::size_t i = 0; i < kWindow; ++i)
    bytes[i] = static_cast<std::uint8_t>(values.v[values.n - kWindow + i]);
  DecodeBytes(chunk, bytes + kWindow, pieceEnd, inflater);
}

std::uint8_t* TSplitInflater::TState::TakePiece() {
  const std::size_t at = poolUsed.fetch_add(pieceSize);
  return at + pieceSize <= poolSize ? pool + at : nullptr;
}

// Whole blocks with the one-thread decoder into pieces, the first [start, end) (its window
// before it), the others from the pool while a block does not fit what is left of one.
void TSplitInflater::TState::DecodeBytes(TChunk& chunk, std::uint8_t* start,
                                         const std::uint8_t* end, TUnresInflater& inflater) {
  while (chunk.pieceCount < kMaxPieces) {
    TChunk::TPiece& piece = chunk.pieces[chunk.pieceCount++];
    piece = {start, 0, false};
    const TUnresInflater::TBlockRun run{input,
                                        inputSize,
                                        chunk.endBit,
                                        chunk.limitBit,
                                        start - kWindow,
                                        start,
                                        static_cast<std::size_t>(end - start),
                                        1,
                                        false};
    TUnresInflater::TBlockRunEnd stop{};
    const TInflateResult result = inflater.DecodeBlocksAt(run, &stop);
    if (result == TInflateResult::kOk) {
      piece.count = stop.produced;
      chunk.bytes += stop.produced;
      chunk.endBit = stop.bit;
      chunk.final = stop.final;
      return;
    }
    // The blocks before the one that failed are kept; one that did not fit goes on in a piece
    // of its own.
    piece.count = stop.boundaryProduced;
    chunk.bytes += stop.boundaryProduced;
    chunk.endBit = stop.boundaryBit;
    if (result != TInflateResult::kOutputFull ||
        (piece.count == 0 && !chunk.pieces[chunk.pieceCount - 2].values))
      return;
    std::uint8_t* fresh = TakePiece();
    if (fresh == nullptr) return;
    std::memcpy(fresh, start + piece.count - kWindow, kWindow);
    start = fresh + kWindow;
    end = fresh + pieceSize;
  }
}

void TSplitInflater::Speculate(unsigned chunk) {
  TState& s = *state_;
  if (chunk >= s.count || s.done) return;
  TUnresInflater& inflater = *s.inflaters[chunk];
  if (chunk % s.wave != 0) {
    s.SpeculateChunk(s.chunks[chunk], inflater);
    return;
  }
  if (s.direct) {
    s.firstResult = inflater.Decode(s.input, s.inputSize, s.output, s.outputSize);
    return;
  }
  // A wave's first chunk goes on from where the chain stands, with the true window.
  const TUnresInflater::TBlockRun run{s.input,
                                      s.inputSize,
                                      s.chainBit,
                                      s.chunks[chunk].limitBit,
                                      s.output,
                                      s.output + s.produced,
                                      s.outputSize - s.produced,
                                      1};
  s.firstResult = inflater.DecodeBlocksAt(run, &s.firstEnd);
}

// The last `count` bytes (at most kWindow) of the output up to the end of the last segment, into
// `to`: from the output itself where the last segment is there already (and so the window
// before it, see Resolve), else from the chunk and its own window.
void TSplitInflater::TState::Tail(std::uint8_t* to, std::size_t count) const {
  const TSegment& last = segments[segmentCount - 1];
  const std::size_t end = produced;
  if (count == 0) return;
  if (last.chunk < 0 || !chunks[last.chunk].pending) {
    std::memmove(to, output + end - count, count);
    return;
  }
  const TChunk& chunk = chunks[last.chunk];
  const TChunk::TPiece& piece = chunk.pieces[chunk.pieceCount - 1];
  if (!piece.values) {
    std::memcpy(to, piece.start + piece.count - count, count);
    return;
  }
  // The last values; before the chunk's first, its window.
  std::size_t fill = count;
  const std::size_t markers = chunk.pieceCount > 1 ? fill : std::min(piece.count, fill);
  const std::uint16_t* values = piece.Values() + piece.count - markers;
  for (std::size_t i = 0; i < markers; ++i)
    to[fill - markers + i] = Resolved(values[i], chunk.region);
  fill -= markers;
  std::memcpy(to, chunk.region + kWindow - fill, fill);
}

void TSplitInflater::TState::PlaceChunk(TChunk& chunk) {
  if (!chunk.pending) return;
  std::uint8_t* out = output + chunk.offset;
  std::uint32_t adler = 1;
  // In steps that stay in the cache from their placing to their checksum.
  constexpr std::size_t kStep = std::size_t{64} << 10;
  for (unsigned i = 0; i < chunk.pieceCount; ++i) {
    const TChunk::TPiece& piece = chunk.pieces[i];
    for (std::size_t at = 0; at < piece.count; at += kStep) {
      const std::size_t step = std::min(kStep, piece.count - at);
      if (piece.values)
        PlaceValues(out, piece.Values() + at, step, chunk.region);
      else
        std::memcpy(out, piece.start + at, step);
      adler = adler32(adler, out, step);
      out += step;
    }
  }
  segments[chunk.segment].adler = adler;
  chunk.pending = false;
}

TInflateResult TSplitInflater::Resolve() {
  TState& s = *state_;
  if (s.direct || s.firstResult != TInflateResult::kOk) return s.firstResult;
  if (s.done) return TInflateResult::kOk;
  s.segments[s.segmentCount++] = {-1, s.firstEnd.produced, s.firstEnd.adler};
  std::size_t pos = s.firstEnd.bit;
  std::size_t& out = s.produced;
  out += s.firstEnd.produced;
  bool final = s.firstEnd.final;
  // The wave of the first chunk not yet resolved, and where the chain is to stand after it.
  const unsigned first = s.resolvedTo;
  const unsigned end = std::min(first + s.wave, s.count);
  const std::size_t waveLimit = s.chunks[end - 1].limitBit;
  unsigned next = first + 1;
  while (!final && pos < waveLimit) {
    while (next < end && (!s.chunks[next].found || s.chunks[next].startBit < pos)) ++next;
    if (next < end) {
      TState::TChunk& chunk = s.chunks[next];
      if (chunk.startBit == pos && chunk.reach <= out && chunk.Length() <= s.outputSize - out) {
        const std::size_t have = std::min(out, kWindow);
        std::memset(chunk.region, 0, kWindow - have);
        s.Tail(chunk.region + kWindow - have, have);
        chunk.pending = true;
        chunk.offset = out;
        chunk.segment = s.segmentCount;
        s.segments[s.segmentCount++] = {static_cast<int>(next), chunk.Length(), 0};
        out += chunk.Length();
        pos = chunk.endBit;
        final = chunk.final;
        ++next;
        ++s.stats.taken;
        s.stats.values += chunk.markers;
        continue;
      }
    }
    // The one-thread decoder from where the chain stands, with the true window, up to the next
    // chunk's start. The window is written into the output ahead of Place, which writes the same
    // bytes there again.
    const std::size_t have = std::min(out, kWindow);
    s.Tail(s.output + out - have, have);
    std::size_t stop = waveLimit;
    for (unsigned k = next; k < end; ++k) {
      if (s.chunks[k].found && s.chunks[k].startBit > pos) {
        stop = s.chunks[k].startBit;
        break;
      }
    }
    const TUnresInflater::TBlockRun run{s.input,        s.inputSize,        pos, stop, s.output,
                                        s.output + out, s.outputSize - out, 1};
    TUnresInflater::TBlockRunEnd end{};
    if (TInflateResult result = s.inflaters[0]->DecodeBlocksAt(run, &end);
        result != TInflateResult::kOk)
      return result;
    s.segments[s.segmentCount++] = {-1, end.produced, end.adler};
    out += end.produced;
    pos = end.bit;
    final = end.final;
    ++s.stats.bridges;
    s.stats.bridged += end.produced;
  }
  // The wave's pieces stay as they are until its chunks are placed; the next wave takes them
  // afresh.
  s.stats.pieces += std::min(s.poolUsed.load(), s.poolSize) / s.pieceSize;
  s.poolUsed = 0;
  s.resolvedTo = end;
  s.chainBit = pos;
  s.done = final;
  s.trailerByte = pos / 8;
  return TInflateResult::kOk;
}

void TSplitInflater::Place(unsigned chunk) {
  TState& s = *state_;
  if (chunk % s.wave != 0 && chunk < s.count) s.PlaceChunk(s.chunks[chunk]);
}

TInflateResult TSplitInflater::Finish() {
  TState& s = *state_;
  if (s.direct) return s.firstResult;
  // Every wave must have been resolved: the chain reached the final block.
  if (!s.done) return TInflateResult::kInputEnds;
  std::uint32_t adler = 1;
  for (std::size_t i = 0; i < s.segmentCount; ++i)
    adler = CombineAdler32(adler, s.segments[i].adler, s.segments[i].size);
  if (s.inputSize - s.trailerByte < 4) return TInflateResult::kInputEnds;
  const std::uint8_t* t = s.input + s.trailerByte;
  const std::uint32_t stored =
      std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 | std::uint32_t{t[2]} << 8 | t[3];
  if (stored != adler) return TInflateResult::kDataCheck;
  if (s.produced != s.outputSize) return TInflateResult::kOutputShort;
  return TInflateResult::kOk;
}

TInflateResult TSplitInflater::Run(unsigned threads) {
  const unsigned count = state_->count;
  const unsigned wave = state_->wave;
  const unsigned workers = std::max(std::min(threads, wave), 1U);
  // The threads last the whole stream and meet after each step; the last to arrive resolves a
  // wave after its speculation, and moves on to the next wave after its placing.
  unsigned first = 0;
  bool placing = false;
  TInflateResult result = TInflateResult::kOk;
  std::atomic<unsigned> next{0};
  std::mutex mutex;
  std::condition_variable stepEnds;
  unsigned arrived = 0;
  unsigned step = 0;
  const auto meet = [&]() {
    std::unique_lock<std::mutex> lock(mutex);
    if (++arrived < workers) {
      const unsigned mine = step;
      stepEnds.wait(lock, [&] { return step != mine; });
      return;
    }
    arrived = 0;
    next = 0;
    if (placing) {
      placing = false;
      first += wave;
    } else {
      result = Resolve();
      placing = result == TInflateResult::kOk;
      if (!placing) first = count;
    }
    ++step;
    stepEnds.notify_all();
  };
  auto work = [&]() {
    for (;;) {
      unsigned from = 0;
      bool place = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (first >= count) return;
        from = first;
        place = placing;
      }
      const unsigned n = std::min(wave, count - from);
      for (unsigned k = 0; (k = next.fetch_add(1)) < n;) {
        if (place)
          Place(from + k);
        else
          Speculate(from + k);
      }
      meet();
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  return result == TInflateResult::kOk ? Finish() : result;
}

TSplitInflater::TStats TSplitInflater::Stats() const { return state_->stats; }

}  // namespace unres::decoders
