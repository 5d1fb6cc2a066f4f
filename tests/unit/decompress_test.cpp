// Payload decoding: good only for one complete zlib stream that inflates to exactly the size asked.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/report.h"
#include "extract/extract.h"
#include "support/deflate_streams.h"
#include "support/zlib_streams.h"

namespace unres {
namespace {

TBuffer Bytes(const std::string& data) {
  TBuffer buffer;
  buffer.Resize(static_cast<std::int64_t>(data.size()));
  if (!data.empty()) std::memcpy(buffer.Data(), data.data(), data.size());
  return buffer;
}

std::string Text(const TBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

bool Decode(const std::string& stream, std::size_t size, std::string* out = nullptr) {
  TBuffer input = Bytes(stream);
  TBuffer output;
  output.Resize(static_cast<std::int64_t>(size));
  bool ok = DecompressPayload(input, output);
  if (out != nullptr) *out = Text(output);
  return ok;
}

const std::string kContent = [] {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return text;
}();

TEST(DecompressPayload, InflatesToExactlyTheSize) {
  std::string out;
  EXPECT_TRUE(Decode(test::ZlibCompress(kContent), kContent.size(), &out));
  EXPECT_EQ(out, kContent);
  EXPECT_TRUE(Decode(test::ZlibCompress(kContent, 0), kContent.size(), &out)) << "stored blocks";
  EXPECT_EQ(out, kContent);
  EXPECT_TRUE(Decode(test::ZlibCompress(kContent, 9), kContent.size(), &out));
  EXPECT_EQ(out, kContent);
}

TEST(DecompressPayload, IgnoresBytesAfterTheStream) {
  std::string out;
  EXPECT_TRUE(Decode(test::ZlibCompress(kContent) + "trailing junk", kContent.size(), &out));
  EXPECT_EQ(out, kContent);
}

TEST(DecompressPayload, EmptyStreamOfSizeZero) {
  std::string out = "x";
  EXPECT_TRUE(Decode(test::ZlibCompress(""), 0, &out));
  EXPECT_EQ(out, "");
}

TEST(DecompressPayload, RefusesEveryBadPayload) {
  std::string good = test::ZlibCompress(kContent);
  std::string badAdler = good;
  badAdler.back() = static_cast<char>(badAdler.back() ^ 1);
  std::string badHeaderCheck = good;
  badHeaderCheck[1] = static_cast<char>(badHeaderCheck[1] + 1);
  std::string bigWindow = good;
  bigWindow[0] = static_cast<char>(0x88);  // method 8 with a 64 KiB window
  bigWindow[1] = static_cast<char>(31 - (0x88 * 256) % 31);
  std::string badBlockType = good.substr(0, 2) + "\x07" + good.substr(3);
  struct TCase {
    const char* what;
    std::string stream;
    std::size_t size;
  } cases[] = {
      {"Adler-32 trailer changed", badAdler, kContent.size()},
      {"header check bits wrong", badHeaderCheck, kContent.size()},
      {"window larger than 32 KiB", bigWindow, kContent.size()},
      {"invalid block type", badBlockType, kContent.size()},
      {"raw deflate without the zlib header", test::RawDeflate(kContent), kContent.size()},
      {"size one less than the content", good, kContent.size() - 1},
      {"size one more than the content", good, kContent.size() + 1},
      {"stream cut before its end", good.substr(0, good.size() - 5), kContent.size()},
      {"empty input", "", 0},
      {"empty input with a size", "", 10},
      {"preset dictionary", test::ZlibWithDictionary(kContent, "hello world"), kContent.size()},
      {"empty stream with a size", test::ZlibCompress(""), 1},
  };
  for (const TCase& c : cases) EXPECT_FALSE(Decode(c.stream, c.size)) << c.what;
}

TEST(DecompressPayload, RefusesReservedCodes) {
  if (UNRES_INFLATE_LIBDEFLATE) {
    GTEST_SKIP()
        << "libdeflate accepts these streams (see inflate_test.cpp); zlib builds refuse them";
  }
  for (const test::TReservedCodeStream& c : test::ReservedCodeStreams()) {
    EXPECT_FALSE(Decode(c.stream, c.lenient.size())) << c.what;
  }
}

TEST(TBuffer, NegativeSizeIsFatalNotOutOfMemory) {
  TBuffer buffer;
  EXPECT_THROW(buffer.Resize(-1), TFatalError);
}

TEST(TBuffer, HugeSizeWithBadPayloadCostsNothing) {
  // Sizing is lazy: 2 GiB is obtained without being touched, and the bad stream fails at once.
  TBuffer input = Bytes("\x78\x9c garbage");
  TBuffer output;
  try {
    output.Resize(0x7FFFFFFF);
  } catch (const std::bad_alloc&) {
    GTEST_SKIP() << "this process cannot reserve 2 GiB of address space";
  }
  EXPECT_EQ(output.Size(), 0x7FFFFFFFu);
  EXPECT_FALSE(DecompressPayload(input, output));
}

}  // namespace
}  // namespace unres
