// One zlib stream inflated by several threads, with the own decoder's every decision.
//
// The compressed bytes are cut into chunks. The first is decoded as the one-thread decoder does,
// straight into the output. Each other chunk looks for a block boundary at or after its start by
// trial (a dynamic block header the decoder accepts, a block that decodes to its end and a
// second header after it) and decodes from there without knowing the 32 KiB before it: a
// back-reference into that window is kept as a marker of the position it names, until the chunk's
// last 32 KiB hold no marker; from there it decodes bytes with the one-thread decoder's own
// blocks. It stops at the first block boundary at or past the next chunk's start, at the final
// block, at its share of the scratch memory, or before a block it cannot take.
//
// The chunks only speculate. The verdict follows the true chain of blocks from the start of the
// stream: a chunk is taken where it started exactly where the chain stands, and only when every
// distance it reached into its window lies within the output so far and its bytes fit the
// output; everywhere else the one-thread decoder decodes from where the chain stands, with the
// true window, into the output, up to the next chunk's start, and a failure there is the
// stream's. So the result, and the reason for a refusal, are those of TUnresInflater::Decode.
//
// Splitting pays where the one-thread decoder's work is decoding: a stream of stored blocks is
// copied at the speed of memory by it, and only slowed by the chunks' trials and copies, so the
// caller leaves such streams (compressed bytes near the output's size) to it.
//
// The chunks go in waves, so that the scratch memory holds one wave's speculation, not the
// stream's: the first chunk of a wave decodes with the one-thread decoder from where the chain
// stands after the wave before, straight into the output, while the others speculate; after
// the wave is resolved and placed, the next one reuses the scratch.
//
// The work of a wave comes in three steps: Speculate for each of its chunks (any threads, each
// chunk once), Resolve (one thread), Place for each of its chunks (any threads); after the last
// wave, Finish. Run does them all on threads of its own. Nothing here allocates after the
// constructor: the chunks' output goes to the scratch memory given to Begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "inflate/inflate.h"

namespace unres::decoders {

class TSplitInflater {
 public:
  // Room for up to `maxChunks` chunks (at least 1).
  explicit TSplitInflater(unsigned maxChunks);
  ~TSplitInflater();
  TSplitInflater(const TSplitInflater&) = delete;
  TSplitInflater& operator=(const TSplitInflater&) = delete;

  // Scratch memory that lets the speculating chunks of a wave of `wave` (0: all) of `chunks`
  // chunks of a stream of `outputSize` bytes each hold its share of the output with room to spare.
  static std::size_t ScratchSize(std::size_t outputSize, unsigned chunks, unsigned wave = 0);

  // Sets up one stream: chunks of `chunkInput` compressed bytes (the last takes the rest), no more
  // than the constructor's count, in waves of `wave` chunks (0: one wave), fewer where the
  // scratch holds less (each speculating chunk of a wave takes an equal part of half of it, the
  // other half is a pool of pieces for the chunks that outgrow theirs). Returns the number of
  // chunks. The buffers must outlive Finish.
  unsigned Begin(const unsigned char* input, std::size_t inputSize, unsigned char* output,
                 std::size_t outputSize, std::size_t chunkInput, unsigned char* scratch,
                 std::size_t scratchSize, unsigned wave = 0);
  // After Begin: chunks in a wave; wave k is chunks [k * Wave(), (k + 1) * Wave()) of Begin's.
  unsigned Wave() const;

  void Speculate(unsigned chunk);
  // After every Speculate of a wave. kOk when the stream may still be accepted: Place of the
  // wave's chunks and the next wave, or after the last Finish, follow; otherwise the stream's
  // reason for refusal (nothing more need be called).
  TInflateResult Resolve();
  void Place(unsigned chunk);
  TInflateResult Finish();

  // Begin's stream, decoded on `threads` threads (std::thread; 1 runs on the caller's alone).
  TInflateResult Run(unsigned threads);

  // How the last stream went, for tests and measurements.
  struct TStats {
    unsigned chunks;      // Begin's count
    unsigned wave;        // chunks in a wave
    unsigned taken;       // speculating chunks whose output was taken
    std::size_t values;   // values those held before they went on in bytes
    unsigned bridges;     // runs of the one-thread decoder after the first chunk
    std::size_t bridged;  // bytes they made
    std::size_t pieces;   // runs of output the chunks took from the scratch memory's pool
  };
  TStats Stats() const;

  struct TState;

 private:
  std::unique_ptr<TState> state_;
};

// Adler-32 of A followed by B, from A's and B's own and B's length.
std::uint32_t CombineAdler32(std::uint32_t first, std::uint32_t second, std::size_t secondSize);

}  // namespace unres::decoders
