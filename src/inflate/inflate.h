// The decoders behind DecompressPayload. All follow one contract, so that any can serve a build and
// a differential test can hold them against each other:
//   - `input` holds one zlib stream (RFC 1950) with a window of at most 32 KiB and no preset
//     dictionary; bytes after the end of the stream are ignored;
//   - the result is true only when the stream is complete and valid (Adler-32 included) and
//     inflates to exactly `outputSize` bytes, which are then in `output`; after false the content
//     of `output` is unspecified;
//   - a decoder that cannot obtain its own state throws std::bad_alloc.
// Null pointers are accepted when the matching size is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace unres::decoders {

bool InflateWithZlib(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                     std::size_t outputSize);

bool InflateWithLibdeflate(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                           std::size_t outputSize);

// The project's own decoder, which takes zlib's decisions (see inflate_unres.cpp).
bool InflateWithUnres(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                      std::size_t outputSize);

// The same decoders with their state obtained once, when made (throwing std::bad_alloc when it
// cannot be), and reused for every stream, so that inflating with them allocates nothing.
class TZlibInflater {
 public:
  TZlibInflater();
  ~TZlibInflater();
  bool Inflate(const unsigned char* input, std::size_t inputSize, unsigned char* output,
               std::size_t outputSize);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

class TLibdeflateInflater {
 public:
  TLibdeflateInflater();
  ~TLibdeflateInflater();
  bool Inflate(const unsigned char* input, std::size_t inputSize, unsigned char* output,
               std::size_t outputSize);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Why the project's own decoder refused a stream, each reason one of zlib's (its message or
// status in inflate_unres.cpp).
enum class TInflateResult {
  kOk,
  kInputEnds,
  kHeaderCheck,
  kMethod,
  kWindowSize,
  kDictionary,
  kBlockType,
  kStoredLengths,
  kTooManyCodes,
  kCodeLengthsSet,
  kRepeatFirst,
  kRepeatPastEnd,
  kMissingEndOfBlock,
  kLiteralLengthsSet,
  kDistancesSet,
  kLiteralLengthCode,
  kDistanceCode,
  kDistanceTooFar,
  kDataCheck,
  kOutputFull,
  kOutputShort,
};

class TUnresInflater {
 public:
  TUnresInflater();
  ~TUnresInflater();
  bool Inflate(const unsigned char* input, std::size_t inputSize, unsigned char* output,
               std::size_t outputSize);
  // Inflate, telling why a stream is refused, and how many bytes it wrote before it stopped
  // (all of them when the deflate data ends, whatever follows).
  TInflateResult Decode(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                        std::size_t outputSize, std::size_t* produced = nullptr);

  // Whole deflate blocks from bit `bit` of `input` (counted from input[0], least significant
  // first), with distances allowed back to `history` (at most `output`), into `output`; it stops
  // after the final block or after the first block that ends at or past `stopBit`.
  struct TBlockRun {
    const unsigned char* input;
    std::size_t inputSize;
    std::size_t bit;
    std::size_t stopBit;
    const unsigned char* history;
    unsigned char* output;
    std::size_t outputSize;
    std::uint32_t adler;  // continued over the bytes written, unless `sum` is false
    bool sum = true;
  };
  struct TBlockRunEnd {
    std::size_t produced;  // bytes written, also after a failure
    // Where it stopped (when the result is kOk): the bit after the last block, or after the
    // final one the byte that follows it (its padding skipped), as a bit position.
    std::size_t bit;
    bool final;
    std::uint32_t adler;
    // The start of the last block begun and the bytes written before it, also after a failure.
    std::size_t boundaryBit;
    std::size_t boundaryProduced;
  };
  TInflateResult DecodeBlocksAt(const TBlockRun& run, TBlockRunEnd* end);

  struct TState;

 private:
  std::unique_ptr<TState> state_;
};

}  // namespace unres::decoders
