// The two decoders side by side: zlib's and libdeflate's must give the same true/false answer and,
// on true, the same bytes, for every input. The input is a 16-byte control block and a body.
//
//   control[0] & 3 picks how the stream is made from the body:
//     0  the body is the stream as it is;
//     1  the body is compressed here with zlib (level, window, memory level, strategy and preset
//        dictionary from the control block), then changed as the control block says;
//     2  the body is a raw deflate stream; a zlib header goes in front and an Adler-32 trailer is
//        computed over what libdeflate makes of it, so that a body which one decoder takes for
//        valid reaches the end of both with a matching trailer;
//     3  the same with the trailer computed over what zlib makes of it.
//   In modes 2 and 3 the natural length is what the measuring decoder produced.
//   control[1..4]   level, window bits, memory level, strategy (mode 1)
//   control[5]      preset dictionary length, taken from the body (mode 1)
//   control[6..11]  two changes: 16-bit position, then a byte to xor there (modes 1..3)
//   control[12]     bytes appended after the stream, copied from the body
//   control[13]     bit 0: cut (control[13] >> 1) % 16 bytes off the end
//   control[14]     the size asked for: the natural length plus a signed delta in -4..3, or, with
//                   bit 7 set, the 15-bit size made of its low 7 bits (high) and control[15]
//   control[15]     with control[14] < 128 and non-zero: a replacement first header byte, the check
//                   bits recomputed (other methods, window sizes, the dictionary flag)
//
// Linked against the system's libraries, libFuzzer sees the coverage of this file only. For the
// coverage of the decoders themselves, build zlib's and libdeflate's sources (`apt-get source zlib
// libdeflate`) with `-fsanitize=fuzzer-no-link` and link them in place of the system's.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "extract/inflate.h"
#include "fuzz_support.h"

namespace {

using TBytes = std::vector<unsigned char>;

// Outputs are kept small so that runs stay fast; a stream that would grow past this is measured
// only up to the cap.
constexpr std::size_t kOutputCap = 1 << 20;

// Room for one measurement, kept for the whole run so that no input pays for filling it.
unsigned char* Scratch() {
  static std::vector<unsigned char> scratch(kOutputCap);
  return scratch.data();
}

std::uint32_t Adler32(const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0),
                                            size != 0 ? data : reinterpret_cast<const Bytef*>(""),
                                            static_cast<uInt>(size)));
}

TBytes Compress(const unsigned char* data, std::size_t size, const unsigned char* control) {
  int level = control[1] % 10;
  int windowBits = 8 + control[2] % 8;
  int memLevel = 1 + control[3] % 9;
  int strategy = control[4] % 5;
  std::size_t dictionary = control[5] % 64;
  if (dictionary > size) dictionary = size;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK) return {};
  if (dictionary != 0) deflateSetDictionary(&stream, data, static_cast<uInt>(dictionary));
  TBytes out(deflateBound(&stream, static_cast<uLong>(size)) + 16);
  stream.next_in = const_cast<unsigned char*>(size != 0 ? data : out.data());
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return {};
  return out;
}

// What zlib makes of a raw deflate body, up to the cap; empty unless the body ends properly.
bool RawWithZlib(const TBytes& body, TBytes* out) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  unsigned char none = 0;
  stream.next_in = const_cast<unsigned char*>(body.empty() ? &none : body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = Scratch();
  stream.avail_out = static_cast<uInt>(kOutputCap);
  int status = inflate(&stream, Z_FINISH);
  out->assign(Scratch(), Scratch() + stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

bool RawWithLibdeflate(const TBytes& body, TBytes* out) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (decompressor == nullptr) return false;
  unsigned char none = 0;
  std::size_t produced = 0;
  libdeflate_result result =
      libdeflate_deflate_decompress(decompressor, body.empty() ? &none : body.data(), body.size(),
                                    Scratch(), kOutputCap, &produced);
  libdeflate_free_decompressor(decompressor);
  out->assign(Scratch(), Scratch() + (result == LIBDEFLATE_SUCCESS ? produced : 0));
  return result == LIBDEFLATE_SUCCESS;
}

// The natural length of a zlib stream: what zlib produces before it stops, up to the cap.
std::size_t NaturalLength(const TBytes& stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  unsigned char none = 0;
  z.next_in = const_cast<unsigned char*>(stream.empty() ? &none : stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = Scratch();
  z.avail_out = static_cast<uInt>(kOutputCap);
  inflate(&z, Z_FINISH);
  std::size_t length = z.total_out;
  inflateEnd(&z);
  return length;
}

void Xor(TBytes& bytes, const unsigned char* change) {
  if (bytes.empty() || change[2] == 0) return;
  std::size_t at = (change[0] | (change[1] << 8)) % bytes.size();
  bytes[at] ^= change[2];
}

// What zlib says of the stream when it stops: its message, or the status it ends with.
std::string ZlibVerdict(const TBytes& stream, std::size_t size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "inflateInit failed";
  TBytes out(size + 1);
  unsigned char none = 0;
  z.next_in = const_cast<unsigned char*>(stream.empty() ? &none : stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&z, Z_FINISH);
  std::string verdict = z.msg != nullptr ? z.msg : "status " + std::to_string(status);
  verdict += ", " + std::to_string(z.total_out) + " bytes out";
  inflateEnd(&z);
  return verdict;
}

std::string Describe(const TBytes& stream, std::size_t size) {
  std::string text = "zlib: " + ZlibVerdict(stream, size) + "; stream of " +
                     std::to_string(stream.size()) + " bytes, size asked " + std::to_string(size) +
                     ", first bytes:";
  const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < stream.size() && i < 32; ++i) {
    text += ' ';
    text += digits[stream[i] >> 4];
    text += digits[stream[i] & 15];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace unres;
  constexpr std::size_t kControl = 16;
  if (size < kControl) return 0;
  const unsigned char* control = data;
  const unsigned char* body = data + kControl;
  std::size_t bodySize = size - kControl;

  TBytes stream;
  // The length the size asked for is measured from: the decoder that measured the trailer (modes
  // 2 and 3), or what zlib produces from the final stream.
  long natural = -1;
  int mode = control[0] & 3;
  if (mode == 0) {
    stream.assign(body, body + bodySize);
  } else if (mode == 1) {
    stream = Compress(body, bodySize, control);
    Xor(stream, control + 6);
    Xor(stream, control + 9);
  } else {
    TBytes raw(body, body + bodySize);
    Xor(raw, control + 6);
    Xor(raw, control + 9);
    TBytes decoded;
    bool whole = mode == 2 ? RawWithLibdeflate(raw, &decoded) : RawWithZlib(raw, &decoded);
    if (!whole) decoded.clear();
    if (whole) natural = static_cast<long>(decoded.size());
    std::uint32_t adler = Adler32(decoded.data(), decoded.size());
    stream = {0x78, 0x9c};
    stream.insert(stream.end(), raw.begin(), raw.end());
    // The trailer goes after the whole body, which is right after the deflate data when the body
    // is one stream and nothing more.
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back((adler >> shift) & 0xFF);
  }

  if (control[14] < 128 && control[15] != 0 && stream.size() >= 2) {
    unsigned first = control[15];
    unsigned second = stream[1] & 0xE0;
    second += 31 - (first * 256 + second) % 31;
    if (second > 255) second -= 31;
    stream[0] = static_cast<unsigned char>(first);
    stream[1] = static_cast<unsigned char>(second);
  }
  if ((control[13] & 1) != 0) {
    std::size_t cut = (control[13] >> 1) % 16;
    stream.resize(stream.size() > cut ? stream.size() - cut : 0);
  }
  std::size_t trailing = control[12] % 32;
  for (std::size_t i = 0; i < trailing; ++i)
    stream.push_back(bodySize != 0 ? body[i % bodySize] : 0);

  std::size_t asked;
  if (control[14] >= 128) {
    asked = control[15] | ((control[14] & 0x7F) << 8);
  } else {
    if (natural < 0) natural = static_cast<long>(NaturalLength(stream));
    long delta = static_cast<long>(control[14] % 8) - 4;
    asked = static_cast<std::size_t>(natural + delta < 0 ? 0 : natural + delta);
  }

  // Distinct fill patterns, so that bytes a decoder leaves untouched cannot match by accident.
  TBytes fromZlib(asked, 0xA5);
  TBytes fromLibdeflate(asked, 0x5A);
  bool zlibOk = decoders::InflateWithZlib(stream.data(), stream.size(), fromZlib.data(), asked);
  bool libdeflateOk =
      decoders::InflateWithLibdeflate(stream.data(), stream.size(), fromLibdeflate.data(), asked);
  if (zlibOk != libdeflateOk) {
    fuzz::Fail(
        zlibOk ? "zlib decodes what libdeflate refuses" : "libdeflate decodes what zlib refuses",
        Describe(stream, asked));
  }
  if (zlibOk && asked != 0 && std::memcmp(fromZlib.data(), fromLibdeflate.data(), asked) != 0) {
    fuzz::Fail("the decoders produce different bytes", Describe(stream, asked));
  }
  return 0;
}
