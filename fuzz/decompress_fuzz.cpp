// Payload decoding: the first 4 bytes give the unpacked size the entry declares (kept below 1 MiB
// so that each run stays fast), the rest is the stored payload. The decoder must agree with zlib's
// own one-shot `uncompress`: a success is exactly a stream that ends having produced exactly that
// many bytes, and the bytes are the same. The buffers are reused from input to input, as the
// extractor reuses them from entry to entry.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "extract/extract.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace unres;
  if (size < 4) return 0;
  std::uint32_t declared = ReadLE32(data) & 0xFFFFFu;
  static TBuffer input;
  static TBuffer output;
  input.Resize(static_cast<std::int64_t>(size - 4));
  if (size > 4) std::memcpy(input.Data(), data + 4, size - 4);
  output.Resize(declared);
  bool decoded = DecompressPayload(input, output);
  fuzz::Check(output.Size() == declared, "the decoder changed the output length");

  // The reference gets one byte more than declared, so that a longer stream shows as longer.
  std::vector<unsigned char> reference(static_cast<std::size_t>(declared) + 1);
  uLongf referenceSize = static_cast<uLongf>(reference.size());
  int status = uncompress(reference.data(), &referenceSize, input.Size() != 0 ? input.Data() : data,
                          static_cast<uLong>(input.Size()));
  bool referenceDecoded = status == Z_OK && referenceSize == declared;
  fuzz::Check(decoded == referenceDecoded,
              decoded ? "decoded what zlib refuses" : "refused what zlib decodes to the size");
  if (decoded && declared != 0) {
    fuzz::Check(std::memcmp(output.Data(), reference.data(), declared) == 0,
                "decoded bytes differ from zlib's");
  }
  return 0;
}
