// The own decoder's Adler-32, every form this processor runs, against zlib's: at the lengths
// where the sums are reduced (every 5,552 bytes) and where the vector form hands over to the
// portable one, from starting values with large sums, on bytes of 0xFF (the largest sums) and on
// mixed bytes.
#include "inflate/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu_forms.h"

namespace unres::decoders {
namespace {

TEST(Adler32, EveryFormAgreesWithZlibAcrossChunks) {
  std::vector<std::size_t> sizes;
  for (std::size_t chunks = 0; chunks <= 3; ++chunks)
    for (std::size_t near = 0; near <= 33; ++near) {
      if (chunks * kAdlerChunk + near >= 17) sizes.push_back(chunks * kAdlerChunk + near - 17);
      sizes.push_back(chunks * kAdlerChunk + near);
    }
  sizes.push_back(100000);
  std::mt19937 random(5);  // NOLINT(cert-msc51-cpp,cert-msc32-c): the same cases every run
  std::vector<unsigned char> mixed(100000 + 64);
  for (unsigned char& byte : mixed) byte = static_cast<unsigned char>(random());
  std::vector<unsigned char> ones(mixed.size(), 0xFF);
  // 1 (no bytes yet), and sums just below the modulus in either half.
  const std::uint32_t starts[] = {1, (kAdlerBase - 1) << 16 | (kAdlerBase - 1), 0xFFF00001};
  for (TCpuFeatures form : CpuForms()) {
    const TAdler32 adler32 = Adler32For(form);
    for (const std::vector<unsigned char>* data : {&ones, &mixed})
      for (std::uint32_t start : starts)
        for (std::size_t offset : {0, 3})
          for (std::size_t size : sizes) {
            const unsigned char* at = data->data() + offset;
            ASSERT_EQ(adler32(start, at, size), adler32_z(start, at, size))
                << FormName(form) << " size " << size << " offset " << offset << " start " << start
                << (data == &ones ? " bytes 0xFF" : " mixed bytes");
          }
  }
}

// Summed in pieces, as the decoder sums block by block, the value is the whole's.
TEST(Adler32, PiecesSumToTheWhole) {
  std::vector<unsigned char> data(3 * kAdlerChunk + 100, 0xFF);
  const auto whole = static_cast<std::uint32_t>(adler32_z(1, data.data(), data.size()));
  for (TCpuFeatures form : CpuForms()) {
    const TAdler32 adler32 = Adler32For(form);
    for (std::size_t piece : {std::size_t{1}, std::size_t{15}, kAdlerChunk - 1, kAdlerChunk + 1}) {
      std::uint32_t adler = 1;
      for (std::size_t at = 0; at < data.size(); at += piece)
        adler = adler32(adler, data.data() + at, std::min(piece, data.size() - at));
      EXPECT_EQ(adler, whole) << FormName(form) << " pieces of " << piece;
    }
  }
}

// The override limits the forms; it never adds a feature the processor lacks.
TEST(CpuFeatures, OverrideLimitsToTheProcessor) {
  const TCpuFeatures processor = ProcessorFeatures();
  EXPECT_EQ(UsedCpuFeatures(), processor);
  {
    TCpuFormScope plain(TCpuFeatures{});
    EXPECT_EQ(UsedCpuFeatures(), TCpuFeatures{});
  }
  {
    TCpuFormScope all(TCpuFeatures{.sse2 = true});
    EXPECT_EQ(UsedCpuFeatures(), processor);
  }
  EXPECT_EQ(UsedCpuFeatures(), processor);
}

}  // namespace
}  // namespace unres::decoders
