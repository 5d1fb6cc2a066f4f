/*
 * Builds zlib and raw deflate streams in memory through zlib's deflate API. The compressors of
 * caller-given data differ only in the set-up they hand to one shared routine, which deflates in a
 * single call and throws on failure. The stream of zeros is fed and drained piecewise instead, and
 * the wrapper compresses nothing. Input sizes passed to zlib are narrowed to its own integer
 * types, so they must fit those.
 */
#include "support/zlib_streams.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace unres::test {
namespace {

Bytef* In(std::string_view data) {
  // zlib declares next_in without const by default, though it only reads through it.
  return reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
}

// Deflates `data` in one call through a stream that `init` has set up, and ends the stream.
template <typename TInit>
std::string Deflate(std::string_view data, TInit init) {
  z_stream stream{};
  if (init(stream) != Z_OK) throw std::runtime_error("deflate set-up failed");
  // The bound depends on the settings made by init, so it is asked for afterwards; with this much
  // room one Z_FINISH call is enough.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = In(data);
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Ended before the status is tested, so that the throw does not leak zlib's state.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

std::string ZlibCompress(std::string_view data, int level) {
  return Deflate(data, [level](z_stream& stream) { return deflateInit(&stream, level); });
}

std::string ZlibOfSmallBlocks(std::string_view data, int memLevel) {
  return Deflate(data, [memLevel](z_stream& stream) {
    return deflateInit2(&stream, 6, Z_DEFLATED, 15, memLevel, Z_DEFAULT_STRATEGY);
  });
}

std::string RawDeflate(std::string_view data) {
  return Deflate(data, [](z_stream& stream) {
    // Negative window bits select raw deflate with a 32 KiB window.
    return deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  });
}

std::string ZlibWithDictionary(std::string_view data, std::string_view dictionary) {
  return Deflate(data, [dictionary](z_stream& stream) {
    int status = deflateInit(&stream, 6);
    if (status != Z_OK) return status;
    // The dictionary has to be set before the first deflate call.
    return deflateSetDictionary(&stream, In(dictionary), static_cast<uInt>(dictionary.size()));
  });
}

std::string ZlibOfZeros(std::size_t size) {
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("deflate set-up failed");
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char block[1 << 16];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
      std::size_t take = std::min(left, zeros.size());
      stream.next_in = In(zeros);
      stream.avail_in = static_cast<uInt>(take);
      left -= take;
      // Finishing starts with the last piece: 1.5 MiB goes in as 1 MiB, then 512 KiB with
      // Z_FINISH; a size of 0 finishes at once.
      if (left == 0) flush = Z_FINISH;
    }
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    deflate(&stream, flush);
    // A completely filled block may leave output pending, so the loop ends only when a finishing
    // call leaves room.
    out.append(block, sizeof block - stream.avail_out);
  } while (!(flush == Z_FINISH && stream.avail_out != 0));
  deflateEnd(&stream);
  return out;
}

std::string ZlibWrap(std::string_view deflate, std::string_view content) {
  uLong adler = adler32(0, nullptr, 0);
  adler = adler32(adler, In(content), static_cast<uInt>(content.size()));
  // As a big-endian number the header is 30876 = 31 * 996, a multiple of 31 as its check requires.
  std::string out = "\x78\x9c";
  out += deflate;
  // The checksum goes out most significant byte first: empty content gives 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
  return out;
}

}  // namespace unres::test
