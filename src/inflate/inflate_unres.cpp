// The project's own inflate (RFC 1950 around RFC 1951). It accepts exactly the streams that zlib's
// inflateInit and one inflate(Z_FINISH) into the whole output end with Z_STREAM_END, and refuses
// the others at the same rules:
//
//   rule (zlib's message or status)                  where it is decided here
//   ------------------------------------------------ -----------------------------------------
//   input ends before the stream does (Z_BUF_ERROR)  kInputEnds: any bit or byte read past the end
//   (CMF * 256 + FLG) % 31 != 0 "incorrect header check"            kHeaderCheck
//   CM != 8 "unknown compression method"                            kMethod
//   CINFO > 7 "invalid window size"                                 kWindowSize
//   FDICT set (Z_NEED_DICT)                                         kDictionary
//   BTYPE 3 "invalid block type"                                    kBlockType
//   stored LEN != ~NLEN "invalid stored block lengths"              kStoredLengths
//   HLIT + 257 > 286 or HDIST + 1 > 30
//     "too many length or distance symbols"                         kTooManyCodes
//   code-length code over-subscribed or incomplete
//     "invalid code lengths set" (an all-zero one reads every
//     length as 0 from one bit, and fails below)                    kCodeLengthsSet
//   repeat of the previous length with none
//     "invalid bit length repeat"                                   kRepeatFirst
//   repeat past HLIT + HDIST lengths "invalid bit length repeat"    kRepeatPastEnd
//   end-of-block code of length 0
//     "invalid code -- missing end-of-block"                        kMissingEndOfBlock
//   literal/length code over-subscribed, or incomplete other than
//     one code of length 1 "invalid literal/lengths set"            kLiteralLengthsSet
//   distance code over-subscribed, or incomplete other than one
//     code of length 1 (no codes at all is allowed)
//     "invalid distances set"                                       kDistancesSet
//   length symbols 286/287 (fixed blocks), the unused codeword of
//     a one-code literal/length code "invalid literal/length code"  kLiteralLengthCode
//   distance symbols 30/31 (fixed blocks), the unused codeword of
//     a one-code distance code, any distance while the distance
//     code is empty "invalid distance code"                         kDistanceCode
//   distance past the start of the output
//     "invalid distance too far back"                               kDistanceTooFar
//   Adler-32 of the output != trailer "incorrect data check"        kDataCheck
//   a literal or match past the output's end (Z_BUF_ERROR)          kOutputFull
//   the stream ends short of the output's end                       kOutputShort
//
// Everything else is accepted: any padding bits, a window size below the distances used (zlib
// checks distances against the output only), bytes after the trailer, empty blocks of any type
// after the output is full.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "inflate/adler32.h"
#include "inflate/cpu_features.h"
#include "inflate/inflate.h"

namespace unres::decoders {
namespace {

// The bit buffer is a machine word: 64 bits on x86-64, 32 bits on i686, where 64-bit shifts
// cost several instructions. Bits enter at the top of the valid ones, least significant first.
using TBits = std::size_t;
constexpr unsigned kWordBits = sizeof(TBits) * 8;
constexpr unsigned kWordBytes = sizeof(TBits);
// A 64-bit word holds a whole match (20 bits of length, 28 of distance) after one refill; a
// 32-bit word is refilled between its parts.
constexpr bool kWideWord = kWordBits >= 64;

// Table entries, 32 bits:
//   bits 0-7    bits to consume: the codeword's (within its table) plus the extra bits; for a
//               pointer to a subtable, the root's bits
//   bits 8-11   the codeword's bits alone (the extra bits follow them); for a pointer, the
//               subtable's index bits
//   bits 12-15  flags below
//   bits 16-31  literal byte, length or distance base, code-length symbol, or subtable start
constexpr std::uint32_t kLiteral = 1U << 12;
constexpr std::uint32_t kSubtable = 1U << 13;
constexpr std::uint32_t kEndOfBlock = 1U << 14;
constexpr std::uint32_t kInvalid = 1U << 15;
constexpr std::uint32_t kInvalidEntry = kInvalid | 1U << 8 | 1U;

constexpr unsigned kLitRootBits = 11;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kPreRootBits = 7;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxPreCodeBits = 7;
constexpr unsigned kNumLitSymbols = 288;  // the fixed code's; a dynamic one has at most 286
constexpr unsigned kNumDistSymbols = 32;  // the fixed code's; a dynamic one has at most 30
constexpr unsigned kMaxDynamicLitSymbols = 286;
constexpr unsigned kMaxDynamicDistSymbols = 30;
constexpr unsigned kNumPreSymbols = 19;
// The longest codewords of the fixed codes.
constexpr unsigned kFixedLitBits = 9;
constexpr unsigned kFixedDistBits = 5;
constexpr unsigned kMaxLengthExtraBits = 5;
constexpr unsigned kMaxDistanceExtraBits = 13;
// Codes of at most this many codewords are sorted from a scan of their lengths' words that skips
// the words of zeros (BuildTable).
constexpr unsigned kSparseCode = 24;
// Lengths found in at most this many words of 8 are counted by words (BuildTable): their codes
// then have at most kSparseCode codewords, and are sorted by that scan.
constexpr unsigned kSparseWords = 3;
static_assert(kSparseWords * 8 <= kSparseCode);

// The most entries a table of a dynamic code takes, the root and its subtables, over every code
// zlib accepts: complete codes of at most 15 bits (an incomplete one is taken only as a single
// codeword of one bit, which needs no subtable). They are zlib's `enough` for these symbols and
// roots (852 and 592 for its own 9 and 6 bits), counted over every shape of the code tree; the
// largest code of each is one case of inflate_rules_test.cpp.
constexpr std::size_t kLitEnough = 2340;  // 286 symbols, an 11-bit root
constexpr std::size_t kDistEnough = 400;  // 30 symbols, an 8-bit root
static_assert(kLitRootBits == 11 && kMaxDynamicLitSymbols == 286 && kMaxCodeBits == 15,
              "kLitEnough is counted for 286 symbols of at most 15 bits with an 11-bit root");
static_assert(kDistRootBits == 8 && kMaxDynamicDistSymbols == 30 && kMaxCodeBits == 15,
              "kDistEnough is counted for 30 symbols of at most 15 bits with an 8-bit root");
// The fixed codes and the code-length code fit their roots: no subtables.
static_assert(kFixedLitBits <= kLitRootBits && kFixedDistBits <= kDistRootBits);
static_assert(kMaxPreCodeBits <= kPreRootBits);

constexpr std::uint32_t EntryFields(unsigned value, std::uint32_t flags, unsigned extraBits) {
  return value << 16 | flags | extraBits;
}

struct TSymbolEntries {
  std::uint32_t literalLength[kNumLitSymbols];
  std::uint32_t distance[kNumDistSymbols];
  std::uint32_t codeLength[kNumPreSymbols];
};

constexpr TSymbolEntries MakeSymbolEntries() {
  TSymbolEntries e{};
  constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                        15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                        67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  constexpr unsigned kDistBase[30] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  for (unsigned s = 0; s < 256; ++s) e.literalLength[s] = EntryFields(s, kLiteral, 0);
  e.literalLength[256] = EntryFields(0, kEndOfBlock, 0);
  for (unsigned s = 0; s < 29; ++s)
    e.literalLength[257 + s] = EntryFields(kLengthBase[s], 0, kLengthExtra[s]);
  e.literalLength[286] = e.literalLength[287] = EntryFields(0, kInvalid, 0);
  for (unsigned s = 0; s < 30; ++s)
    e.distance[s] = EntryFields(kDistBase[s], 0, s < 4 ? 0 : s / 2 - 1);
  e.distance[30] = e.distance[31] = EntryFields(0, kInvalid, 0);
  for (unsigned s = 0; s < kNumPreSymbols; ++s) e.codeLength[s] = EntryFields(s, 0, 0);
  return e;
}

constexpr TSymbolEntries kSymbols = MakeSymbolEntries();

// How a set of code lengths may fall short of a complete code and still be taken.
enum class TIncomplete {
  kRefused,        // the code-length code
  kOneCodeOfOne,   // literal/length: only a single code of length 1
  kOneCodeOrNone,  // distance: that, or no code at all
};

// Builds the decoding table of a canonical code from its lengths: the root indexed by
// `rootBits` bits, or by the longest codeword's bits where that is fewer (at least
// `minRootBits`), which it sets; subtables after it for longer codewords. A short code (a small
// block) so fills a root of a few entries, not the whole room. False for the lengths zlib
// refuses.
// Kept out of line: the decoding loop it would join has no registers to spare.
__attribute__((noinline)) bool BuildTable(const std::uint8_t* lengths, unsigned count,
                                          const std::uint32_t* symbolEntries, unsigned& rootBits,
                                          unsigned minRootBits, TIncomplete incomplete,
                                          std::uint32_t* table, std::size_t capacity) {
  // The lengths of a code of few codewords (small blocks) lie in a few words of 8: counted a
  // word at a time, the words of zeros skipped, until more words than that hold a length.
  unsigned perLength[kMaxCodeBits + 1] = {};
  unsigned s = 0;
  unsigned words = 0;
  for (; s < count; s += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, lengths + s, count - s < 8 ? count - s : 8);
    if (word == 0) continue;
    if (++words > kSparseWords) break;
    for (unsigned k = s; k < s + 8 && k < count; ++k) ++perLength[lengths[k]];
  }
  const bool dense = s < count;
  // Otherwise the symbols in four consecutive quarters (the last takes the remainder), each with
  // counts of its own, so that runs of one length do not wait on one counter, here and in the
  // sort below.
  const unsigned quarter = count / 4;
  const std::size_t step = quarter;
  const std::uint8_t* const quarters[4] = {lengths, lengths + step, lengths + 2 * step,
                                           lengths + 3 * step};
  unsigned partial[4][kMaxCodeBits + 1];
  if (dense) {
    std::memset(partial, 0, sizeof(partial));
    for (s = 0; s < quarter; ++s) {
      ++partial[0][quarters[0][s]];
      ++partial[1][quarters[1][s]];
      ++partial[2][quarters[2][s]];
      ++partial[3][quarters[3][s]];
    }
    for (s = 4 * quarter; s < count; ++s) ++partial[3][lengths[s]];
    for (unsigned len = 0; len <= kMaxCodeBits; ++len)
      perLength[len] = partial[0][len] + partial[1][len] + partial[2][len] + partial[3][len];
  } else {
    perLength[0] = count;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) perLength[0] -= perLength[len];
  }
  unsigned maxLength = kMaxCodeBits;
  while (maxLength > 0 && perLength[maxLength] == 0) --maxLength;
  if (maxLength < rootBits) rootBits = maxLength > minRootBits ? maxLength : minRootBits;
  const std::size_t rootSize = std::size_t{1} << rootBits;
  if (maxLength == 0) {
    // No codes: zlib makes the code-length code read every length as 0 from one bit, and any
    // distance fail.
    std::uint32_t fill =
        incomplete == TIncomplete::kRefused ? symbolEntries[0] + 0x101 : kInvalidEntry;
    if (incomplete == TIncomplete::kOneCodeOfOne) return false;
    for (std::size_t i = 0; i < rootSize; ++i) table[i] = fill;
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - static_cast<int>(perLength[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (incomplete == TIncomplete::kRefused || maxLength != 1)) return false;

  // The symbols by length, then by value.
  const unsigned used = count - perLength[0];
  std::uint16_t everything[kNumLitSymbols];
  const std::uint16_t* sorted = everything;
  if (!dense || used <= kSparseCode) {
    // Few codes (small blocks): the lengths are scanned a word at a time, skipping words of
    // zeros, and each symbol with a code goes to the next place of its length, in order.
    unsigned offsets[kMaxCodeBits + 1] = {};
    for (unsigned len = 1; len < kMaxCodeBits; ++len)
      offsets[len + 1] = offsets[len] + perLength[len];
    for (s = 0; s < count; s += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, lengths + s, count - s < 8 ? count - s : 8);
      if (word == 0) continue;
      for (unsigned k = s; k < s + 8 && k < count; ++k) {
        if (lengths[k] != 0) everything[offsets[lengths[k]]++] = static_cast<std::uint16_t>(k);
      }
    }
  } else {
    // Those without a code first, and left out, so that the sort takes no branch. Each quarter
    // has its own place in each length, after the earlier quarters'.
    unsigned offsets[4][kMaxCodeBits + 1];
    unsigned start = 0;
    for (unsigned len = 0; len <= kMaxCodeBits; ++len) {
      for (unsigned q = 0; q < 4; ++q) {
        offsets[q][len] = start;
        start += partial[q][len];
      }
    }
    for (s = 0; s < quarter; ++s) {
      everything[offsets[0][quarters[0][s]]++] = static_cast<std::uint16_t>(s);
      everything[offsets[1][quarters[1][s]]++] = static_cast<std::uint16_t>(quarter + s);
      everything[offsets[2][quarters[2][s]]++] = static_cast<std::uint16_t>(2 * quarter + s);
      everything[offsets[3][quarters[3][s]]++] = static_cast<std::uint16_t>(3 * quarter + s);
    }
    for (s = 4 * quarter; s < count; ++s)
      everything[offsets[3][lengths[s]]++] = static_cast<std::uint16_t>(s);
    sorted = everything + perLength[0];
  }

  // `code` runs through the codewords in canonical order, bit-reversed (as they are read). The
  // root is built from its first 2 entries up: the codewords of each length go in at their own
  // index, then the part built so far is doubled, which fills the entries whose low bits they
  // are.
  unsigned code = 0;
  unsigned i = 0;
  std::size_t built = 2;
  for (unsigned len = 1; len <= rootBits; ++len) {
    if (len > 1) {
      std::memcpy(table + built, table, built * sizeof(*table));
      built *= 2;
    }
    for (; i < used && lengths[sorted[i]] == len; ++i) {
      table[code] = symbolEntries[sorted[i]] + len * 0x101;
      unsigned step = 1U << (len - 1);
      while ((code & step) != 0) step >>= 1;
      code = step != 0 ? (code & (step - 1)) + step : 0;
    }
    // The one code of length 1 leaves the codeword `1` unused.
    if (len == 1 && left > 0) table[1] = kInvalidEntry;
  }
  for (unsigned len = 1; len <= rootBits; ++len) perLength[len] = 0;

  std::size_t next = rootSize;
  std::size_t subStart = 0;
  unsigned subBits = 0;
  std::size_t subPrefix = rootSize;
  for (; i < used; ++i) {
    unsigned symbol = sorted[i];
    unsigned len = lengths[symbol];
    std::size_t prefix = code & (rootSize - 1);
    if (prefix != subPrefix) {
      // The subtable takes as many index bits as the longest codeword it holds.
      unsigned bits = len - rootBits;
      int room = 1 << bits;
      while (bits + rootBits < maxLength) {
        room -= static_cast<int>(perLength[bits + rootBits]);
        if (room <= 0) break;
        ++bits;
        room <<= 1;
      }
      if (next + (std::size_t{1} << bits) > capacity) return false;
      subStart = next;
      subBits = bits;
      subPrefix = prefix;
      next += std::size_t{1} << bits;
      table[prefix] =
          static_cast<std::uint32_t>(subStart << 16) | kSubtable | subBits << 8 | rootBits;
    }
    std::uint32_t entry = symbolEntries[symbol] + (len - rootBits) * 0x101;
    for (std::size_t at = code >> rootBits; at < (std::size_t{1} << subBits);
         at += std::size_t{1} << (len - rootBits))
      table[subStart + at] = entry;
    --perLength[len];
    unsigned step = 1U << (len - 1);
    while ((code & step) != 0) step >>= 1;
    code = step != 0 ? (code & (step - 1)) + step : 0;
  }
  return true;
}

// The first input byte lands in the word's low bits only on a little-endian target.
static_assert(std::endian::native == std::endian::little);
TBits LoadWord(const std::uint8_t* p) {
  TBits word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

void Copy16(std::uint8_t* to, const std::uint8_t* from) {
  std::uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}

void Copy8(std::uint8_t* to, const std::uint8_t* from) {
  std::uint64_t v;
  std::memcpy(&v, from, 8);
  std::memcpy(to, &v, 8);
}

}  // namespace

// The tables of a block's codes in one array: the distance table, then the literal/length table
// at the same offset for every block, so that one register reaches both. The fixed codes' tables
// are their roots, at the full widths (the bulk's form for those reads them as constants): their
// distance table leaves part of its room unused. A dynamic block's root widths are its own
// (DecodeBlocks).
constexpr std::size_t kLitTableAt = kDistEnough;
template <std::size_t kLitEntries>
struct TCodeTables {
  std::uint32_t entries[kLitTableAt + kLitEntries];
  std::uint32_t* Distance() { return entries; }
  std::uint32_t* LiteralLength() { return entries + kLitTableAt; }
};

struct TUnresInflater::TState {
  TCodeTables<kLitEnough> dynamic;
  TCodeTables<std::size_t{1} << kLitRootBits> fixed;
  static_assert(std::size_t{1} << kDistRootBits <= kLitTableAt);
  std::uint32_t codeLength[1U << kPreRootBits];
  std::uint8_t lengths[kNumLitSymbols + kNumDistSymbols];
  bool sse2;         // DecodeBulkSse2 may run
  TAdler32 adler32;  // the form for the features used
};

namespace {

TBits Mask(unsigned n) { return (TBits{1} << n) - 1; }

// The bit buffer while decoding, held in locals: the word, its valid bits, the next input byte.
struct TReader {
  const std::uint8_t* in;
  TBits bits;
  unsigned count;

  __attribute__((always_inline)) void Consume(unsigned n) {
    bits >>= n;
    count -= n;
  }
  // Fills the word whole from 8 (or 4) readable bytes. The bits loaded above `count` are the
  // input's own next bits, so loading them again later changes nothing.
  __attribute__((always_inline)) void RefillFast() {
    bits |= LoadWord(in) << count;
    in += (kWordBits - 1 - count) >> 3;
    count |= kWordBits - 8;
  }
  // The base in an entry plus the extra bits after its codeword, all of them consumed.
  __attribute__((always_inline)) std::size_t ValueOf(std::uint32_t entry) {
    std::size_t value = (entry >> 16) + ((bits & Mask(entry & 0xFF)) >> ((entry >> 8) & 15));
    Consume(entry & 0xFF);
    return value;
  }
  // The distance of a match, its codeword and extra bits consumed; 0 for a codeword without a
  // distance. A 32-bit word may run short before the extra bits: `refill` then fills it.
  template <typename TRefill>
  __attribute__((always_inline)) std::size_t DistanceOf(const std::uint32_t* table,
                                                        unsigned rootBits, TRefill refill) {
    std::uint32_t entry = table[bits & Mask(rootBits)];
    if ((entry & kSubtable) != 0) {
      Consume(rootBits);
      entry = table[(entry >> 16) + (bits & Mask((entry >> 8) & 15))];
    }
    if ((entry & kInvalid) != 0) return std::size_t{0};
    if (kWideWord || (entry & 0xFF) <= count) return ValueOf(entry);
    unsigned codeBits = (entry >> 8) & 15;
    Consume(codeBits);
    refill();
    unsigned extraBits = (entry & 0xFF) - codeBits;
    std::size_t distance = (entry >> 16) + (bits & Mask(extraBits));
    Consume(extraBits);
    return distance;
  }
};

// The word holds at least this many bits after RefillFast.
constexpr unsigned kRefilledBits = kWordBits - 8;
// A length's codeword and extra bits, and a distance's.
constexpr unsigned kMaxLengthBits = kMaxCodeBits + kMaxLengthExtraBits;
constexpr unsigned kMaxDistanceBits = kMaxCodeBits + kMaxDistanceExtraBits;
// The fast loop's turn: up to this many literals, or one match, then a refill; a narrow word is
// also refilled after a match's length and before a distance's extra bits.
constexpr unsigned kLiteralsPerTurn = kWideWord ? 3 : 2;
constexpr unsigned kRefillsPerTurn = kWideWord ? 1 : 3;

constexpr std::size_t kMinMatch = 3;
// The blocks of the copies of distances from 8 up: five 8-byte words, or from a distance of 16
// where a 16-byte move is one instruction (x86-64, the SSE2 form on i686), three 16-byte ones.
constexpr std::size_t kWideCopy = 40;
constexpr std::size_t kWideCopy16 = 48;
constexpr std::size_t kAdlerBatch = std::size_t{16} << 10;
// For a distance d of 2 to a word's bytes: the most bytes of whole periods in a word.
struct TPeriodStrides {
  std::uint8_t of[kWordBytes + 1];
};
constexpr TPeriodStrides kPeriodStrides = [] {
  TPeriodStrides strides{};
  for (unsigned d = 2; d <= kWordBytes; ++d)
    strides.of[d] = static_cast<std::uint8_t>(kWordBytes - kWordBytes % d);
  return strides;
}();

// Where decoding stands in the input: the bit buffer and the next byte to enter it. Bytes read
// past the end enter as zeros and are counted, so that using one of their bits is seen.
struct TBitCursor {
  const std::uint8_t* in;
  const std::uint8_t* end;
  TBits bits = 0;
  unsigned count = 0;
  unsigned pastEnd = 0;
  // DecodeBlocksAt: after a block that is not final and ends at or past `stopBit` (counted from
  // `start`), decoding stops there, with `stopped` set.
  const std::uint8_t* start = nullptr;
  std::size_t stopBit = std::numeric_limits<std::size_t>::max();
  bool stopped = false;
  // The start of the last block begun, and the output there.
  std::size_t boundaryBit = 0;
  std::uint8_t* boundaryOut = nullptr;
};

// The bulk of a block, while input for three refills and room for three literals remain: one
// bounds check per turn (a match or up to three literals), and one more for a match near the end
// of the output. Each turn starts with the word refilled. Returns kOk where a bound is reached or,
// with `ended` set, after the end-of-block code; otherwise the reason the block fails. Its own
// function, so that the registers go to this loop and to nothing else of the decoder's.
// `kWords16`: a 16-byte move is one instruction (x86-64, the SSE2 form on i686).
// `kFullRoots`: both roots have their full widths (the fixed codes and most dynamic ones), and
// their masks are constants that take no register; otherwise the masks are the block's.
template <bool kWords16, bool kFullRoots>
__attribute__((always_inline)) inline TInflateResult DecodeBulkBody(
    TReader& reader, std::uint8_t*& outRef, const std::uint8_t* inEnd, const std::uint8_t* outEnd,
    const std::uint8_t* history, const std::uint32_t* tables, unsigned litBits, unsigned distBits,
    bool& ended) {
  if (kFullRoots) {
    litBits = kLitRootBits;
    distBits = kDistRootBits;
  }
  const TBits litMask = Mask(litBits);
  const std::uint32_t* const litTable = tables + kLitTableAt;
  const std::uint32_t* const distTable = tables;
  TReader r = reader;
  std::uint8_t* out = outRef;
  auto leave = [&](TInflateResult result) __attribute__((always_inline)) {
    reader = r;
    outRef = out;
    return result;
  };
  // Each turn reads its bits from the word as one refill left it: a wide word holds three root
  // literals and the lookup after them, or a whole match; a narrow one two literals, or each part
  // of a match after a refill of its own.
  static_assert(!kWideWord || (kLiteralsPerTurn + 1) * kLitRootBits <= kRefilledBits);
  static_assert(!kWideWord || kMaxLengthBits + kMaxDistanceBits <= kRefilledBits);
  static_assert(kWideWord ||
                (kLiteralsPerTurn == 2 && kLitRootBits + kLitRootBits <= kRefilledBits));
  static_assert(kMaxLengthBits <= kRefilledBits && kMaxCodeBits <= kRefilledBits &&
                kMaxDistanceExtraBits <= kRefilledBits);
  // Each refill loads a word where the last one left `in` and moves it on by less than a word.
  // `in` is checked against the margin at the end of each turn, after its refills, so the most
  // refills between a check and the last byte they read are one turn's and the one before it
  // (before the first turn, the refill that starts the loop).
  constexpr std::ptrdiff_t kInMargin = (kRefillsPerTurn + 1) * (kWordBytes - 1) + 1;
  // A turn writes up to kLiteralsPerTurn literals unchecked; a match checks its own length.
  constexpr std::ptrdiff_t kOutMargin = kLiteralsPerTurn;
  // What a copy may write past the end of a match: the first block of the copies of distances
  // from 8 up holds at most kWideCopy16 bytes and at least the shortest match; a block repeated
  // at a distance under its width starts before the end and holds the distance, at most
  // kWideCopy16 - 1 bytes; the words after a whole block, 16 bytes less one; a short match's
  // one move (a narrow word), 16 bytes less the shortest match; the copy of
  // distance 1, kWideCopy bytes less the shortest match; the copy by three bytes, 2; the
  // periodic copy, a word less one byte.
  constexpr std::size_t kCopyOverrun = kWideCopy16 - 1;
  static_assert(kWideCopy <= kWideCopy16 && kCopyOverrun >= kWideCopy16 - kMinMatch &&
                kCopyOverrun >= kWideCopy16 - 2 && kCopyOverrun >= 16 - 1 &&
                kCopyOverrun >= 16 - kMinMatch && kCopyOverrun >= kWideCopy - kMinMatch &&
                kCopyOverrun >= 3 - 1 && kCopyOverrun >= kWordBytes - 1);
  if (inEnd - r.in >= kInMargin && outEnd - out >= kOutMargin) {
    // Compared with pointers, the bounds need no register.
    const std::uint8_t* const inLimit = inEnd - kInMargin;
    const std::uint8_t* const outLimit = outEnd - kOutMargin;
    r.RefillFast();
    std::uint32_t entry = litTable[r.bits & litMask];
    do {
      // A 32-bit word looks its entry up here, after the refill that ends each turn: the
      // entry is then live in no other part of the turn, which leaves registers for the
      // copy.
      if (!kWideWord) entry = litTable[r.bits & litMask];
      if ((entry & kLiteral) != 0) {
        r.Consume(entry & 0xFF);
        *out++ = static_cast<std::uint8_t>(entry >> 16);
        entry = litTable[r.bits & litMask];
        if ((entry & kLiteral) != 0 && (kWideWord || (entry & 0xFF) <= r.count)) {
          r.Consume(entry & 0xFF);
          *out++ = static_cast<std::uint8_t>(entry >> 16);
          entry = litTable[r.bits & litMask];
          if (kWideWord && (entry & kLiteral) != 0) {
            r.Consume(entry & 0xFF);
            *out++ = static_cast<std::uint8_t>(entry >> 16);
            entry = litTable[r.bits & litMask];
          }
        }
        // A refill leaves the low bits, and so the entry of a wide word, as they are.
        r.RefillFast();
        continue;
      }
      if ((entry & kSubtable) != 0) {
        r.Consume(litBits);
        entry = litTable[(entry >> 16) + (r.bits & Mask((entry >> 8) & 15))];
        if ((entry & kLiteral) != 0) {
          r.Consume(entry & 0xFF);
          *out++ = static_cast<std::uint8_t>(entry >> 16);
          r.RefillFast();
          if (kWideWord) entry = litTable[r.bits & litMask];
          continue;
        }
      }
      if ((entry & (kEndOfBlock | kInvalid)) != 0) {
        if ((entry & kInvalid) != 0) return leave(TInflateResult::kLiteralLengthCode);
        r.Consume(entry & 0xFF);
        ended = true;
        return leave(TInflateResult::kOk);
      }
      std::size_t length = r.ValueOf(entry);
      // A narrow word refills for the distance's codeword only where it may lack the bits; its
      // extra bits have a refill of their own (DistanceOf).
      if (!kWideWord && r.count < kMaxCodeBits) r.RefillFast();
      std::size_t distance = r.DistanceOf(
          distTable, distBits, [&]() __attribute__((always_inline)) { r.RefillFast(); });
      if (distance == 0) return leave(TInflateResult::kDistanceCode);
      if (distance > static_cast<std::size_t>(out - history))
        return leave(TInflateResult::kDistanceTooFar);
      // A wide word looks the next entry up before the copy, which does not depend on it.
      r.RefillFast();
      if (kWideWord) entry = litTable[r.bits & litMask];
      std::uint8_t* const matchEnd = out + length;
      const std::uint8_t* from = out - distance;
      if (static_cast<std::size_t>(outEnd - out) < length + kCopyOverrun) {
        if (static_cast<std::size_t>(outEnd - out) < length)
          return leave(TInflateResult::kOutputFull);
        while (out < matchEnd) *out++ = *from++;
      } else if (!kWideWord && length <= 8 && distance >= 8) {
        // A narrow word leaves too few registers for the blocks below: a short match, read
        // whole from before it, is one move.
        Copy8(out, from);
      } else if (!kWideWord && kWords16 && length <= 16 && distance >= 16) {
        Copy16(out, from);
      } else if (kWords16 && distance >= 16) {
        // As the 8-byte form below, in three 16-byte words: a block of min(distance,
        // kWideCopy16) bytes read from before the match, the last words moved back to end at
        // the distance. Fewer loads and stores per match than the five words, which a run of
        // short matches is bound by.
        static_assert(kWideCopy16 == std::size_t{3} * 16);
        const std::size_t block = distance < kWideCopy16 ? distance : kWideCopy16;
        auto copyBlock = [&]() __attribute__((always_inline)) {
          const std::size_t last = block - 16;
          Copy16(out, from);
          Copy16(out + (last < 16 ? last : 16), from + (last < 16 ? last : 16));
          Copy16(out + last, from + last);
          out += block;
        };
        copyBlock();
        if (__builtin_expect(out < matchEnd, false)) {
          if (distance < kWideCopy16) {
            do copyBlock();
            while (out < matchEnd);
          } else {
            from += kWideCopy16;
            do {
              Copy16(out, from);
              out += 16;
              from += 16;
            } while (out < matchEnd);
          }
        }
      } else if (distance >= 8) {
        // The match's first min(distance, kWideCopy) bytes in five words read from before it
        // (where the distance is shorter, the last words move back to end at the period's end),
        // whatever the distance: no load reads the match's own stores, which would wait for
        // them to reach the cache, and no branch chooses between distances. Most matches end
        // there. A longer one at a shorter distance repeats the same five words; at a longer
        // one, the words after them follow.
        static_assert(kWideCopy == std::size_t{5} * 8);
        const std::size_t block = distance < kWideCopy ? distance : kWideCopy;
        auto copyBlock = [&]() __attribute__((always_inline)) {
          const std::size_t last = block - 8;
          Copy8(out, from);
          Copy8(out + (last < 8 ? last : 8), from + (last < 8 ? last : 8));
          Copy8(out + (last < 16 ? last : 16), from + (last < 16 ? last : 16));
          Copy8(out + (last < 24 ? last : 24), from + (last < 24 ? last : 24));
          Copy8(out + (last < 32 ? last : 32), from + (last < 32 ? last : 32));
          out += block;
        };
        copyBlock();
        // Laid out of the line of the short matches on x86-64; on i686 that measured slower.
        const bool longer = out < matchEnd;
        if (kWideWord ? __builtin_expect(longer, false) : longer) {
          if (distance < kWideCopy) {
            do copyBlock();
            while (out < matchEnd);
          } else {
            from += kWideCopy;
            do {
              Copy8(out, from);
              out += 8;
              from += 8;
            } while (out < matchEnd);
          }
        }
      } else if (distance == 1) {
        const std::uint8_t byte = *from;
        std::memset(out, byte, 40);
        out += 40;
        while (out < matchEnd) {
          std::memset(out, byte, 8);
          out += 8;
        }
      } else if (distance <= kWordBytes) {
        // Distances 2 to a word's bytes: the match repeats its first `distance` bytes. A word of
        // them, stored every `stride` bytes (the whole periods a word holds), writes it without
        // a load.
        TBits word = LoadWord(from);
        if (distance < kWordBytes) {
          const unsigned periodBits = 8 * static_cast<unsigned>(distance);
          word &= Mask(periodBits);
          word |= word << periodBits;
          if (2 * distance < kWordBytes) word |= word << (2 * periodBits);
        }
        const std::size_t stride = kPeriodStrides.of[distance];
        do {
          std::memcpy(out, &word, sizeof(word));
          out += stride;
        } while (out < matchEnd);
      } else {
        // Distances past a word's bytes and below 8 (5 to 7 with a 32-bit word): three bytes a
        // step, each byte after the one it copies.
        do {
          out[0] = from[0];
          out[1] = from[1];
          out[2] = from[2];
          out += 3;
          from += 3;
        } while (out < matchEnd);
      }
      out = matchEnd;
    } while (r.in <= inLimit && out <= outLimit);
  }

  return leave(TInflateResult::kOk);
}

// Each form starts at a cache line, so that edits elsewhere in the file do not move the loop
// against the processor's fetch blocks (that moved the i686 short-match streams by about 2 %).
constexpr std::size_t kBulkAlignment = 64;
template <bool kFullRoots>
__attribute__((noinline, aligned(kBulkAlignment))) TInflateResult DecodeBulk(
    TReader& reader, std::uint8_t*& out, const std::uint8_t* inEnd, const std::uint8_t* outEnd,
    const std::uint8_t* history, const std::uint32_t* tables, unsigned litBits, unsigned distBits,
    bool& ended) {
  return DecodeBulkBody<kWideWord, kFullRoots>(reader, out, inEnd, outEnd, history, tables, litBits,
                                               distBits, ended);
}

// A 32-bit x86 build may run on processors without SSE2; where the processor has it, the bulk
// copies matches through its registers instead of pairs of general ones.
#if defined(__i386__) && !defined(__SSE2__)
constexpr bool kHasSse2Form = true;
template <bool kFullRoots>
__attribute__((noinline, target("sse2"), aligned(kBulkAlignment))) TInflateResult DecodeBulkSse2(
    TReader& reader, std::uint8_t*& out, const std::uint8_t* inEnd, const std::uint8_t* outEnd,
    const std::uint8_t* history, const std::uint32_t* tables, unsigned litBits, unsigned distBits,
    bool& ended) {
  return DecodeBulkBody<true, kFullRoots>(reader, out, inEnd, outEnd, history, tables, litBits,
                                          distBits, ended);
}
#else
constexpr bool kHasSse2Form = false;
template <bool kFullRoots>
TInflateResult DecodeBulkSse2(TReader& reader, std::uint8_t*& out, const std::uint8_t* inEnd,
                              const std::uint8_t* outEnd, const std::uint8_t* history,
                              const std::uint32_t* tables, unsigned litBits, unsigned distBits,
                              bool& ended) {
  return DecodeBulk<kFullRoots>(reader, out, inEnd, outEnd, history, tables, litBits, distBits,
                                ended);
}
#endif

// Decodes deflate blocks from `cursor` into [out, outEnd), with distances allowed back to
// `history`; updates `adler` over the bytes written, in runs of blocks of at least
// kAdlerBatch bytes (one call per block would dominate many tiny blocks), while they are still in
// the cache. Starting at any block boundary with the
// window before `out` is a matter of the arguments.
TInflateResult DecodeBlocks(TUnresInflater::TState& state, TBitCursor& cursor,
                            const std::uint8_t* history, std::uint8_t*& outRef,
                            const std::uint8_t* outEnd, std::uint32_t& adler) {
  TReader reader{cursor.in, cursor.bits, cursor.count};
  const std::uint8_t*& in = reader.in;
  TBits& bits = reader.bits;
  unsigned& count = reader.count;
  const std::uint8_t* const inEnd = cursor.end;
  unsigned pastEnd = cursor.pastEnd;
  std::uint8_t* out = outRef;
  const std::uint8_t* summed = out;  // Adler-32 is up to date to here

  auto save = [&]() __attribute__((always_inline)) {
    cursor.in = in;
    cursor.bits = bits;
    cursor.count = count;
    cursor.pastEnd = pastEnd;
    outRef = out;
  };
  auto consume = [&](unsigned n) __attribute__((always_inline)) { reader.Consume(n); };
  // The same as RefillFast where the input may end: bytes one at a time near it.
  auto refillSlow = [&]() __attribute__((always_inline)) {
    if (inEnd - in >= static_cast<std::ptrdiff_t>(kWordBytes)) {
      reader.RefillFast();
      return;
    }
    while (count <= kWordBits - 9) {
      TBits byte = 0;
      if (in != inEnd)
        byte = *in++;
      else
        ++pastEnd;
      bits |= byte << count;
      count += 8;
    }
  };
  auto overrun = [&]() __attribute__((always_inline)) { return count < 8 * pastEnd; };
  auto fail = [&](TInflateResult result) __attribute__((always_inline)) {
    save();
    return overrun() ? TInflateResult::kInputEnds : result;
  };
  auto take = [&](unsigned n) __attribute__((always_inline)) {
    if (count < n) refillSlow();
    auto value = static_cast<unsigned>(bits & Mask(n));
    consume(n);
    return value;
  };
  // The byte the next unread whole byte of input is at, after dropping the bits up to it.
  auto alignToByte = [&]() __attribute__((always_inline)) {
    consume(count & 7);
    const std::uint8_t* at = in - (count / 8 - pastEnd);
    bits = 0;
    count = 0;
    pastEnd = 0;
    in = at;
  };

  for (;;) {
    if (cursor.start != nullptr) {
      cursor.boundaryBit = static_cast<std::size_t>(in - cursor.start + pastEnd) * 8 - count;
      cursor.boundaryOut = out;
    }
    unsigned final = take(1);
    unsigned type = take(2);
    if (overrun()) return fail(TInflateResult::kInputEnds);
    const std::uint32_t* tables;
    unsigned litBits;
    unsigned distBits;
    if (type == 0) {
      alignToByte();
      if (inEnd - in < 4) return fail(TInflateResult::kInputEnds);
      unsigned len = in[0] | in[1] << 8;
      unsigned nlen = in[2] | in[3] << 8;
      if (len != (~nlen & 0xFFFF)) return fail(TInflateResult::kStoredLengths);
      in += 4;
      if (static_cast<std::size_t>(inEnd - in) < len) return fail(TInflateResult::kInputEnds);
      if (static_cast<std::size_t>(outEnd - out) < len) return fail(TInflateResult::kOutputFull);
      if (len != 0) std::memcpy(out, in, len);
      in += len;
      out += len;
    } else if (type == 3) {
      return fail(TInflateResult::kBlockType);
    } else {
      if (type == 1) {
        tables = state.fixed.entries;
        litBits = kLitRootBits;
        distBits = kDistRootBits;
      } else {
        unsigned nlen = take(5) + 257;
        unsigned ndist = take(5) + 1;
        unsigned ncode = take(4) + 4;
        if (overrun()) return fail(TInflateResult::kInputEnds);
        if (nlen > 286 || ndist > 30) return fail(TInflateResult::kTooManyCodes);
        static constexpr std::uint8_t kOrder[kNumPreSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::uint8_t preLengths[kNumPreSymbols] = {};
        for (unsigned i = 0; i < ncode; ++i)
          preLengths[kOrder[i]] = static_cast<std::uint8_t>(take(3));
        if (overrun()) return fail(TInflateResult::kInputEnds);
        unsigned preRootBits = kPreRootBits;
        if (!BuildTable(preLengths, kNumPreSymbols, kSymbols.codeLength, preRootBits, 1,
                        TIncomplete::kRefused, state.codeLength, 1U << kPreRootBits))
          return fail(TInflateResult::kCodeLengthsSet);
        const TBits preMask = Mask(preRootBits);
        std::uint8_t* lengths = state.lengths;
        const unsigned total = nlen + ndist;
        unsigned have = 0;
        while (have < total) {
          if (count < 7 + 7) refillSlow();
          std::uint32_t entry = state.codeLength[bits & preMask];
          consume(entry & 0xFF);
          unsigned symbol = entry >> 16;
          if (symbol < 16) {
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
          }
          unsigned repeat;
          std::uint8_t value = 0;
          if (symbol == 16) {
            repeat = 3 + take(2);
            if (have == 0) return fail(TInflateResult::kRepeatFirst);
            value = lengths[have - 1];
          } else if (symbol == 17) {
            repeat = 3 + take(3);
          } else {
            repeat = 11 + take(7);
          }
          if (have + repeat > total) return fail(TInflateResult::kRepeatPastEnd);
          std::memset(lengths + have, value, repeat);
          have += repeat;
        }
        if (overrun()) return fail(TInflateResult::kInputEnds);
        if (lengths[256] == 0) return fail(TInflateResult::kMissingEndOfBlock);
        TCodeTables<kLitEnough>& dynamic = state.dynamic;
        litBits = kLitRootBits;
        distBits = kDistRootBits;
        if (!BuildTable(lengths, nlen, kSymbols.literalLength, litBits, 1,
                        TIncomplete::kOneCodeOfOne, dynamic.LiteralLength(), kLitEnough))
          return fail(TInflateResult::kLiteralLengthsSet);
        // A literal/length root of full width keeps the distance root at its full width too:
        // such a block is long enough that the bulk's form with constant masks, which needs
        // both, gains more than a smaller distance table saves.
        const unsigned minDistRootBits = litBits == kLitRootBits ? kDistRootBits : 1;
        if (!BuildTable(lengths + nlen, ndist, kSymbols.distance, distBits, minDistRootBits,
                        TIncomplete::kOneCodeOrNone, dynamic.Distance(), kDistEnough))
          return fail(TInflateResult::kDistancesSet);
        tables = dynamic.entries;
      }

      const std::uint32_t* const litTable = tables + kLitTableAt;
      const std::uint32_t* const distTable = tables;
      bool ended = false;
      auto bulk = [&]<bool kFullRoots>(std::bool_constant<kFullRoots>) {
        return kHasSse2Form && state.sse2
                   ? DecodeBulkSse2<kFullRoots>(reader, out, inEnd, outEnd, history, tables,
                                                litBits, distBits, ended)
                   : DecodeBulk<kFullRoots>(reader, out, inEnd, outEnd, history, tables, litBits,
                                            distBits, ended);
      };
      if (TInflateResult result = litBits == kLitRootBits && distBits == kDistRootBits
                                      ? bulk(std::true_type{})
                                      : bulk(std::false_type{});
          result != TInflateResult::kOk)
        return fail(result);
      if (ended) goto done;

      // (slow)
      // The end of the input or the output: each symbol checked on its own.
      for (;;) {
        refillSlow();
        std::uint32_t entry = litTable[bits & Mask(litBits)];
        if ((entry & kSubtable) != 0) {
          consume(litBits);
          entry = litTable[(entry >> 16) + (bits & Mask((entry >> 8) & 15))];
        }
        if ((entry & kInvalid) != 0) return fail(TInflateResult::kLiteralLengthCode);
        if ((entry & (kLiteral | kEndOfBlock)) != 0) {
          consume(entry & 0xFF);
          if (overrun()) return fail(TInflateResult::kInputEnds);
          if ((entry & kEndOfBlock) != 0) break;
          if (out == outEnd) return fail(TInflateResult::kOutputFull);
          *out++ = static_cast<std::uint8_t>(entry >> 16);
          continue;
        }
        std::size_t length = reader.ValueOf(entry);
        refillSlow();
        std::size_t distance = reader.DistanceOf(distTable, distBits, refillSlow);
        if (distance == 0) return fail(TInflateResult::kDistanceCode);
        if (overrun()) return fail(TInflateResult::kInputEnds);
        if (distance > static_cast<std::size_t>(out - history))
          return fail(TInflateResult::kDistanceTooFar);
        if (static_cast<std::size_t>(outEnd - out) < length)
          return fail(TInflateResult::kOutputFull);
        const std::uint8_t* from = out - distance;
        for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
        out += length;
      }
    done:;
    }
    if (final != 0) break;
    if (cursor.start != nullptr &&
        static_cast<std::size_t>(in - cursor.start + pastEnd) * 8 - count >= cursor.stopBit) {
      adler = state.adler32(adler, summed, static_cast<std::size_t>(out - summed));
      cursor.stopped = true;
      save();
      return TInflateResult::kOk;
    }
    if (static_cast<std::size_t>(out - summed) >= kAdlerBatch) {
      adler = state.adler32(adler, summed, static_cast<std::size_t>(out - summed));
      summed = out;
    }
  }
  adler = state.adler32(adler, summed, static_cast<std::size_t>(out - summed));
  alignToByte();
  save();
  return TInflateResult::kOk;
}

}  // namespace

TUnresInflater::TUnresInflater() : state_(new TState) {
  const TCpuFeatures features = UsedCpuFeatures();
  state_->sse2 = kHasSse2Form && features.sse2;
  state_->adler32 = Adler32For(features);
  std::uint8_t* lengths = state_->lengths;
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, kFixedLitBits, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  unsigned rootBits = kLitRootBits;
  BuildTable(lengths, kNumLitSymbols, kSymbols.literalLength, rootBits, kLitRootBits,
             TIncomplete::kOneCodeOfOne, state_->fixed.LiteralLength(), 1U << kLitRootBits);
  std::memset(lengths, kFixedDistBits, kNumDistSymbols);
  rootBits = kDistRootBits;
  BuildTable(lengths, kNumDistSymbols, kSymbols.distance, rootBits, kDistRootBits,
             TIncomplete::kOneCodeOrNone, state_->fixed.Distance(), 1U << kDistRootBits);
}

TUnresInflater::~TUnresInflater() = default;

TInflateResult TUnresInflater::Decode(const unsigned char* input, std::size_t inputSize,
                                      unsigned char* output, std::size_t outputSize,
                                      std::size_t* produced) {
  if (produced != nullptr) *produced = 0;
  // Sizes past zlib's 32-bit counters are refused, as the zlib build does.
  if (inputSize > std::numeric_limits<std::uint32_t>::max() ||
      outputSize > std::numeric_limits<std::uint32_t>::max())
    return TInflateResult::kOutputFull;
  if (inputSize < 2) return TInflateResult::kInputEnds;
  unsigned cmf = input[0];
  unsigned flg = input[1];
  if ((cmf * 256 + flg) % 31 != 0) return TInflateResult::kHeaderCheck;
  if ((cmf & 15) != 8) return TInflateResult::kMethod;
  if ((cmf >> 4) > 7) return TInflateResult::kWindowSize;
  if ((flg & 0x20) != 0) return TInflateResult::kDictionary;
  TBitCursor cursor{input + 2, input + inputSize};
  std::uint8_t* out = output;
  std::uint32_t adler = 1;
  TInflateResult result = DecodeBlocks(*state_, cursor, output, out, output + outputSize, adler);
  if (produced != nullptr) *produced = static_cast<std::size_t>(out - output);
  if (result != TInflateResult::kOk) return result;
  if (cursor.end - cursor.in < 4) return TInflateResult::kInputEnds;
  const std::uint8_t* t = cursor.in;
  std::uint32_t stored =
      std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 | std::uint32_t{t[2]} << 8 | t[3];
  if (stored != adler) return TInflateResult::kDataCheck;
  if (out != output + outputSize) return TInflateResult::kOutputShort;
  return TInflateResult::kOk;
}

TInflateResult TUnresInflater::DecodeBlocksAt(const TBlockRun& run, TBlockRunEnd* end) {
  TBitCursor cursor{run.input + run.bit / 8, run.input + run.inputSize};
  cursor.start = run.input;
  cursor.stopBit = run.stopBit;
  if (run.bit % 8 != 0) {
    cursor.bits = *cursor.in++ >> (run.bit % 8);
    cursor.count = 8 - static_cast<unsigned>(run.bit % 8);
  }
  std::uint8_t* out = run.output;
  end->adler = run.adler;
  const TAdler32 adler32 = state_->adler32;
  if (!run.sum)
    state_->adler32 = [](std::uint32_t adler, const unsigned char*, std::size_t) { return adler; };
  TInflateResult result =
      DecodeBlocks(*state_, cursor, run.history, out, run.output + run.outputSize, end->adler);
  state_->adler32 = adler32;
  end->produced = static_cast<std::size_t>(out - run.output);
  end->boundaryBit = cursor.boundaryBit;
  end->boundaryProduced = static_cast<std::size_t>(cursor.boundaryOut - run.output);
  end->final = !cursor.stopped;
  end->bit = cursor.stopped ? static_cast<std::size_t>(cursor.in - run.input + cursor.pastEnd) * 8 -
                                  cursor.count
                            : static_cast<std::size_t>(cursor.in - run.input) * 8;
  return result;
}

bool TUnresInflater::Inflate(const unsigned char* input, std::size_t inputSize,
                             unsigned char* output, std::size_t outputSize) {
  return Decode(input, inputSize, output, outputSize) == TInflateResult::kOk;
}

bool InflateWithUnres(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                      std::size_t outputSize) {
  TUnresInflater inflater;
  return inflater.Inflate(input, inputSize, output, outputSize);
}

}  // namespace unres::decoders
