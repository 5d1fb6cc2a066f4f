// Hand-made zlib streams whose deflate data uses what the format reserves or leaves undefined:
// length symbols 286 and 287, distance codes 30 and 31, dynamic headers that declare more than 286
// length or 30 distance symbols, the unused codeword of a code of one codeword, a match while the
// distance code is empty, and a code-length repeat past the declared lengths. zlib refuses every
// one; a more lenient decoder may not. Each comes with the
// bytes a lenient decoder makes of it, and its Adler-32 trailer is computed over those bytes, so
// that only the reserved code can make a decoder refuse it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/zlib_streams.h"

namespace unres::test {

// Bits in deflate order: values from their lowest bit, Huffman codes from their highest.
class TBitWriter {
 public:
  void Bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  void Code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  void AlignToByte() {
    while (used_ != 0) Bit(0);
  }
  void Byte(unsigned char value) {
    AlignToByte();
    bytes_.push_back(static_cast<char>(value));
  }
  const std::string& Bytes() {
    AlignToByte();
    return bytes_;
  }

 private:
  void Bit(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<char>(bytes_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string bytes_;
  int used_ = 0;
};

struct TReservedCodeStream {
  const char* what;
  std::string stream;   // a complete zlib stream
  std::string lenient;  // what a decoder that takes the reserved code for valid produces
};

// Fixed codes: literal 'a', then the length symbol `symbol` (286 or 287, which a lenient decoder
// reads as length 258) at distance 1.
inline TReservedCodeStream FixedLengthSymbol(int symbol) {
  TBitWriter bits;
  bits.Bits(1, 1);                      // final block
  bits.Bits(1, 2);                      // fixed codes
  bits.Code(0x30 + 'a', 8);             // literal 'a'
  bits.Code(0xC0 + (symbol - 280), 8);  // length symbols 280..287 have 8-bit codes
  bits.Code(0, 5);                      // distance code 0: distance 1
  bits.Code(0, 7);                      // end of block
  std::string content(259, 'a');
  return {symbol == 286 ? "length symbol 286" : "length symbol 287",
          ZlibWrap(bits.Bytes(), content), content};
}

// A stored block of 24,580 bytes, then fixed codes: length 3 at distance code `code` (30 or 31,
// which a lenient decoder reads as distance 24,577 and up).
inline TReservedCodeStream FixedDistanceCode(int code) {
  std::string prefix(24580, '\0');
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<char>('a' + i % 23);
  TBitWriter bits;
  bits.Bits(0, 1);  // not final
  bits.Bits(0, 2);  // stored
  auto length = static_cast<std::uint32_t>(prefix.size());
  bits.Byte(length & 0xFF);
  bits.Byte(length >> 8);
  bits.Byte(~length & 0xFF);
  bits.Byte((~length >> 8) & 0xFF);
  std::string deflate = bits.Bytes() + prefix;
  TBitWriter tail;
  tail.Bits(1, 1);
  tail.Bits(1, 2);
  tail.Code(1, 7);     // length symbol 257: length 3
  tail.Code(code, 5);  // distance code 30 or 31, 13 extra bits of 0
  tail.Bits(0, 13);
  tail.Code(0, 7);
  std::string content = prefix + prefix.substr(prefix.size() - 24577, 3);
  return {code == 30 ? "distance code 30" : "distance code 31",
          ZlibWrap(deflate + tail.Bytes(), content), content};
}

// A dynamic block whose header declares `lengths` length symbols (up to 288) and `distances`
// distance symbols (up to 32). Only 'a', the end of block and distance 0 have codes; the block
// holds the literal 'a'.
inline TReservedCodeStream DynamicHeader(int lengths, int distances, const char* what) {
  TBitWriter bits;
  bits.Bits(1, 1);
  bits.Bits(2, 2);  // dynamic codes
  bits.Bits(lengths - 257, 5);
  bits.Bits(distances - 1, 5);
  // The code-length code: symbol 18 (a run of zeros) gets 1 bit, symbols 0 and 1 get 2 bits.
  const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int codeLength[19] = {};
  codeLength[18] = 1;
  codeLength[0] = 2;
  codeLength[1] = 2;
  bits.Bits(18 - 4, 4);  // 18 entries, up to symbol 1
  for (int i = 0; i < 18; ++i) bits.Bits(codeLength[order[i]], 3);
  auto zeros = [&bits](int count) {
    while (count >= 11) {
      int run = count > 138 ? 138 : count;
      bits.Code(0, 1);  // symbol 18
      bits.Bits(run - 11, 7);
      count -= run;
    }
    for (; count > 0; --count) bits.Code(2, 2);  // symbol 0
  };
  auto one = [&bits] { bits.Code(3, 2); };  // symbol 1: a code of 1 bit
  zeros('a');
  one();
  zeros(256 - 'a' - 1);
  one();  // end of block
  zeros(lengths - 257);
  one();  // distance 0
  zeros(distances - 1);
  bits.Code(0, 1);  // 'a'
  bits.Code(1, 1);  // end of block
  return {what, ZlibWrap(bits.Bytes(), "a"), "a"};
}

// A dynamic block from code lengths written with a code-length code that gives symbols 0, 1, 2
// and 18 (a run of zeros) two bits each, then `data` appended as bits (0 and 1 characters).
// `lengths` holds the literal/length then the distance lengths; `past` more zeros after them, by
// one symbol 18.
inline std::string SmallDynamicBlock(int nlen, int ndist, const std::vector<int>& lengths,
                                     const char* data, int past = 0) {
  TBitWriter bits;
  bits.Bits(1, 1);
  bits.Bits(2, 2);
  bits.Bits(nlen - 257, 5);
  bits.Bits(ndist - 1, 5);
  const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int codeLength[19] = {};
  codeLength[0] = codeLength[1] = codeLength[2] = codeLength[18] = 2;
  bits.Bits(18 - 4, 4);
  for (int i = 0; i < 18; ++i) bits.Bits(codeLength[order[i]], 3);
  // Canonical codes: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
  for (std::size_t i = 0; i < lengths.size();) {
    std::size_t run = 0;
    while (lengths[i] == 0 && i + run < lengths.size() && lengths[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      bits.Code(3, 2);
      bits.Bits(static_cast<std::uint32_t>(run - 11), 7);
      i += run;
    } else {
      bits.Code(static_cast<std::uint32_t>(lengths[i]), 2);
      ++i;
    }
  }
  if (past != 0) {
    bits.Code(3, 2);
    bits.Bits(static_cast<std::uint32_t>(past - 11), 7);
  }
  for (const char* c = data; *c != 0; ++c) bits.Bits(*c == '1' ? 1 : 0, 1);
  return bits.Bytes();
}

// Literal/length lengths with 'a' and the end of block in 2 bits and length 3 (symbol 257) in 1:
// length 3 is 0, 'a' 10, end of block 11 (codewords as read, first bit first).
inline std::vector<int> ThreeLiteralLengthCodes() {
  std::vector<int> lengths(258, 0);
  lengths['a'] = 2;
  lengths[256] = 2;
  lengths[257] = 1;
  return lengths;
}

inline std::vector<TReservedCodeStream> UndefinedCodeStreams() {
  std::vector<TReservedCodeStream> streams;
  // The end of block the only literal/length code, of 1 bit; the data is the unused codeword 1.
  std::vector<int> endOnly(257, 0);
  endOnly[256] = 1;
  endOnly.push_back(0);
  streams.push_back({"the unused codeword of a one-code literal/length code",
                     ZlibWrap(SmallDynamicBlock(257, 1, endOnly, "1"), ""), ""});
  // One distance code of 1 bit; 'a', then length 3 with the unused distance codeword 1.
  std::vector<int> oneDistance = ThreeLiteralLengthCodes();
  oneDistance.push_back(1);
  streams.push_back({"the unused codeword of a one-code distance code",
                     ZlibWrap(SmallDynamicBlock(258, 1, oneDistance,
                                                "10"
                                                "0"
                                                "1"
                                                "11"),
                              "aaaa"),
                     "aaaa"});
  // No distance codes; 'a', then length 3 and one bit, which a lenient decoder may read as
  // distance 1.
  std::vector<int> noDistance = ThreeLiteralLengthCodes();
  noDistance.push_back(0);
  streams.push_back({"a match while the distance code is empty",
                     ZlibWrap(SmallDynamicBlock(258, 1, noDistance,
                                                "10"
                                                "0"
                                                "0"
                                                "11"),
                              "aaaa"),
                     "aaaa"});
  // A run of zeros past the one distance length; the block holds 'a'.
  std::vector<int> past = ThreeLiteralLengthCodes();
  streams.push_back({"a code-length repeat past the declared lengths",
                     ZlibWrap(SmallDynamicBlock(258, 1, past,
                                                "10"
                                                "11",
                                                11),
                              "a"),
                     "a"});
  return streams;
}

inline std::vector<TReservedCodeStream> ReservedCodeStreams() {
  return {FixedLengthSymbol(286),
          FixedLengthSymbol(287),
          FixedDistanceCode(30),
          FixedDistanceCode(31),
          DynamicHeader(288, 1, "288 length symbols declared"),
          DynamicHeader(257, 32, "32 distance symbols declared")};
}

}  // namespace unres::test
