// The two decoders behind DecompressPayload, side by side: where they must agree, where libdeflate
// is known to accept what zlib refuses, and what each does when it cannot get its state.
#include "extract/inflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>
#include <new>
#include <string>

#include "support/deflate_streams.h"
#include "support/zlib_streams.h"

namespace unres::decoders {
namespace {

using TDecoder = bool (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t);

bool Decode(TDecoder decoder, const std::string& stream, std::size_t size, std::string* out) {
  std::string output(size, '\x5A');
  bool ok = decoder(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                    reinterpret_cast<unsigned char*>(output.data()), output.size());
  if (out != nullptr) *out = output;
  return ok;
}

TEST(Decoders, AgreeOnValidAndBrokenStreams) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i * 31 % 977) + "\n";
  std::string good = test::ZlibCompress(text, 6);
  std::string badTrailer = good;
  badTrailer.back() = static_cast<char>(badTrailer.back() ^ 0x40);
  struct TCase {
    const char* what;
    std::string stream;
    std::size_t size;
  } cases[] = {
      {"valid", good, text.size()},
      {"valid, stored blocks", test::ZlibCompress(text, 0), text.size()},
      {"trailing bytes", good + "tail", text.size()},
      {"size one more", good, text.size() + 1},
      {"size one less", good, text.size() - 1},
      {"cut short", good.substr(0, good.size() - 1), text.size()},
      {"bad trailer", badTrailer, text.size()},
      {"empty input", "", 0},
      {"empty stream", test::ZlibCompress(""), 0},
      {"header only", good.substr(0, 2), 0},
      {"dynamic header at the limits", test::DynamicHeader(286, 30, "").stream, 1},
  };
  for (const TCase& c : cases) {
    std::string fromZlib;
    std::string fromLibdeflate;
    bool zlibOk = Decode(InflateWithZlib, c.stream, c.size, &fromZlib);
    bool libdeflateOk = Decode(InflateWithLibdeflate, c.stream, c.size, &fromLibdeflate);
    EXPECT_EQ(zlibOk, libdeflateOk) << c.what;
    if (zlibOk && libdeflateOk) {
      EXPECT_EQ(fromZlib, fromLibdeflate) << c.what;
    }
  }
  EXPECT_TRUE(Decode(InflateWithZlib, good, text.size(), nullptr));
}

// The disagreement found by the differential fuzz target, and the reason zlib stays the default
// decoder: libdeflate reads the reserved codes as valid ones. Should a libdeflate release refuse
// them, this test fails and the choice of default can be made again.
TEST(Decoders, LibdeflateAcceptsReservedCodesThatZlibRefuses) {
  for (const test::TReservedCodeStream& c : test::ReservedCodeStreams()) {
    EXPECT_FALSE(Decode(InflateWithZlib, c.stream, c.lenient.size(), nullptr)) << c.what;
    std::string out;
    EXPECT_TRUE(Decode(InflateWithLibdeflate, c.stream, c.lenient.size(), &out)) << c.what;
    EXPECT_EQ(out, c.lenient) << c.what;
  }
}

void* FailingAllocate(std::size_t) { return nullptr; }

TEST(Decoders, LibdeflateWithoutItsStateIsOutOfMemory) {
  std::string stream = test::ZlibCompress("content");
  libdeflate_set_memory_allocator(FailingAllocate, std::free);
  bool threw = false;
  try {
    Decode(InflateWithLibdeflate, stream, 7, nullptr);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  libdeflate_set_memory_allocator(std::malloc, std::free);
  EXPECT_TRUE(threw);
  std::string out;
  EXPECT_TRUE(Decode(InflateWithLibdeflate, stream, 7, &out));
  EXPECT_EQ(out, "content");
}

}  // namespace
}  // namespace unres::decoders
