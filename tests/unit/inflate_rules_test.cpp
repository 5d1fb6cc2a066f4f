// The project's own decoder against zlib, rule by rule: one small stream per decision zlib takes,
// with zlib's own answer (its message, or how it stops) and the reason the own decoder gives; then
// real streams with flipped bits, cuts and recomputed trailers, where the two must agree in answer
// and bytes. Built for both targets, so that the 32-bit bit buffer is held to the same table; each
// test runs every form of the decoder the processor can (cpu_forms.h).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_forms.h"
#include "inflate/inflate.h"
#include "inflate/inflate_split.h"
#include "support/deflate_streams.h"
#include "support/zlib_streams.h"

namespace unres::decoders {
namespace {

using R = TInflateResult;

// How zlib's inflateInit and one inflate(Z_FINISH) into `size` bytes end: its message, or
// "end N" (the stream ended after N bytes), or "status S".
std::string ZlibOutcome(const std::string& stream, std::size_t size) {
  // Value-initialising leaves zalloc, zfree and opaque null, which makes zlib use its own
  // allocator, and leaves msg null, so a message found later was set by zlib.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "no init";
  // The spare byte gives the buffer real storage even at size 0; avail_out still offers zlib only
  // `size` bytes.
  std::string out(size + 1, '\0');
  unsigned char none = 0;
  z.next_in =
      stream.empty() ? &none : reinterpret_cast<unsigned char*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(size);
  // One Z_FINISH call has all the input and all the room there is, so running out of either gives
  // Z_BUF_ERROR (-5). zlib's answer therefore cannot tell a full output from missing input; only
  // the own decoder's reason does.
  int status = inflate(&z, Z_FINISH);
  // The message is looked at first because it says more than the status. A preset dictionary and a
  // buffer error set no message and come out as "status 2" and "status -5".
  std::string outcome = z.msg != nullptr         ? std::string(z.msg)
                        : status == Z_STREAM_END ? "end " + std::to_string(z.total_out)
                                                 : "status " + std::to_string(status);
  inflateEnd(&z);
  return outcome;
}

// Canonical codewords (RFC 1951, 3.2.2) of a set of lengths.
std::vector<std::uint32_t> Codes(const std::vector<int>& lengths) {
  int perLength[16] = {};
  for (int length : lengths) ++perLength[length];
  // Absent symbols have length 0 and take no codeword; counting them would shift the first code of
  // every length.
  perLength[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    // The first code of a length follows the last one of the length before, with a bit appended.
    // For lengths {1, 2, 2}: next[1] = 0, next[2] = (0 + 1) << 1 = 2, so the codes are 0, 10 and
    // 11.
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  // Nothing checks that the set is a proper code, because the refusal rows need bad ones: {1, 1,
  // 1} yields 0, 1 and 2, the last too wide for its one bit.
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// A dynamic block header and the codes it declares. By default the code lengths are written one
// symbol each with a complete code-length code (symbols 0-12 in 4 bits, 13-18 in 5).
struct TDynamic {
  // Code lengths indexed by symbol, 0 for a symbol without a code. The vector sizes are also the
  // counts declared in the header unless the fields below override them.
  std::vector<int> lit;
  std::vector<int> dist;
  // 13 codes of 4 bits and 6 of 5 bits fill the code space exactly: 13/16 + 6/32 = 1.
  std::vector<int> pre = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
  // Code-length symbols with their extra bits, written in place of the lengths above.
  std::vector<std::pair<int, int>> lengthSymbols = {};
  int declaredLit = 0;   // HLIT + 257 to declare, when not lit.size()
  int declaredDist = 0;  // HDIST + 1
};

// Appends blocks to a bit writer it only borrows, so several blocks can follow each other in one
// stream. Fixed() or Dynamic() must come before symbols are written: each replaces the code tables
// that Symbol(), Distance() and Match() look up, while Stored() leaves them alone.
class TBlockWriter {
 public:
  explicit TBlockWriter(test::TBitWriter& bits) : bits_(bits) {}

  void Fixed(bool final) {
    bits_.Bits(final ? 1 : 0, 1);
    bits_.Bits(1, 2);
    // All 288 lengths are needed although 286 and 287 stand for nothing: they take 8-bit
    // codewords, and without them the 9-bit codes would start at (48 + 150) << 1 = 396 instead of
    // 400.
    lit_.assign(288, 8);
    for (int s = 144; s < 256; ++s) lit_[s] = 9;
    for (int s = 256; s < 280; ++s) lit_[s] = 7;
    // Likewise 32 distance lengths, so that the 5-bit code is complete, though symbols 30 and 31
    // are reserved.
    dist_.assign(32, 5);
    litCodes_ = Codes(lit_);
    distCodes_ = Codes(dist_);
  }

  // Writes the header in the order inflate reads it: the counts, the code-length code, then the
  // literal/length and distance lengths as one run. Nothing is validated, so a row can declare any
  // broken set it wants refused.
  void Dynamic(bool final, const TDynamic& d) {
    bits_.Bits(final ? 1 : 0, 1);
    bits_.Bits(2, 2);
    int nlen = d.declaredLit != 0 ? d.declaredLit : static_cast<int>(d.lit.size());
    int ndist = d.declaredDist != 0 ? d.declaredDist : static_cast<int>(d.dist.size());
    // Five bits can declare 257 to 288 codes, which is how a row gets to announce 287, one more
    // than the 286 allowed.
    bits_.Bits(nlen - 257, 5);
    bits_.Bits(ndist - 1, 5);
    static const int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
    // All 19 code-length lengths are sent, without trimming trailing zeros, so this count is the
    // constant 15. Each takes 3 bits, which limits the entries of `pre` to 7.
    bits_.Bits(19 - 4, 4);
    for (int symbol : kOrder) bits_.Bits(d.pre[symbol], 3);
    std::vector<std::uint32_t> preCodes = Codes(d.pre);
    auto pre = [&](int symbol) { bits_.Code(preCodes[symbol], d.pre[symbol]); };
    if (d.lengthSymbols.empty()) {
      for (int length : d.lit) pre(length);
      for (int length : d.dist) pre(length);
    } else {
      // Extra bits of the repeat symbols: 16 repeats the previous length 3 to 6 times (2 bits), 17
      // writes 3 to 10 zeros (3 bits), 18 writes 11 to 138 zeros (7 bits).
      static const int kExtra[3] = {2, 3, 7};
      for (auto [symbol, extra] : d.lengthSymbols) {
        pre(symbol);
        if (symbol >= 16) bits_.Bits(extra, kExtra[symbol - 16]);
      }
    }
    // The body is encoded from `lit` and `dist` even when `lengthSymbols` was what went into the
    // header, so in a row meant to be accepted the two must spell the same lengths.
    lit_ = d.lit;
    dist_ = d.dist;
    litCodes_ = Codes(lit_);
    distCodes_ = Codes(dist_);
  }

  // LEN goes out low byte first, followed by its complement NLEN. LEN has 16 bits, so `content`
  // may hold at most 65535 bytes.
  void Stored(bool final, const std::string& content) {
    bits_.Bits(final ? 1 : 0, 1);
    bits_.Bits(0, 2);
    auto length = static_cast<std::uint32_t>(content.size());
    bits_.Byte(length & 0xFF);
    bits_.Byte(length >> 8);
    bits_.Byte(~length & 0xFF);
    bits_.Byte((~length >> 8) & 0xFF);
    for (char c : content) bits_.Byte(static_cast<unsigned char>(c));
  }

  // For bit patterns that no declared codeword covers, such as the unused half of a one-code set.
  void Raw(std::uint32_t value, int count) { bits_.Bits(value, count); }
  // A symbol the code has no room for writes nothing: its rows fail before reaching it.
  void Symbol(int symbol) {
    if (static_cast<std::size_t>(symbol) < lit_.size()) bits_.Code(litCodes_[symbol], lit_[symbol]);
  }
  void Literals(const std::string& text) {
    for (char c : text) Symbol(static_cast<unsigned char>(c));
  }
  void Distance(int symbol) {
    if (static_cast<std::size_t>(symbol) < dist_.size())
      bits_.Code(distCodes_[symbol], dist_[symbol]);
  }
  // A match of length symbol `lengthSymbol` (with its extra bits) at distance symbol `distSymbol`.
  void Match(int lengthSymbol, int distSymbol, std::uint32_t lengthExtra = 0, int lengthBits = 0,
             std::uint32_t distExtra = 0, int distBits = 0) {
    // Deflate fixes this order: length codeword, its extra bits, distance codeword, its extra
    // bits. The caller supplies the extra-bit counts; they are not derived from the symbols, and a
    // wrong count would shift everything after it.
    Symbol(lengthSymbol);
    bits_.Bits(lengthExtra, lengthBits);
    Distance(distSymbol);
    bits_.Bits(distExtra, distBits);
  }
  void End() { Symbol(256); }

 private:
  test::TBitWriter& bits_;
  std::vector<int> lit_;
  std::vector<int> dist_;
  std::vector<std::uint32_t> litCodes_;
  std::vector<std::uint32_t> distCodes_;
};

// Literal/length lengths of 2 bits for 'a', 'b', the end of block and length 3 (symbol 257): a
// complete code; distances 1 and 2 in 1 bit each.
TDynamic SmallCodes() {
  TDynamic d;
  d.lit.assign(258, 0);
  // Four codes of 2 bits use up the space (4 * 1/4 = 1): 'a' is 00, 'b' 01, the end of block 10
  // and symbol 257 11. Rows break a rule by changing one of these lengths.
  d.lit['a'] = d.lit['b'] = d.lit[256] = d.lit[257] = 2;
  d.dist = {1, 1};
  return d;
}

// The zlib header of the window size `cinfo`, with its check bits.
std::string Header(int cinfo, bool dictionary = false) {
  // The low four bits are method 8, deflate; the high four give a window of 2^(cinfo + 8) bytes,
  // so 0 means 256 and 7 means 32768.
  int cmf = cinfo << 4 | 8;
  int flg = dictionary ? 0x20 : 0;
  // Brings the two bytes, read as one big-endian number, to a multiple of 31. Header(7) has 0x7800
  // % 31 = 30 and adds 1, giving 78 01. At remainder 0 it adds 31, still a multiple and still
  // within the five check bits: Header(7, true) gives 78 3F.
  flg += 31 - (cmf * 256 + flg) % 31;
  return {static_cast<char>(cmf), static_cast<char>(flg)};
}

// Replaces the two header bytes ZlibWrap wrote and keeps the Adler-32 behind the data, so that the
// header is the only thing that differs.
std::string WithTrailer(const std::string& header, const std::string& deflate,
                        const std::string& content) {
  return header + test::ZlibWrap(deflate, content).substr(2);
}

// One decision: a stream, the output size offered for it, and both decoders' answers. `size` may
// differ from the true length on purpose, and `output` is compared only when `own` is kOk.
struct TRow {
  std::string what;
  std::string stream;
  std::size_t size;
  std::string zlib;  // zlib's outcome, as ZlibOutcome writes it
  R own;
  std::string output = {};
};

std::vector<TRow> Rows() {
  std::vector<TRow> rows;
  auto add = [&rows](std::string what, const std::string& deflate, const std::string& content,
                     std::size_t size, std::string zlib, R own) {
    rows.push_back(
        {std::move(what), test::ZlibWrap(deflate, content), size, std::move(zlib), own, content});
  };
  // One final block of fixed codes: what `body` writes, then the end of block.
  auto fixed = [](auto body) {
    test::TBitWriter bits;
    TBlockWriter block(bits);
    block.Fixed(true);
    body(block);
    block.End();
    return bits.Bytes();
  };
  // One final dynamic block: its header, then what `body` writes (the end of block included).
  auto dynamic = [](const TDynamic& d, auto body) {
    test::TBitWriter bits;
    TBlockWriter block(bits);
    block.Dynamic(true, d);
    body(block);
    return bits.Bytes();
  };
  auto abab = [](TBlockWriter& b) {
    b.Literals("ab");
    b.Match(257, 1);
    b.End();
  };
  const std::string abc = fixed([](TBlockWriter& b) { b.Literals("abc"); });
  const std::string abcStream = test::ZlibWrap(abc, "abc");
  auto stored = [](const std::string& content) {
    test::TBitWriter bits;
    TBlockWriter(bits).Stored(true, content);
    return bits.Bytes();
  };

  // Accepted.
  add("fixed codes", abc, "abc", 3, "end 3", R::kOk);
  add("stored block", stored("stored"), "stored", 6, "end 6", R::kOk);
  add("dynamic codes", dynamic(SmallCodes(), abab), "ababa", 5, "end 5", R::kOk);
  {
    // The codes whose tables take the most entries, the root and its subtables (2340 of the
    // literal/length table, 400 of the distance table), the longest codewords at the low symbols.
    auto lengths = [](std::initializer_list<std::pair<int, int>> runs) {
      std::vector<int> all;
      for (auto [length, count] : runs) all.insert(all.end(), count, length);
      return all;
    };
    TDynamic largest;
    largest.lit =
        lengths({{15, 162}, {14, 9}, {13, 9}, {12, 101}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}});
    largest.dist = lengths({{15, 2},
                            {14, 1},
                            {13, 1},
                            {12, 1},
                            {11, 9},
                            {10, 9},
                            {9, 1},
                            {6, 1},
                            {5, 1},
                            {4, 1},
                            {3, 1},
                            {2, 1},
                            {1, 1}});
    add("dynamic codes of the largest tables",
        dynamic(largest,
                [](TBlockWriter& b) {
                  b.Literals("ab");
                  b.Match(257, 1);
                  b.Match(285, 0);
                  b.Match(284, 0, 30, 5);
                  b.End();
                }),
        "ababa" + std::string(258 + 257, 'a'), 5 + 258 + 257, "end 520", R::kOk);
  }
  {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i * i % 97) + "\n";
    rows.push_back({"made by zlib", test::ZlibCompress(text, 9), text.size(),
                    "end " + std::to_string(text.size()), R::kOk, text});
  }
  rows.push_back({"bytes after the trailer", abcStream + "junk", 3, "end 3", R::kOk, "abc"});
  {
    test::TBitWriter bits;
    TBlockWriter block(bits);
    block.Fixed(false);
    block.Literals("abc");
    block.End();
    block.Fixed(false);
    block.End();
    block.Stored(true, "");
    add("empty blocks after the output is full", bits.Bytes(), "abc", 3, "end 3", R::kOk);
  }
  {
    test::TBitWriter bits;
    bits.Bits(1, 1);
    bits.Bits(0, 2);
    bits.Bits(0x1F, 5);
    for (int byte : {1, 0, 0xFE, 0xFF, int{'z'}}) bits.Byte(static_cast<unsigned char>(byte));
    add("padding bits set before a stored block", bits.Bytes(), "z", 1, "end 1", R::kOk);
  }
  {
    // zlib checks distances against the output only, not against the window the header declares.
    std::string prefix(1000, '\0');
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<char>('a' + i % 26);
    test::TBitWriter bits;
    TBlockWriter block(bits);
    block.Stored(false, prefix);
    block.Fixed(true);
    block.Match(257, 19, 0, 0, 1000 - 769, 8);
    block.End();
    std::string content = prefix + prefix.substr(0, 3);
    rows.push_back({"a 256-byte window declared, distance 1000 used",
                    WithTrailer(Header(0), bits.Bytes(), content), content.size(), "end 1003",
                    R::kOk, content});
  }
  add("a distance back to the first byte", fixed([](TBlockWriter& b) {
        b.Literals("ab");
        b.Match(257, 1);
      }),
      "ababa", 5, "end 5", R::kOk);
  add("length symbol 284 with 31 in its extra bits (258)", fixed([](TBlockWriter& b) {
        b.Literals("a");
        b.Match(284, 0, 31, 5);
      }),
      std::string(259, 'a'), 259, "end 259", R::kOk);
  {
    // The lengths of 'a', 'b', end of block and 257, then a repeat of that last 2 running into
    // the four distance lengths.
    TDynamic d = SmallCodes();
    d.dist = {2, 2, 2, 2};
    d.lengthSymbols = {{18, 97 - 11}, {2, 0}, {2, 0}, {18, 127},
                       {18, 19 - 11}, {2, 0}, {2, 0}, {16, 1}};
    add("a repeat from the literal/length into the distance lengths", dynamic(d, abab), "ababa", 5,
        "end 5", R::kOk);
  }
  TDynamic endOnly;
  endOnly.lit.assign(257, 0);
  endOnly.lit[256] = 1;
  endOnly.dist = {0};
  add("one literal/length code of 1 bit, no distance codes",
      dynamic(endOnly, [](TBlockWriter& b) { b.End(); }), "", 0, "end 0", R::kOk);
  TDynamic oneDistance = SmallCodes();
  oneDistance.dist = {1};
  add("one distance code of 1 bit",
      dynamic(oneDistance,
              [](TBlockWriter& b) {
                b.Literals("a");
                b.Match(257, 0);
                b.End();
              }),
      "aaaa", 4, "end 4", R::kOk);
  TDynamic noDistances = SmallCodes();
  noDistances.dist = {0};
  add("no distance codes, literals only",
      dynamic(noDistances,
              [](TBlockWriter& b) {
                b.Literals("ab");
                b.End();
              }),
      "ab", 2, "end 2", R::kOk);

  // The header.
  auto withHeader = [&rows, &abc](std::string what, const std::string& header, std::string zlib,
                                  R own) {
    rows.push_back({std::move(what), WithTrailer(header, abc, "abc"), 3, std::move(zlib), own});
  };
  withHeader("header check bits wrong", "\x78\x9d", "incorrect header check", R::kHeaderCheck);
  withHeader("method 7", "\x77\x85", "unknown compression method", R::kMethod);
  withHeader("window size 8 (CINFO)", Header(8), "invalid window size", R::kWindowSize);
  withHeader("a preset dictionary", Header(7, true), "status 2", R::kDictionary);

  // Block headers.
  {
    test::TBitWriter bits;
    bits.Bits(1, 1);
    bits.Bits(3, 2);
    bits.Bits(0, 13);
    add("block type 3", bits.Bytes(), "", 0, "invalid block type", R::kBlockType);
  }
  {
    std::string deflate = stored("abc");
    deflate[3] = 0x00;
    add("stored LEN and NLEN disagree", deflate, "abc", 3, "invalid stored block lengths",
        R::kStoredLengths);
  }
  {
    TDynamic d = SmallCodes();
    d.lit.resize(287, 0);
    add("287 literal/length codes declared", dynamic(d, abab), "ababa", 5,
        "too many length or distance symbols", R::kTooManyCodes);
    d = SmallCodes();
    d.dist.resize(31, 0);
    add("31 distance codes declared", dynamic(d, abab), "ababa", 5,
        "too many length or distance symbols", R::kTooManyCodes);
  }
  auto withPre = [](std::vector<int> pre) {
    TDynamic d = SmallCodes();
    d.pre = std::move(pre);
    d.lengthSymbols = {{0, 0}};
    return d;
  };
  add("code-length code over-subscribed",
      dynamic(withPre({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), abab), "ababa", 5,
      "invalid code lengths set", R::kCodeLengthsSet);
  add("code-length code incomplete",
      dynamic(withPre({2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), abab), "ababa", 5,
      "invalid code lengths set", R::kCodeLengthsSet);
  add("code-length code of one code of 1 bit",
      dynamic(withPre({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), abab), "ababa", 5,
      "invalid code lengths set", R::kCodeLengthsSet);
  {
    // zlib takes a code-length code without codes, reads every length as 0 from one bit each,
    // and then finds no end-of-block code.
    TDynamic d = withPre(std::vector<int>(19, 0));
    add("code-length code without codes",
        dynamic(d,
                [](TBlockWriter& b) {
                  for (int i = 0; i < 300; ++i) b.Raw(0, 1);
                }),
        "", 0, "invalid code -- missing end-of-block", R::kMissingEndOfBlock);
  }
  {
    TDynamic d = SmallCodes();
    d.lengthSymbols = {{16, 0}};
    add("a repeat of the previous length first", dynamic(d, abab), "ababa", 5,
        "invalid bit length repeat", R::kRepeatFirst);
    d.lengthSymbols = {{18, 97 - 11}, {2, 0}, {2, 0}, {18, 127}, {18, 19 - 11},
                       {2, 0},        {2, 0}, {1, 0}, {18, 127}};
    add("a repeat past the declared lengths", dynamic(d, abab), "ababa", 5,
        "invalid bit length repeat", R::kRepeatPastEnd);
  }
  {
    TDynamic d = SmallCodes();
    d.lit.resize(259, 0);
    d.lit[256] = 0;
    d.lit[258] = 2;
    add("no end-of-block code", dynamic(d, [](TBlockWriter& b) { b.Literals("ab"); }), "ab", 2,
        "invalid code -- missing end-of-block", R::kMissingEndOfBlock);
  }
  auto litSet = [&](std::string what, auto change) {
    TDynamic d = SmallCodes();
    change(d);
    add(std::move(what), dynamic(d, abab), "ababa", 5, "invalid literal/lengths set",
        R::kLiteralLengthsSet);
  };
  litSet("literal/length code over-subscribed", [](TDynamic& d) { d.lit['c'] = 2; });
  litSet("literal/length code incomplete", [](TDynamic& d) { d.lit[257] = 0; });
  litSet("one literal/length code of 2 bits", [](TDynamic& d) {
    d.lit.assign(258, 0);
    d.lit[256] = 2;
  });
  add("the unused codeword of a one-code literal/length code",
      dynamic(endOnly, [](TBlockWriter& b) { b.Raw(1, 1); }), "", 0, "invalid literal/length code",
      R::kLiteralLengthCode);
  auto distSet = [&](std::string what, std::vector<int> dist) {
    TDynamic d = SmallCodes();
    d.dist = std::move(dist);
    add(std::move(what), dynamic(d, abab), "ababa", 5, "invalid distances set", R::kDistancesSet);
  };
  distSet("distance code over-subscribed", {1, 1, 1});
  distSet("distance code incomplete", {1, 2});
  distSet("one distance code of 2 bits", {2});
  add("the unused codeword of a one-code distance code",
      dynamic(oneDistance,
              [](TBlockWriter& b) {
                b.Literals("a");
                b.Symbol(257);
                b.Raw(1, 1);
                b.End();
              }),
      "aaaa", 4, "invalid distance code", R::kDistanceCode);
  add("a match without distance codes",
      dynamic(noDistances,
              [](TBlockWriter& b) {
                b.Literals("a");
                b.Symbol(257);
                b.Raw(0, 5);
                b.End();
              }),
      "aaaa", 4, "invalid distance code", R::kDistanceCode);
  for (const test::TReservedCodeStream& c : test::ReservedCodeStreams()) {
    std::string what = c.what;
    bool length = what.find("length symbol") == 0;
    bool distance = what.find("distance code") == 0;
    if (!length && !distance) continue;  // the declared counts are rows above
    rows.push_back({"fixed codes, " + what, c.stream, c.lenient.size(),
                    length ? "invalid literal/length code" : "invalid distance code",
                    length ? R::kLiteralLengthCode : R::kDistanceCode});
  }
  add("a distance past the start of the output", fixed([](TBlockWriter& b) {
        b.Literals("ab");
        b.Match(257, 2);
      }),
      "ababab", 5, "invalid distance too far back", R::kDistanceTooFar);
  add("a match before any output", fixed([](TBlockWriter& b) { b.Match(257, 0); }), "aaa", 3,
      "invalid distance too far back", R::kDistanceTooFar);

  // The trailer, the size, the input's end.
  {
    std::string stream = abcStream;
    stream.back() = static_cast<char>(stream.back() ^ 1);
    rows.push_back({"Adler-32 wrong", stream, 3, "incorrect data check", R::kDataCheck});
  }
  rows.push_back({"a literal past the size", abcStream, 2, "status -5", R::kOutputFull});
  add("a match past the size", dynamic(SmallCodes(), abab), "ababa", 4, "status -5",
      R::kOutputFull);
  add("a stored block past the size", stored("stored"), "stored", 5, "status -5", R::kOutputFull);
  rows.push_back({"the stream ends short of the size", abcStream, 4, "end 3", R::kOutputShort});
  rows.push_back({"input ends inside the trailer", abcStream.substr(0, abcStream.size() - 1), 3,
                  "status -5", R::kInputEnds});
  rows.push_back(
      {"input ends inside a block", abcStream.substr(0, 4), 3, "status -5", R::kInputEnds});
  {
    std::string stream = test::ZlibWrap(stored("stored"), "stored");
    rows.push_back(
        {"input ends inside a stored block", stream.substr(0, 10), 6, "status -5", R::kInputEnds});
  }
  rows.push_back({"input ends inside the header", "\x78", 0, "status -5", R::kInputEnds});
  return rows;
}

TEST(OwnInflate, TakesZlibsDecisionOnEveryRule) {
  for (TCpuFeatures form : CpuForms()) {
    SCOPED_TRACE(FormName(form));
    TCpuFormScope scope(form);
    TUnresInflater reused;
    for (const TRow& row : Rows()) {
      EXPECT_EQ(ZlibOutcome(row.stream, row.size), row.zlib) << row.what;
      std::string out(row.size, '\x5A');
      auto* data = reinterpret_cast<unsigned char*>(out.data());
      auto* in = reinterpret_cast<const unsigned char*>(row.stream.data());
      EXPECT_EQ(reused.Decode(in, row.stream.size(), data, out.size()), row.own) << row.what;
      if (row.own == R::kOk) {
        EXPECT_EQ(out, row.output) << row.what;
      }
      std::string fresh(row.size, '\x3C');
      EXPECT_EQ(InflateWithUnres(in, row.stream.size(),
                                 reinterpret_cast<unsigned char*>(fresh.data()), fresh.size()),
                row.own == R::kOk)
          << row.what;
    }
  }
}

// Decodes `stream` with a fresh own decoder in every form and with zlib into `size` bytes;
// both must accept it with the same bytes.
void ExpectSameAsZlib(const std::string& stream, std::size_t size, const std::string& what) {
  std::string fromZlib(size, '\x5A');
  auto* in = reinterpret_cast<const unsigned char*>(stream.data());
  ASSERT_TRUE(
      InflateWithZlib(in, stream.size(), reinterpret_cast<unsigned char*>(fromZlib.data()), size))
      << what;
  for (TCpuFeatures form : CpuForms()) {
    TCpuFormScope scope(form);
    TUnresInflater own;
    std::string fromOwn(size, '\x3C');
    EXPECT_EQ(own.Decode(in, stream.size(), reinterpret_cast<unsigned char*>(fromOwn.data()), size),
              R::kOk)
        << what << ", " << FormName(form);
    EXPECT_EQ(fromOwn, fromZlib) << what << ", " << FormName(form);
  }
}

// The length symbol of a match length and its extra bits; the same of a distance.
struct TCoded {
  int symbol;
  std::uint32_t extra;
  int bits;
};
TCoded LengthCode(int length) {
  static const int kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  int s = 28;
  while (kBase[s] > length) --s;
  int bits = s < 8 || s == 28 ? 0 : s / 4 - 1;
  return {257 + s, static_cast<std::uint32_t>(length - kBase[s]), bits};
}
TCoded DistanceCode(int distance) {
  int s = 0;
  int base = 1;
  for (;;) {
    int bits = s < 4 ? 0 : s / 2 - 1;
    if (distance < base + (1 << bits))
      return {s, static_cast<std::uint32_t>(distance - base), bits};
    base += 1 << bits;
    ++s;
  }
}

// Runs of matches back to back, of every short distance and of lengths from 3 up, each after
// `distance` literals: the copies by bytes, by repeated words of a short period and by wide
// words, and the change from one to the other from match to match.
TEST(OwnInflate, CopiesMatchesOfEveryShortDistance) {
  test::TBitWriter bits;
  TBlockWriter block(bits);
  block.Fixed(true);
  std::string content;
  for (int distance = 1; distance <= 70; ++distance) {
    for (int i = 0; i < distance; ++i) {
      char c = static_cast<char>('a' + (distance * 7 + i) % 26);
      block.Literals(std::string(1, c));
      content += c;
    }
    for (int length : {3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 39, 40, 41, 100, 258, 3, 3}) {
      TCoded l = LengthCode(length);
      TCoded d = DistanceCode(distance);
      block.Match(l.symbol, d.symbol, l.extra, l.bits, d.extra, d.bits);
      for (int i = 0; i < length; ++i) content += content[content.size() - distance];
    }
  }
  block.End();
  ExpectSameAsZlib(test::ZlibWrap(bits.Bytes(), content), content.size(), "runs of matches");
}

// A match ending at each number of bytes before the output's end, from none to past what the
// copies may write beyond a match, at distances and lengths on either side of the copies' forms
// and blocks: the decoder writes nothing past the output it was given, in every form.
TEST(OwnInflate, CopiesWriteNothingPastTheOutput) {
  constexpr std::size_t kGuard = 64;
  for (TCpuFeatures form : CpuForms()) {
    TCpuFormScope scope(form);
    TUnresInflater own;
    for (int distance : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 39, 40, 41, 47, 48}) {
      for (int length : {3, 5, 8, 9, 16, 17, 38, 39, 40, 41, 48, 79, 80, 81, 258}) {
        for (int tail = 0; tail <= 48; ++tail) {
          test::TBitWriter bits;
          TBlockWriter block(bits);
          block.Fixed(true);
          std::string content;
          for (int i = 0; i < distance + tail; ++i) {
            if (i == distance) {
              TCoded l = LengthCode(length);
              TCoded d = DistanceCode(distance);
              block.Match(l.symbol, d.symbol, l.extra, l.bits, d.extra, d.bits);
              for (int k = 0; k < length; ++k) content += content[content.size() - distance];
            }
            char c = static_cast<char>('a' + (i * 5) % 26);
            block.Literals(std::string(1, c));
            content += c;
          }
          if (tail == 0) {
            TCoded l = LengthCode(length);
            TCoded d = DistanceCode(distance);
            block.Match(l.symbol, d.symbol, l.extra, l.bits, d.extra, d.bits);
            for (int k = 0; k < length; ++k) content += content[content.size() - distance];
          }
          block.End();
          const std::string stream = test::ZlibWrap(bits.Bytes(), content);
          std::string output(content.size() + kGuard, '\x3C');
          EXPECT_EQ(own.Decode(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                               reinterpret_cast<unsigned char*>(output.data()), content.size()),
                    R::kOk);
          EXPECT_EQ(output.substr(0, content.size()), content);
          EXPECT_EQ(output.substr(content.size()), std::string(kGuard, '\x3C'));
          if (HasFailure()) {
            ADD_FAILURE() << FormName(form) << ": length " << length << " at distance " << distance
                          << ", " << tail << " bytes before the end";
            return;
          }
        }
      }
    }
  }
}

// Dynamic blocks of codes of few codewords to many (sorted by insertion up to a point, then by
// counting), the codewords at symbols spread over the alphabet.
TEST(OwnInflate, DecodesCodesOfFewAndManyCodewords) {
  for (int codewords : {2, 3, 4, 7, 8, 9, 23, 24, 25, 26, 40, 100, 257}) {
    // A complete code: from two codewords of 1 bit, a shortest one split until there are
    // enough, so that the lengths differ by at most one.
    std::vector<int> lengths = {1, 1};
    while (static_cast<int>(lengths.size()) < codewords) {
      auto shortest = std::min_element(lengths.begin(), lengths.end());
      int length = *shortest + 1;
      *shortest = length;
      lengths.push_back(length);
    }
    TDynamic d;
    d.lit.assign(286, 0);
    d.dist = {1, 1};
    std::vector<int> symbols;
    for (int i = 0; i + 1 < codewords; ++i) symbols.push_back(i * 255 / std::max(1, codewords - 2));
    symbols.push_back(256);
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    if (static_cast<int>(symbols.size()) < codewords) continue;
    for (int i = 0; i < codewords; ++i) d.lit[symbols[i]] = lengths[codewords - 1 - i];
    test::TBitWriter bits;
    TBlockWriter block(bits);
    block.Dynamic(true, d);
    std::string content;
    for (int i = 0; i < 300; ++i) {
      int symbol = symbols[(i * 7) % (codewords - 1)];
      if (symbol == 256) continue;
      block.Symbol(symbol);
      content += static_cast<char>(symbol);
    }
    block.End();
    ExpectSameAsZlib(test::ZlibWrap(bits.Bytes(), content), content.size(),
                     std::to_string(codewords) + " codewords");
  }
}

// Blocks whose longest codewords differ, one after another in one stream: each block's tables
// have roots as wide as its own longest codes (up to the full width, with subtables past it), so a
// width left over from the block before, or a root read at another width than it was built at,
// decodes the wrong symbols or refuses the stream. Each block is long enough for the bulk of the
// decoder to run.
TEST(OwnInflate, DecodesBlocksOfShortAndLongCodesInTurn) {
  // 'a' to 'n', the end of block and length 3 (symbol 257) in codewords of 1 to 15 bits (two of
  // 15: a complete code); distances 1 to 256 (symbols 0 to 15) the same.
  TDynamic longCodes;
  longCodes.lit.assign(258, 0);
  for (int i = 0; i < 14; ++i) longCodes.lit['a' + i] = i + 1;
  longCodes.lit[257] = 15;
  longCodes.lit[256] = 15;
  longCodes.dist.assign(16, 0);
  for (int i = 0; i < 15; ++i) longCodes.dist[i] = i + 1;
  longCodes.dist[15] = 15;
  // Only the end of block, in one bit, and no distance code.
  TDynamic endOnly;
  endOnly.lit.assign(257, 0);
  endOnly.lit[256] = 1;
  endOnly.dist = {0};
  const TDynamic smallCodes = SmallCodes();
  struct TCase {
    const char* what;
    const char* blocks;  // s: small codes, l: long codes, e: only the end of block, f: fixed
  };
  const TCase cases[] = {
      {"short then long", "sl"},
      {"long then short", "ls"},
      {"empty between long", "lel"},
      {"empty, short, long, fixed, short", "eslfs"},
      {"fixed between short and long", "sflfe"},
  };
  for (const TCase& c : cases) {
    test::TBitWriter bits;
    TBlockWriter block(bits);
    std::string content;
    std::mt19937 random(7);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
    auto literal = [&](char byte) {
      block.Symbol(static_cast<unsigned char>(byte));
      content += byte;
    };
    // A match of 3 at distance symbol `symbol` (the extra bits 0): 1, 2, 3, 4, 5, 7, 9, 13, ...
    auto match = [&](int symbol) {
      static const int kBase[16] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193};
      const int extra = symbol < 4 ? 0 : symbol / 2 - 1;
      block.Match(257, symbol, 0, 0, 0, extra);
      for (int i = 0; i < 3; ++i) content += content[content.size() - kBase[symbol]];
    };
    // Literals from `byte` and matches at the first `distances` distance symbols, once the
    // history reaches 256 bytes: every codeword length comes up, the longest as often as the
    // shortest.
    auto symbols = [&](int distances, auto byte) {
      for (int i = 0; i < 3000; ++i) {
        if (content.size() >= 256 && random() % 3 == 0)
          match(static_cast<int>(random() % distances));
        else
          literal(byte());
      }
    };
    const std::size_t last = std::strlen(c.blocks) - 1;
    for (std::size_t b = 0; b <= last; ++b) {
      const bool final = b == last;
      const char kind = c.blocks[b];
      if (kind == 'e') {
        block.Dynamic(final, endOnly);
      } else if (kind == 's') {
        block.Dynamic(final, smallCodes);
        symbols(2, [&] { return random() % 2 == 0 ? 'a' : 'b'; });
      } else if (kind == 'l') {
        block.Dynamic(final, longCodes);
        symbols(16, [&] { return static_cast<char>('a' + random() % 14); });
      } else {
        block.Fixed(final);
        symbols(16, [&] { return static_cast<char>(random() % 256); });
      }
      block.End();
    }
    ExpectSameAsZlib(test::ZlibWrap(bits.Bytes(), content), content.size(), c.what);
  }
}

// What zlib (raw, without header or trailer) or the own decoder makes of deflate data; empty
// unless the data ends properly.
std::string RawOutput(const std::string& deflate, bool byZlib, TUnresInflater& own) {
  // Data that inflates past this 1 MiB counts as not ending properly, with either decoder.
  std::string out(1 << 20, '\0');
  std::size_t produced = 0;
  if (byZlib) {
    z_stream z{};
    // Negative window bits mean raw deflate; 15 is the largest window and so reads streams made
    // with any smaller one.
    inflateInit2(&z, -15);
    unsigned char none = 0;
    z.next_in = deflate.empty()
                    ? &none
                    : reinterpret_cast<unsigned char*>(const_cast<char*>(deflate.data()));
    z.avail_in = static_cast<uInt>(deflate.size());
    z.next_out = reinterpret_cast<unsigned char*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&z, Z_FINISH);
    produced = status == Z_STREAM_END ? z.total_out : 0;
    inflateEnd(&z);
  } else {
    // The true Adler-32 is not known yet, so four zero bytes stand in for it. A wrong trailer or a
    // short output then still means that the blocks ended properly, which is why those results
    // keep their output below.
    std::string stream = "\x78\x9c" + deflate + std::string(4, '\0');
    R result = own.Decode(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                          reinterpret_cast<unsigned char*>(out.data()), out.size(), &produced);
    if (result != R::kDataCheck && result != R::kOutputShort && result != R::kOk) produced = 0;
  }
  out.resize(produced);
  return out;
}

// Change `trial` of a clean deflate stream (none for 0, else a flipped bit and, every fourth, a
// cut), as a zlib stream with the trailer of what zlib (even trials) or the own decoder makes of
// it, and that content.
struct TChanged {
  std::string stream;
  std::string content;
};
TChanged Changed(const std::string& clean, int trial, std::mt19937& random, TUnresInflater& own) {
  std::string deflate = clean;
  if (trial != 0) {
    std::size_t at = random() % deflate.size();
    deflate[at] = static_cast<char>(deflate[at] ^ (1 << random() % 8));
    if (trial % 4 == 0) deflate.resize(random() % deflate.size());
  }
  std::string content = RawOutput(deflate, trial % 2 == 0, own);
  return {test::ZlibWrap(deflate, content), content};
}

// Raw deflate data of `parts`, each part ended by `flush` (sync: an empty stored block after it;
// full: and no distance back past it), the last by the end of the stream; with `dictionary`,
// distances may reach into it.
std::string DeflateParts(const std::vector<std::string>& parts, const std::string& dictionary,
                         int level = 6, int windowBits = 15, int strategy = Z_DEFAULT_STRATEGY,
                         int flush = Z_SYNC_FLUSH) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -windowBits, 8, strategy);
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    std::string room(deflateBound(&z, static_cast<uLong>(part.size())) + 64, '\0');
    z.next_in = reinterpret_cast<unsigned char*>(part.data());
    z.avail_in = static_cast<uInt>(part.size());
    z.next_out = reinterpret_cast<unsigned char*>(room.data());
    z.avail_out = static_cast<uInt>(room.size());
    deflate(&z, i + 1 == parts.size() ? Z_FINISH : flush);
    out.append(room.data(), room.size() - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

std::string Deflate(const std::string& data, int level, int windowBits, int strategy) {
  return DeflateParts({data}, "", level, windowBits, strategy);
}

// Real streams of every level, window and strategy, then with a bit flipped and cut short, each
// given the trailer of what zlib or the own decoder makes of it: a decoder that accepts more than
// zlib, or less, shows here as on the fuzzer.
TEST(OwnInflate, AgreesWithZlibOnChangedStreams) {
  std::mt19937 random(18);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
  std::string text;
  while (text.size() < 200000) text += "entry " + std::to_string(random() % 5000) + " of the set; ";
  std::string binary(60000, '\0');
  for (char& c : binary) c = static_cast<char>(random() % 7 == 0 ? random() : random() % 4);
  for (TCpuFeatures form : CpuForms()) {
    SCOPED_TRACE(FormName(form));
    TCpuFormScope scope(form);
    TUnresInflater own;
    int cases = 0;
    int accepted = 0;
    for (const std::string* data : {&text, &binary}) {
      for (int level = 0; level <= 9; level += 3) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
          int windowBits = 9 + (level + strategy) % 7;
          std::string clean = Deflate(*data, level, windowBits, strategy);
          for (int trial = 0; trial < 40; ++trial) {
            auto [stream, content] = Changed(clean, trial, random, own);
            for (std::size_t size : {content.size(), content.size() + 1, content.size() - 1}) {
              if (size > content.size() + 1) continue;  // content empty, size - 1 wrapped
              std::string fromZlib(size, '\x5A');
              std::string fromOwn(size, '\x3C');
              auto* in = reinterpret_cast<const unsigned char*>(stream.data());
              bool zlibOk = InflateWithZlib(
                  in, stream.size(), reinterpret_cast<unsigned char*>(fromZlib.data()), size);
              bool ownOk = own.Inflate(in, stream.size(),
                                       reinterpret_cast<unsigned char*>(fromOwn.data()), size);
              ++cases;
              accepted += zlibOk ? 1 : 0;
              ASSERT_EQ(ownOk, zlibOk)
                  << "level " << level << " strategy " << strategy << " trial " << trial << " size "
                  << size << ": " << ZlibOutcome(stream, size);
              if (zlibOk) {
                ASSERT_EQ(fromOwn, fromZlib) << "level " << level << " trial " << trial;
              }
            }
          }
        }
      }
    }
    // Both kinds must be there in numbers for the agreement to mean anything.
    EXPECT_GT(accepted, cases / 10);
    EXPECT_GT(cases - accepted, cases / 3);
  }
}

// The split decoder with room for up to 64 chunks, and its scratch memory.
class TSplit {
 public:
  TSplit() : split_(kMaxChunks) {}
  // The stream decoded split into chunks of `chunk` input bytes, in waves of `wave` chunks (0:
  // one wave), on `threads` threads; the output in `out`.
  // By default with the scratch memory ScratchSize asks for.
  R Decode(const std::string& stream, std::size_t size, std::size_t chunk, unsigned threads,
           std::string* out, std::size_t scratch = 0, unsigned wave = 0) {
    scratch_.resize(scratch != 0 ? scratch : TSplitInflater::ScratchSize(size, kMaxChunks, wave));
    out->assign(size, '\x3C');
    split_.Begin(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                 reinterpret_cast<unsigned char*>(out->data()), size, chunk, scratch_.data(),
                 scratch_.size(), wave);
    return split_.Run(threads);
  }
  TSplitInflater::TStats Stats() const { return split_.Stats(); }

 private:
  static constexpr unsigned kMaxChunks = 64;
  TSplitInflater split_;
  std::vector<unsigned char> scratch_;
};

TEST(SplitInflate, TakesZlibsDecisionOnEveryRuleAtEveryChunkSize) {
  for (TCpuFeatures form : CpuForms()) {
    SCOPED_TRACE(FormName(form));
    TCpuFormScope scope(form);
    TSplit split;
    for (const TRow& row : Rows()) {
      // Every chunk size of up to 64 bytes, then by half as much again; in one wave, and in
      // waves of two and of three chunks.
      for (std::size_t chunk = 1; chunk <= row.stream.size();
           chunk = chunk < 64 ? chunk + 1 : chunk * 3 / 2) {
        const unsigned wave = (chunk / 3) % 3 == 0 ? 0 : (chunk / 3) % 3 + 1;
        std::string out;
        ASSERT_EQ(split.Decode(row.stream, row.size, chunk, chunk % 3 + 1, &out, 0, wave), row.own)
            << row.what << ", chunks of " << chunk << ", waves of " << wave;
        if (row.own == R::kOk) {
          ASSERT_EQ(out, row.output) << row.what << ", chunks of " << chunk;
        }
      }
    }
  }
}

// Streams of many blocks, whole and with the faults that only the chain of blocks from the
// start can tell: a distance into a window before the stream (right after a short first block,
// so that a chunk starting at the second block sees no fault of its own), blocks after the
// trailer, a wrong trailer, sizes one short and one over. Every chunk size from a few bytes up:
// the bytes and reason must be the one-thread decoder's, and where the stream is whole the
// chunks must have been taken (else the split path did not run).
TEST(SplitInflate, TakesTheOneThreadDecodersDecisionOnStreamsOfManyBlocks) {
  std::mt19937 random(25);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
  std::string text;
  while (text.size() < 1200000)
    text += "row " + std::to_string(random() % 3000) + " of the table, ";
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string dictionary = text.substr(0, 30000);
  struct TCase {
    std::string what;
    std::string stream;
    std::string content;
    std::size_t size;
  };
  std::vector<TCase> cases;
  {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size(); at += 40000) parts.push_back(text.substr(at, 40000));
    std::string deflate = DeflateParts(parts, "");
    std::string stream = test::ZlibWrap(deflate, text);
    cases.push_back({"whole", stream, text, text.size()});
    cases.push_back({"one byte short", stream, text, text.size() - 1});
    cases.push_back({"one byte over", stream, text, text.size() + 1});
    cases.push_back({"blocks after the trailer", stream + deflate, text, text.size()});
    std::string wrong = stream;
    wrong.back() = static_cast<char>(wrong.back() ^ 1);
    cases.push_back({"a wrong trailer", wrong, text, text.size()});
    cases.push_back(
        {"cut inside the last block", stream.substr(0, stream.size() - 9), text, text.size()});
    // A chunk's last window is free of markers after a full flush: it goes on in bytes.
    cases.push_back(
        {"whole, full flushes",
         test::ZlibWrap(DeflateParts(parts, "", 6, 15, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH), text),
         text, text.size()});
  }
  {
    // Letters whose only matches are near, so that markers die out soon and chunks go on in
    // bytes, with distances across every block boundary.
    std::string near;
    while (near.size() < 1200000) {
      for (int i = 0; i < 40; ++i) near += static_cast<char>('a' + random() % 26);
      near += near.substr(near.size() - 30, 20);
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < near.size(); at += 10000) parts.push_back(near.substr(at, 10000));
    cases.push_back(
        {"whole, near matches", test::ZlibWrap(DeflateParts(parts, ""), near), near, near.size()});
  }
  {
    std::string content = noise + dictionary.substr(0, 20000) + text.substr(0, 60000);
    std::string deflate =
        DeflateParts({noise, dictionary.substr(0, 20000), text.substr(0, 60000)}, dictionary);
    cases.push_back({"a distance before the stream", test::ZlibWrap(deflate, content), content,
                     content.size()});
  }
  for (TCpuFeatures form : CpuForms()) {
    SCOPED_TRACE(FormName(form));
    TCpuFormScope scope(form);
    TUnresInflater own;
    TSplit split;
    for (const TCase& c : cases) {
      std::string expected(c.size, '\x5A');
      const R verdict =
          own.Decode(reinterpret_cast<const unsigned char*>(c.stream.data()), c.stream.size(),
                     reinterpret_cast<unsigned char*>(expected.data()), c.size);
      EXPECT_EQ(ZlibOutcome(c.stream, c.size) == "end " + std::to_string(c.size), verdict == R::kOk)
          << c.what;
      // In one wave, and in waves of two and three chunks: a wave's first chunk goes on from
      // where the wave before left the chain, with the output before it as its window.
      for (std::size_t chunk : {std::size_t{3}, std::size_t{17}, std::size_t{500},
                                std::size_t{4000}, c.stream.size() / 8, c.stream.size() / 3}) {
        for (unsigned wave : {0U, 2U, 3U}) {
          std::string out;
          ASSERT_EQ(split.Decode(c.stream, c.size, chunk, 4, &out, 0, wave), verdict)
              << c.what << ", chunks of " << chunk << ", waves of " << wave;
          if (verdict == R::kOk) {
            ASSERT_EQ(out, expected) << c.what << ", chunks of " << chunk << ", waves of " << wave;
          }
          const TSplitInflater::TStats stats = split.Stats();
          if (c.what.starts_with("whole") && chunk >= 4000) {
            // Every chunk but the first of each wave speculates.
            const unsigned waves = (stats.chunks + stats.wave - 1) / stats.wave;
            EXPECT_EQ(stats.wave, wave == 0 ? stats.chunks : std::min(wave, stats.chunks));
            EXPECT_GE(4 * stats.taken, 3 * (stats.chunks - waves)) << chunk << " " << wave;
          }
        }
      }
      // Four chunks in scratch memory of regions that hold some 40,000 values: they take
      // pieces from the pool, and may run out of room and leave the rest to the one-thread
      // decoder.
      {
        constexpr std::size_t kSmallScratch = 6 * (4 * 32768 + 16384);
        std::string out;
        ASSERT_EQ(split.Decode(c.stream, c.size, c.stream.size() / 4 + 1, 4, &out, kSmallScratch),
                  verdict)
            << c.what << ", in little scratch memory";
        if (verdict == R::kOk) {
          ASSERT_EQ(out, expected) << c.what << ", in little scratch memory";
        }
        if (c.what.starts_with("whole")) {
          EXPECT_GT(split.Stats().pieces, 0U);
        }
        // The same scratch in four waves of two: each wave takes the regions and pool afresh.
        ASSERT_EQ(
            split.Decode(c.stream, c.size, c.stream.size() / 8 + 1, 4, &out, kSmallScratch, 2),
            verdict)
            << c.what << ", in little scratch memory, waves of two";
        if (verdict == R::kOk) {
          ASSERT_EQ(out, expected) << c.what << ", in little scratch memory, waves of two";
        }
        EXPECT_EQ(split.Stats().wave, 2U);
        if (c.what.starts_with("whole")) {
          EXPECT_GE(split.Stats().taken, 3U);
        }
      }
    }
  }
}

// A chunk keeps 16-bit values while a marker is within the last 32 KiB at a block's end, and
// goes on in bytes once 32,768 values in a row after the last marker hold none. The chunk starts
// at the block of the second part; its first 100 bytes are a copy of the first part's last 100
// (markers: distance 100); its filler of other letters never matches into them, so the markers
// are exactly where the copies put them. Each case gives the values the chunk holds.
TEST(SplitInflate, ChunksGoOnInBytesAfterAWindowFreeOfMarkers) {
  std::mt19937 random(27);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
  auto letters = [&](char first, std::size_t size) {
    std::string text(size, ' ');
    for (char& c : text) c = static_cast<char>(first + random() % 16);
    return text;
  };
  const std::string before = letters('A', 120000);
  const std::string copied = before.substr(before.size() - 100);
  const std::string after = letters('a', 40000);
  struct TCase {
    const char* what;
    std::string part;    // the block the chunk starts at
    std::size_t values;  // the values the chunk holds
  };
  const std::string f1 = letters('a', 1000);
  const std::string run = letters('a', 32768);
  const TCase cases[] = {
      {"the last marker just inside the window", copied + run.substr(1),
       100 + 32767 + after.size()},
      {"the last marker just outside it", copied + run, 100 + 32768},
      // The second copy matches the first, at distance 1,100: markers copied from markers.
      {"markers copied from markers, then inside", copied + f1 + copied + run.substr(1),
       1200 + 32767 + after.size()},
      {"markers copied from markers, then outside", copied + f1 + copied + run, 1200 + 32768},
  };
  TSplit split;
  for (const TCase& c : cases) {
    std::string content = before;
    content += c.part;
    content += after;
    // The first part and its flush (then a final empty block of two bytes) end where the chunk
    // after starts searching.
    const std::string first = DeflateParts({before, ""}, "");
    std::string deflate = DeflateParts({before, c.part, after}, "");
    ASSERT_EQ(deflate.compare(0, first.size() - 2, first, 0, first.size() - 2), 0) << c.what;
    const std::string stream = test::ZlibWrap(deflate, content);
    std::string out;
    ASSERT_EQ(split.Decode(stream, content.size(), first.size() - 2, 2, &out), R::kOk) << c.what;
    EXPECT_EQ(out, content) << c.what;
    EXPECT_EQ(split.Stats().chunks, 2U) << c.what;
    EXPECT_EQ(split.Stats().taken, 1U) << c.what;
    EXPECT_EQ(split.Stats().values, c.values) << c.what;
  }
  {
    // A copy every 20,000 bytes: no window is ever free of markers, and the chunk holds values
    // to its end.
    std::string part;
    for (int i = 0; i < 5; ++i) part += copied + letters('a', 20000);
    const std::string content = before + part;
    const std::string stream = test::ZlibWrap(DeflateParts({before, part}, ""), content);
    const std::string first = DeflateParts({before, ""}, "");
    std::string out;
    ASSERT_EQ(split.Decode(stream, content.size(), first.size() - 2, 2, &out), R::kOk);
    EXPECT_EQ(out, content);
    EXPECT_EQ(split.Stats().taken, 1U);
    EXPECT_EQ(split.Stats().values, part.size());
  }
}

// The changed streams of AgreesWithZlibOnChangedStreams, split.
TEST(SplitInflate, AgreesWithZlibOnChangedStreams) {
  std::mt19937 random(26);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
  std::string text;
  while (text.size() < 150000) text += "entry " + std::to_string(random() % 5000) + " of the set; ";
  TUnresInflater own;
  TSplit split;
  int cases = 0;
  int accepted = 0;
  for (int level = 1; level <= 9; level += 4) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_FIXED}) {
      std::string clean = Deflate(text, level, 15, strategy);
      for (int trial = 0; trial < 30; ++trial) {
        auto [stream, content] = Changed(clean, trial, random, own);
        std::string fromZlib(content.size(), '\x5A');
        bool zlibOk =
            InflateWithZlib(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                            reinterpret_cast<unsigned char*>(fromZlib.data()), content.size());
        for (std::size_t chunk : {std::size_t{5}, std::size_t{700}, stream.size() / 7 + 1}) {
          std::string out;
          const R result = split.Decode(stream, content.size(), chunk, 3, &out);
          ++cases;
          accepted += zlibOk ? 1 : 0;
          ASSERT_EQ(result == R::kOk, zlibOk) << "level " << level << " strategy " << strategy
                                              << " trial " << trial << " chunks of " << chunk;
          if (zlibOk) {
            ASSERT_EQ(out, fromZlib) << "level " << level << " trial " << trial;
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, cases / 10);
  EXPECT_GT(cases - accepted, cases / 4);
}

TEST(SplitInflate, CombinesAdler32AsZlibComputesTheWhole) {
  std::string data(70000, '\0');
  std::mt19937 random(27);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
  for (char& c : data) c = static_cast<char>(random());
  auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  for (std::size_t cut : {0, 1, 5551, 5552, 65520, 65521, 65522, 70000}) {
    const auto first = static_cast<std::uint32_t>(adler32(1, bytes, static_cast<uInt>(cut)));
    const auto second =
        static_cast<std::uint32_t>(adler32(1, bytes + cut, static_cast<uInt>(data.size() - cut)));
    EXPECT_EQ(CombineAdler32(first, second, data.size() - cut),
              adler32(1, bytes, static_cast<uInt>(data.size())))
        << cut;
  }
}

}  // namespace
}  // namespace unres::decoders
