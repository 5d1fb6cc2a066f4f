// Payload decoding: good only for one complete zlib stream that inflates to exactly the size asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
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

TEST(TBuffer, SizeTheSystemCannotGiveIsOutOfMemory) {
  // The largest size a pointer can span reaches the system and is refused there; a larger one is
  // refused before.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t spannable = static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max(), kLargest));
  for (std::int64_t size : {spannable, kLargest}) {
    TBuffer buffer;
    EXPECT_THROW(buffer.Resize(size), std::bad_alloc) << size;
    EXPECT_EQ(buffer.Size(), 0u);
    buffer.Resize(100);
    EXPECT_EQ(buffer.Size(), 100u);
  }
}

TEST(TBuffer, LargeStorageGivesItsAddressSpaceBack) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // A large block that comes and goes first: after it, glibc's malloc serves blocks of up to its
  // size from the heap, where a freed block below a live one stays mapped.
  {
    TBuffer first;
    first.Resize(8 * kMiB);
  }
  for (std::size_t size : {6 * kMiB, 2 * kMiB + 1, kMiB}) {
    TBuffer buffer;
    buffer.Resize(static_cast<std::int64_t>(size));
    const void* range = buffer.Data();
    void* above = std::malloc(64);
    ASSERT_TRUE(test::AnyAddressIsMapped(range, size)) << "the address-space meter is blind";
    buffer.Release();
    EXPECT_FALSE(test::AnyAddressIsMapped(range, size)) << size << " bytes released";
    std::free(above);
  }
  // Shrunk, the content moves to a smaller block and the larger one is given back.
  TBuffer shrunk;
  shrunk.Resize(6 * kMiB);
  const void* range = shrunk.Data();
  std::memset(shrunk.Data(), 's', 6 * kMiB);
  shrunk.Resize(3 * kMiB);
  void* above = std::malloc(64);
  shrunk.ShrinkToFit();
  EXPECT_EQ(shrunk.Capacity(), 3 * kMiB);
  EXPECT_FALSE(test::AnyAddressIsMapped(range, 6 * kMiB));
  std::string content(reinterpret_cast<const char*>(shrunk.Data()), 3 * kMiB);
  EXPECT_EQ(content, std::string(3 * kMiB, 's'));
  std::free(above);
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
