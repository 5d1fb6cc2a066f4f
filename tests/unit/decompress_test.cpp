// Payload decoding: good only for one complete zlib stream that inflates to exactly the size asked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "extract/extract.h"
#include "report/report.h"
#include "support/deflate_streams.h"
#include "support/res_builder.h"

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

// Deflates `data` in one call with a stream that `init` has set up, and ends the stream.
template <typename TInit>
std::string Deflate(const std::string& data, TInit init) {
  z_stream stream{};
  init(stream);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string RawDeflate(const std::string& data) {
  return Deflate(data, [](z_stream& stream) {
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  });
}

std::string WithDictionary(const std::string& data) {
  return Deflate(data, [](z_stream& stream) {
    deflateInit(&stream, 6);
    const char dictionary[] = "hello world";
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary),
                         sizeof dictionary - 1);
  });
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
      {"raw deflate without the zlib header", RawDeflate(kContent), kContent.size()},
      {"size one less than the content", good, kContent.size() - 1},
      {"size one more than the content", good, kContent.size() + 1},
      {"stream cut before its end", good.substr(0, good.size() - 5), kContent.size()},
      {"empty input", "", 0},
      {"empty input with a size", "", 10},
      {"preset dictionary", WithDictionary(kContent), kContent.size()},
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
