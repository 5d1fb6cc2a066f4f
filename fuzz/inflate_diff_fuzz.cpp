// The decoders side by side, zlib's the reference: the project's own must give zlib's true/false
// answer and, on true, its bytes, for every input; so must libdeflate's, but for the kinds of
// stream it is known to accept where zlib refuses (README, Decoder), told apart by the reason the
// own decoder gives. The input is a 16-byte control block and a body.
//
//   control[0] & 7 picks how the stream is made from the body:
//     0  the body is the stream as it is;
//     1  the body is compressed here with zlib (level, window, memory level, strategy and preset
//        dictionary from the control block), then changed as the control block says;
//     2  the body is a raw deflate stream; a zlib header goes in front and an Adler-32 trailer is
//        computed over what libdeflate makes of it, so that a body which one decoder takes for
//        valid reaches the end of both with a matching trailer;
//     3  the same with the trailer computed over what zlib makes of it;
//     4  the same with the trailer computed over what the own decoder makes of it;
//     5  a dynamic block made from the body (below), its trailer computed by zlib;
//     6  the same, its trailer computed by the own decoder;
//     7  the body compressed as in mode 1, its deflate data then changed and cut short (control[5]
//        >> 1 bytes), the trailer computed by zlib (control[5] bit 0 set) or the own decoder.
//   In modes 2 to 7 the natural length is what the measuring decoder produced.
//   A dynamic block (modes 5 and 6) is made of canonical codes whose lengths come from splitting
//   leaves of a complete tree: control[1] + 1 literal/length codes (the end-of-block code among
//   them), control[2] % 31 distance codes, every code-length symbol coded in 4 or 5 bits; then
//   one defect, control[3] % 16 (see TDefect), with control[4] as its parameter; then symbols
//   drawn from the body, ending in the end-of-block code.
//   control[1..4]   level, window bits, memory level, strategy (modes 1 and 7)
//   control[5]      preset dictionary length, taken from the body (mode 1)
//   control[6..11]  two changes: 16-bit position, then a byte to xor there (modes 1..7; in the
//                   deflate data from mode 2 on)
//   control[12]     bytes appended after the stream, copied from the body
//   control[13]     bit 0: cut (control[13] >> 1) % 16 bytes off the end
//   control[14]     the size asked for: the natural length plus a signed delta in -4..3, or, with
//                   bit 7 set, the 15-bit size made of its low 7 bits (high) and control[15]
//   control[15]     with control[14] < 128 and non-zero: a replacement first header byte, the check
//                   bits recomputed (other methods, window sizes, the dictionary flag)
//
// The own decoder is built with the target, so libFuzzer sees its coverage; zlib and libdeflate
// are the system's, seen from this file only. For their coverage too, build zlib's and libdeflate's
// sources (`apt-get source zlib libdeflate`) with `-fsanitize=fuzzer-no-link` and link them in
// place of the system's.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_choice.h"
#include "fuzz_support.h"
#include "inflate/inflate.h"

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

// What the own decoder makes of a raw deflate body, up to the cap; empty unless the body ends
// properly (whatever follows it).
bool RawWithUnres(const TBytes& body, TBytes* out) {
  static unres::decoders::TUnresInflater inflater;
  TBytes stream = {0x78, 0x9c};
  stream.insert(stream.end(), body.begin(), body.end());
  for (int i = 0; i < 4; ++i) stream.push_back(0);
  std::size_t produced = 0;
  unres::decoders::TInflateResult result =
      inflater.Decode(stream.data(), stream.size(), Scratch(), kOutputCap, &produced);
  using R = unres::decoders::TInflateResult;
  bool whole = result == R::kOk || result == R::kDataCheck || result == R::kOutputShort;
  out->assign(Scratch(), Scratch() + (whole ? produced : 0));
  return whole;
}

// Bytes of the body, one at a time, zeros once it is used up.
class TSource {
 public:
  TSource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Empty() const { return at_ >= size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class TBitWriter {
 public:
  void Put(unsigned value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) PutBit((value >> i) & 1);
  }
  // A Huffman codeword goes most significant bit first.
  void PutCode(unsigned code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) PutBit((code >> i) & 1);
  }
  TBytes Finish() {
    if (count_ != 0) bytes_.push_back(static_cast<unsigned char>(acc_));
    return bytes_;
  }

 private:
  void PutBit(unsigned bit) {
    acc_ |= bit << count_;
    if (++count_ == 8) {
      bytes_.push_back(static_cast<unsigned char>(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }
  TBytes bytes_;
  unsigned acc_ = 0;
  unsigned count_ = 0;
};

// The lengths of a complete code of `leaves` codewords of at most 15 bits, made by splitting
// leaves the source picks; one leaf is a single code of length 1.
std::vector<unsigned> TreeLengths(unsigned leaves, TSource& source) {
  std::vector<unsigned> lengths = {0};
  while (lengths.size() < leaves) {
    std::size_t pick = source.Byte() % lengths.size();
    std::size_t tries = 0;
    while (lengths[pick] >= 15 && tries++ < lengths.size()) pick = (pick + 1) % lengths.size();
    if (lengths[pick] >= 15) break;
    unsigned length = ++lengths[pick];
    lengths.push_back(length);
  }
  if (lengths.size() == 1) lengths[0] = 1;
  return lengths;
}

// `count` distinct symbols below `limit`, `first` among them when it is below `limit`.
std::vector<unsigned> PickSymbols(unsigned count, unsigned limit, unsigned first, TSource& source) {
  std::vector<bool> taken(limit, false);
  std::vector<unsigned> symbols;
  if (first < limit) {
    taken[first] = true;
    symbols.push_back(first);
  }
  while (symbols.size() < count && symbols.size() < limit) {
    unsigned symbol = (source.Byte() | source.Byte() << 8) % limit;
    while (taken[symbol]) symbol = (symbol + 1) % limit;
    taken[symbol] = true;
    symbols.push_back(symbol);
  }
  return symbols;
}

// Canonical codewords for a set of lengths (RFC 1951, 3.2.2); over-subscribed sets get codes too.
std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned perLength[16] = {};
  for (unsigned length : lengths) ++perLength[length];
  perLength[0] = 0;
  unsigned next[16] = {};
  unsigned code = 0;
  for (unsigned bits = 1; bits < 16; ++bits) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<unsigned> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// The defects a made block may carry, one at a time.
enum TDefect : unsigned {
  kNone,
  kLengthLonger,        // one length one more: an incomplete code
  kLengthShorter,       // one length one less: over-subscribed
  kNoEndOfBlock,        // the end-of-block code's length 0
  kReservedLength,      // a code for length symbol 286 or 287 (HLIT 287 or 288)
  kReservedDistance,    // a code for distance 30 or 31 (HDIST 31 or 32)
  kCodeLengthCode,      // one code-length code length changed
  kRepeatFirst,         // the first length a repeat of the previous
  kRepeatPastEnd,       // the last repeat runs past the lengths
  kStrayBits,           // random bits among the symbols: unused codewords
  kEmptyDistanceMatch,  // no distance codes, and a match
  kTooFarBack,          // distances past the start of the output
  kAnyLength,           // one length set to anything
  kCountDefects
};

// A zlib-less raw deflate stream: one dynamic block made from the source as the comment at the top
// says, with a stored block of source bytes in front when control[4] bit 7 is set.
TBytes MakeDynamicBlock(const unsigned char* control, TSource& source) {
  unsigned defect = control[3] % 16;
  unsigned parameter = control[4];
  TBitWriter writer;
  std::size_t produced = 0;
  if ((parameter & 0x80) != 0) {
    unsigned length = source.Byte() % 64;
    // Not final, stored, the padding; then LEN, NLEN and the bytes.
    TBytes head = {0, static_cast<unsigned char>(length), 0, static_cast<unsigned char>(~length),
                   0xFF};
    for (unsigned i = 0; i < length; ++i) head.push_back(static_cast<unsigned char>(source.Byte()));
    for (unsigned char byte : head) writer.Put(byte, 8);
    produced = length;
  }

  unsigned litLeaves = control[1] + 1u;
  if (litLeaves > 286) litLeaves = 286;
  unsigned distLeaves = control[2] % 31;
  std::vector<unsigned> litLengths(288, 0);
  std::vector<unsigned> distLengths(32, 0);
  std::vector<unsigned> tree = TreeLengths(litLeaves, source);
  std::vector<unsigned> symbols = PickSymbols(static_cast<unsigned>(tree.size()), 286, 256, source);
  for (std::size_t i = 0; i < symbols.size(); ++i) litLengths[symbols[i]] = tree[i];
  if (distLeaves != 0) {
    tree = TreeLengths(distLeaves, source);
    symbols = PickSymbols(static_cast<unsigned>(tree.size()), 30, 30, source);
    for (std::size_t i = 0; i < symbols.size(); ++i) distLengths[symbols[i]] = tree[i];
  }
  unsigned nlen = 257;
  for (unsigned s = 0; s < 288; ++s)
    if (litLengths[s] != 0 && s + 1 > nlen) nlen = s + 1;
  unsigned ndist = 1;
  for (unsigned s = 0; s < 32; ++s)
    if (distLengths[s] != 0 && s + 1 > ndist) ndist = s + 1;

  auto pickUsed = [&](std::vector<unsigned>& lengths, unsigned limit) -> unsigned* {
    unsigned start = parameter % limit;
    for (unsigned i = 0; i < limit; ++i)
      if (lengths[(start + i) % limit] != 0) return &lengths[(start + i) % limit];
    return nullptr;
  };
  if (defect == kLengthLonger || defect == kLengthShorter || defect == kAnyLength) {
    bool inDistances = (parameter & 0x40) != 0 && distLeaves != 0;
    unsigned* length = inDistances ? pickUsed(distLengths, ndist) : pickUsed(litLengths, nlen);
    if (defect == kLengthLonger && *length < 15) ++*length;
    if (defect == kLengthShorter && *length > 1) --*length;
    if (defect == kAnyLength) *length = source.Byte() % 16;
  } else if (defect == kNoEndOfBlock) {
    litLengths[256] = 0;
  } else if (defect == kReservedLength) {
    unsigned symbol = 286 + (parameter & 1);
    litLengths[symbol] = litLengths[256];
    nlen = symbol + 1;
  } else if (defect == kReservedDistance) {
    unsigned symbol = 30 + (parameter & 1);
    distLengths[symbol] = distLengths[0] != 0 ? distLengths[0] : 5;
    ndist = symbol + 1;
  } else if (defect == kEmptyDistanceMatch) {
    std::fill(distLengths.begin(), distLengths.end(), 0);
    ndist = 1 + parameter % 30;
  }

  // Every code-length symbol gets a code: thirteen of 4 bits, six of 5, the source picking which.
  std::vector<unsigned> preLengths(19, 4);
  std::vector<unsigned> five = PickSymbols(6, 19, 19, source);
  for (unsigned symbol : five) preLengths[symbol] = 5;
  if (defect == kCodeLengthCode) preLengths[parameter % 19] = (parameter >> 3) % 8;
  std::vector<unsigned> preCodes = CanonicalCodes(preLengths);

  writer.Put(1, 1);
  writer.Put(2, 2);
  writer.Put(nlen - 257, 5);
  writer.Put(ndist - 1, 5);
  writer.Put(15, 4);
  static const unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
  for (unsigned symbol : kOrder) writer.Put(preLengths[symbol], 3);

  std::vector<unsigned> all(litLengths.begin(), litLengths.begin() + nlen);
  all.insert(all.end(), distLengths.begin(), distLengths.begin() + ndist);
  auto putPre = [&](unsigned symbol) { writer.PutCode(preCodes[symbol], preLengths[symbol]); };
  if (defect == kRepeatFirst) {
    putPre(16);
    writer.Put(parameter % 4, 2);
  }
  // Runs of zeros as 17 or 18 and of others as 16 when control[4] bit 5 is set.
  bool runs = (parameter & 0x20) != 0;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t run = 1;
    while (i + run < all.size() && all[i + run] == all[i]) ++run;
    if (defect == kRepeatPastEnd && i + run == all.size()) {
      // The last run, written as repeats longer than what is left.
      if ((parameter & 1) != 0 && i > 0) {
        putPre(16);
        writer.Put(3, 2);
      }
      putPre(18);
      writer.Put(127, 7);
      break;
    }
    if (runs && all[i] == 0 && run >= 3) {
      std::size_t take = run > 138 ? 138 : run;
      if (take >= 11) {
        putPre(18);
        writer.Put(static_cast<unsigned>(take - 11), 7);
      } else {
        putPre(17);
        writer.Put(static_cast<unsigned>(take - 3), 3);
      }
      i += take;
    } else if (runs && i > 0 && all[i] == all[i - 1] && run >= 3) {
      std::size_t take = run > 6 ? 6 : run;
      putPre(16);
      writer.Put(static_cast<unsigned>(take - 3), 2);
      i += take;
    } else {
      putPre(all[i]);
      ++i;
    }
  }

  std::vector<unsigned> litCodes = CanonicalCodes(litLengths);
  std::vector<unsigned> distCodes = CanonicalCodes(distLengths);
  std::vector<unsigned> usedLit;
  for (unsigned s = 0; s < nlen; ++s)
    if (litLengths[s] != 0 && s != 256) usedLit.push_back(s);
  std::vector<unsigned> usedDist;
  for (unsigned s = 0; s < ndist; ++s)
    if (distLengths[s] != 0) usedDist.push_back(s);
  static const unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const unsigned kDistBase[30] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  unsigned symbolsLeft = 4096;
  while (!source.Empty() && symbolsLeft-- > 0 && !usedLit.empty()) {
    unsigned pick = source.Byte();
    if (defect == kStrayBits && pick >= 0xF0) {
      writer.Put(source.Byte(), 1 + pick % 8);
      continue;
    }
    unsigned symbol = usedLit[(pick | source.Byte() << 8) % usedLit.size()];
    writer.PutCode(litCodes[symbol], litLengths[symbol]);
    if (symbol < 256) {
      ++produced;
      continue;
    }
    if (symbol >= 286) continue;
    unsigned extra = kLengthExtra[symbol - 257];
    writer.Put(source.Byte(), extra);
    produced += 3;
    if (usedDist.empty()) {
      if (defect == kEmptyDistanceMatch) writer.Put(source.Byte(), 5);
      continue;
    }
    // A distance within the output so far, unless the defect asks for one past it.
    unsigned dist = usedDist[source.Byte() % usedDist.size()];
    if (defect != kTooFarBack) {
      std::size_t tries = 0;
      while (dist < 30 && kDistBase[dist] > produced && tries++ < usedDist.size())
        dist = usedDist[(source.Byte() + tries) % usedDist.size()];
    }
    writer.PutCode(distCodes[dist], distLengths[dist]);
    unsigned distExtra = dist < 4 ? 0 : dist / 2 - 1;
    if (dist < 30) writer.Put(defect == kTooFarBack ? 0xFFFF : 0, distExtra);
  }
  writer.PutCode(litCodes[256], litLengths[256]);
  return writer.Finish();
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

// Before the first input, with the decoder's features as the environment asks.
[[maybe_unused]] const bool kFeaturesChosen = unres::fuzz::ChooseCpuFeatures();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace unres;
  constexpr std::size_t kControl = 16;
  if (size < kControl) return 0;
  const unsigned char* control = data;
  const unsigned char* body = data + kControl;
  std::size_t bodySize = size - kControl;

  TBytes stream;
  // The length the size asked for is measured from: the decoder that measured the trailer (modes
  // 2 to 7), or what zlib produces from the final stream.
  long natural = -1;
  int mode = control[0] & 7;
  if (mode == 0) {
    stream.assign(body, body + bodySize);
  } else if (mode == 1) {
    stream = Compress(body, bodySize, control);
    Xor(stream, control + 6);
    Xor(stream, control + 9);
  } else {
    TBytes raw;
    bool byZlib = mode == 3 || mode == 5 || (mode == 7 && (control[5] & 1) != 0);
    if (mode == 5 || mode == 6) {
      TSource source(body, bodySize);
      raw = MakeDynamicBlock(control, source);
    } else if (mode == 7) {
      TBytes compressed = Compress(body, bodySize, control);
      if (compressed.size() >= 6) raw.assign(compressed.begin() + 2, compressed.end() - 4);
      std::size_t cut = control[5] >> 1;
      raw.resize(raw.size() > cut ? raw.size() - cut : 0);
    } else {
      raw.assign(body, body + bodySize);
    }
    Xor(raw, control + 6);
    Xor(raw, control + 9);
    TBytes decoded;
    bool whole = mode == 2 ? RawWithLibdeflate(raw, &decoded)
                 : byZlib  ? RawWithZlib(raw, &decoded)
                           : RawWithUnres(raw, &decoded);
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
  TBytes fromUnres(asked, 0x3C);
  TBytes fromLibdeflate(asked, 0x5A);
  static decoders::TUnresInflater unresInflater;
  bool zlibOk = decoders::InflateWithZlib(stream.data(), stream.size(), fromZlib.data(), asked);
  decoders::TInflateResult unresResult =
      unresInflater.Decode(stream.data(), stream.size(), fromUnres.data(), asked);
  bool unresOk = unresResult == decoders::TInflateResult::kOk;
  // The reused decoder and a fresh one agree.
  if (unresOk != decoders::InflateWithUnres(stream.data(), stream.size(), fromUnres.data(), asked))
    fuzz::Fail("the own decoder's answer depends on its history", Describe(stream, asked));
  bool libdeflateOk =
      decoders::InflateWithLibdeflate(stream.data(), stream.size(), fromLibdeflate.data(), asked);
  if (zlibOk != unresOk) {
    fuzz::Fail(zlibOk ? "zlib decodes what the own decoder refuses"
                      : "the own decoder decodes what zlib refuses",
               Describe(stream, asked));
  }
  if (zlibOk && asked != 0 && std::memcmp(fromZlib.data(), fromUnres.data(), asked) != 0)
    fuzz::Fail("zlib and the own decoder produce different bytes", Describe(stream, asked));
  // libdeflate accepts, where zlib refuses, the kinds of stream the README lists: they are the
  // own decoder's reasons below. Anything else is a new difference.
  using R = decoders::TInflateResult;
  bool known = unresResult == R::kTooManyCodes || unresResult == R::kLiteralLengthCode ||
               unresResult == R::kDistanceCode || unresResult == R::kRepeatPastEnd;
  if (zlibOk != libdeflateOk && !(libdeflateOk && known)) {
    fuzz::Fail(
        zlibOk ? "zlib decodes what libdeflate refuses" : "libdeflate decodes what zlib refuses",
        Describe(stream, asked));
  }
  if (zlibOk && asked != 0 && std::memcmp(fromZlib.data(), fromLibdeflate.data(), asked) != 0) {
    fuzz::Fail("the decoders produce different bytes", Describe(stream, asked));
  }
  return 0;
}
