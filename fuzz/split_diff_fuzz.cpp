// The split decoder against the one-thread decoder and zlib: for every input, split into chunks of
// several sizes (down to one byte) and on one and on three threads, it must give the one-thread
// decoder's reason, which must agree with zlib's true/false answer, and on success the same
// bytes. The input is an 8-byte control block and a body:
//
//   control[0] & 1  0: the body is the stream as it is; 1: the body is compressed here with zlib
//                   (level control[1] % 10, strategy control[2] % 5), a flush after every
//                   64 * (control[3] + 1) bytes (sync, full or partial, by control[2] / 5 % 3), so
//                   that the stream has many blocks; then the two changes below are made in its
//                   deflate data, the cut of control[0] >> 1 bytes (with control[0] & 0x80 clear:
//                   the low bits only), and the trailer is recomputed over what zlib makes of the
//                   changed data
//   control[4..7]   two changes: 16-bit position, then a byte to xor there (the xor 0: none)
//   the size asked for: the natural length (zlib's output, or for a stream as it is, what the
//   one-thread decoder produced), 64 KiB more with control[2] & 0x20, plus a delta in -2..1 from
//   control[2] >> 6
//
// Chunk sizes: 1 + control[1] % 7, 1 + control[3] * 16, and a third of the stream.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_choice.h"
#include "fuzz_support.h"
#include "inflate/inflate.h"
#include "inflate/inflate_split.h"

namespace {

using TBytes = std::vector<unsigned char>;
using unres::decoders::TInflateResult;

constexpr std::size_t kOutputCap = 1 << 20;
constexpr unsigned kMaxChunks = 16;

TBytes Compress(const unsigned char* data, std::size_t size, const unsigned char* control) {
  z_stream stream{};
  if (deflateInit2(&stream, control[1] % 10, Z_DEFLATED, -15, 8, control[2] % 5) != Z_OK) return {};
  const std::size_t every = 64 * (std::size_t{control[3]} + 1);
  const int flushes[3] = {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH};
  const int flush = flushes[control[2] / 5 % 3];
  TBytes out(deflateBound(&stream, static_cast<uLong>(size)) + 64 + size / every * 16);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  int status = Z_OK;
  do {
    const std::size_t take = size - at < every ? size - at : every;
    stream.next_in = const_cast<unsigned char*>(data + at);
    stream.avail_in = static_cast<uInt>(take);
    at += take;
    status = deflate(&stream, at == size ? Z_FINISH : flush);
  } while (at < size && status == Z_OK);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : TBytes{};
}

// What zlib makes of raw deflate data, up to the cap; `whole` when it ends properly.
TBytes RawWithZlib(const TBytes& body, bool* whole) {
  static TBytes room(kOutputCap);
  z_stream stream{};
  *whole = false;
  if (inflateInit2(&stream, -15) != Z_OK) return {};
  unsigned char none = 0;
  stream.next_in = const_cast<unsigned char*>(body.empty() ? &none : body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = room.data();
  stream.avail_out = static_cast<uInt>(room.size());
  *whole = inflate(&stream, Z_FINISH) == Z_STREAM_END;
  TBytes out(room.data(), room.data() + stream.total_out);
  inflateEnd(&stream);
  return out;
}

bool ZlibAccepts(const TBytes& stream, std::size_t size, unsigned char* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  unsigned char none = 0;
  z.next_in = const_cast<unsigned char*>(stream.empty() ? &none : stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = size != 0 ? out : &none;
  z.avail_out = static_cast<uInt>(size);
  const int status = inflate(&z, Z_FINISH);
  const bool ok = status == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  return ok;
}

}  // namespace

// Before the first input, with the decoder's features as the environment asks.
[[maybe_unused]] const bool kFeaturesChosen = unres::fuzz::ChooseCpuFeatures();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using unres::fuzz::Check;
  if (size < 8) return 0;
  const unsigned char* control = data;
  const unsigned char* body = data + 8;
  const std::size_t bodySize = size - 8;
  static unres::decoders::TUnresInflater one;
  static unres::decoders::TSplitInflater split(kMaxChunks);
  static TBytes scratch(unres::decoders::TSplitInflater::ScratchSize(kOutputCap, kMaxChunks));
  static TBytes expected(kOutputCap + 2);
  static TBytes fromZlib(kOutputCap + 2);
  static TBytes fromSplit(kOutputCap + 2);

  TBytes stream;
  std::size_t natural = 0;
  if ((control[0] & 1) != 0) {
    TBytes deflate = Compress(body, bodySize, control);
    for (int change = 0; change < 2; ++change) {
      const std::size_t at = control[4 + 2 * change] | control[5 + 2 * change] << 8;
      const unsigned char flip = change == 0 ? control[6] : control[7];
      if (!deflate.empty() && flip != 0) deflate[at % deflate.size()] ^= flip;
    }
    const std::size_t cut = (control[0] & 0x80) != 0 ? control[0] >> 1 : (control[0] >> 1) & 7;
    deflate.resize(deflate.size() > cut ? deflate.size() - cut : 0);
    bool whole = false;
    const TBytes content = RawWithZlib(deflate, &whole);
    natural = content.size();
    const uLong adler =
        adler32(1, content.empty() ? reinterpret_cast<const Bytef*>("") : content.data(),
                static_cast<uInt>(content.size()));
    stream = {0x78, 0x9c};
    stream.insert(stream.end(), deflate.begin(), deflate.end());
    for (int shift = 24; shift >= 0; shift -= 8)
      stream.push_back(static_cast<unsigned char>(adler >> shift));
  } else {
    stream.assign(body, body + bodySize);
    std::size_t produced = 0;
    one.Decode(stream.data(), stream.size(), expected.data(), kOutputCap, &produced);
    natural = produced;
  }
  // Past where a failing stream stops, so that later chunks are decoded and must be refused.
  if ((control[2] & 0x20) != 0) natural += 1 << 16;
  std::size_t outSize = natural + (control[2] >> 6);
  if (outSize < 2 || outSize - 2 > kOutputCap) return 0;
  outSize -= 2;

  const TInflateResult verdict = one.Decode(stream.data(), stream.size(), expected.data(), outSize);
  Check(ZlibAccepts(stream, outSize, fromZlib.data()) == (verdict == TInflateResult::kOk),
        "the one-thread decoder and zlib disagree");
  if (verdict == TInflateResult::kOk)
    Check(std::memcmp(expected.data(), fromZlib.data(), outSize) == 0,
          "the one-thread decoder's bytes are not zlib's");
  const std::size_t chunks[3] = {1 + std::size_t{control[1]} % 7, 1 + std::size_t{control[3]} * 16,
                                 stream.size() / 3 + 1};
  // One wave on one and on three threads, then waves of two to four chunks.
  const unsigned runs[3][2] = {{1, 0}, {3, 0}, {3, 2 + control[2] % 3U}};
  for (std::size_t chunk : chunks) {
    for (const auto& [threads, wave] : runs) {
      split.Begin(stream.data(), stream.size(), fromSplit.data(), outSize, chunk, scratch.data(),
                  scratch.size(), wave);
      const TInflateResult result = split.Run(threads);
      Check(result == verdict, "the split decoder's reason is not the one-thread decoder's",
            "chunks of " + std::to_string(chunk) + ", threads " + std::to_string(threads) +
                ", waves of " + std::to_string(wave) + ": " +
                std::to_string(static_cast<int>(result)) + " against " +
                std::to_string(static_cast<int>(verdict)));
      if (verdict == TInflateResult::kOk)
        Check(std::memcmp(expected.data(), fromSplit.data(), outSize) == 0,
              "the split decoder's bytes differ");
    }
  }
  return 0;
}
