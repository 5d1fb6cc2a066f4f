// Payload decoding: good only for one complete zlib stream that inflates to exactly the size asked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "extract/extract.h"
#include "report/report.h"
#include "support/case_tables.h"
#include "support/deflate_streams.h"
#include "support/process_memory.h"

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

TEST(DecompressPayload, DecodeCases) {
  for (const test::TDecodeCase& c : test::DecodeCases()) {
    std::string out;
    EXPECT_EQ(Decode(c.stream, c.size, &out), c.output.has_value()) << c.id;
    if (c.output) {
      EXPECT_EQ(out, *c.output) << c.id;
    }
  }
}

TEST(DecompressPayload, RefusesReservedCodes) {
  if (UNRES_INFLATE_LIBDEFLATE) {
    GTEST_SKIP()
        << "libdeflate accepts these streams (see inflate_test.cpp); zlib builds refuse them";
  }
  std::vector<test::TReservedCodeStream> streams = test::ReservedCodeStreams();
  for (test::TReservedCodeStream& c : test::UndefinedCodeStreams()) streams.push_back(c);
  for (const test::TReservedCodeStream& c : streams) {
    EXPECT_FALSE(Decode(c.stream, c.lenient.size())) << c.what;
  }
}

TEST(TBuffer, NegativeSizeIsFatalNotOutOfMemory) {
  TBuffer buffer;
  EXPECT_THROW(buffer.Resize(-1), TFatalError);
}

TEST(TBuffer, HugeSizeWithBadPayloadCostsNothing) {
  constexpr std::int64_t kMiB = 1 << 20;
  // The meter first: memory that is written shows in the resident set.
  {
    TBuffer probe;
    probe.Resize(64 * kMiB);
    std::int64_t before = test::ResidentBytes();
    std::memset(probe.Data(), 1, probe.Size());
    ASSERT_GE(test::ResidentBytes() - before, 48 * kMiB) << "the resident-memory meter is blind";
  }
  // Sizing is lazy: 2 GiB is obtained without being touched, and the bad stream fails before any
  // of it is written.
  TBuffer input = Bytes("\x78\x9c garbage");
  TBuffer output;
  std::int64_t before = test::ResidentBytes();
  try {
    output.Resize(0x7FFFFFFF);
  } catch (const std::bad_alloc&) {
    GTEST_SKIP() << "this process cannot reserve 2 GiB of address space";
  }
  EXPECT_EQ(output.Size(), 0x7FFFFFFFu);
  EXPECT_FALSE(DecompressPayload(input, output));
  EXPECT_LT(test::ResidentBytes() - before, 8 * kMiB);
}

}  // namespace
}  // namespace unres
