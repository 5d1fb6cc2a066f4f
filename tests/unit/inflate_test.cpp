// The two decoders behind DecompressPayload, side by side: where both must give the expected
// answer, where libdeflate is known to accept what zlib refuses, and what each does when it cannot
// get its state.
#include "inflate/inflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/case_tables.h"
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

TEST(Decoders, GiveTheExpectedAnswerOnValidAndBrokenStreams) {
  for (const test::TDecodeCase& c : test::DecodeCases()) {
    std::string fromZlib;
    std::string fromLibdeflate;
    EXPECT_EQ(Decode(InflateWithZlib, c.stream, c.size, &fromZlib), c.output.has_value()) << c.id;
    EXPECT_EQ(Decode(InflateWithLibdeflate, c.stream, c.size, &fromLibdeflate),
              c.output.has_value())
        << c.id;
    if (c.output) {
      EXPECT_EQ(fromZlib, *c.output) << c.id;
      EXPECT_EQ(fromLibdeflate, *c.output) << c.id;
    }
  }
}

// Every kind of stream libdeflate is known to accept where zlib refuses (README, Decoder): reserved
// codes, declared counts past the limits, unused codewords, a match without distance codes and a
// repeat past the lengths. The differential fuzz target tolerates these kinds and no other; should
// a libdeflate release refuse one, this test fails and the list can be made shorter.
TEST(Decoders, LibdeflateAcceptsReservedCodesThatZlibRefuses) {
  std::vector<test::TReservedCodeStream> streams = test::ReservedCodeStreams();
  for (test::TReservedCodeStream& c : test::UndefinedCodeStreams()) streams.push_back(c);
  for (const test::TReservedCodeStream& c : streams) {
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
