#include "support/res_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace unres::test {

std::string LE32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

namespace {

void AppendUnit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

std::string Payload(const TTestEntry& entry) {
  if (entry.payload) return *entry.payload;
  return entry.compression == 2 ? ZlibCompress(entry.content) : entry.content;
}

}  // namespace

std::string ValidSignature() {
  std::string out;
  for (char16_t unit : std::u16string_view(u"Dravonik Production Resource File 3.10\n\n")) {
    AppendUnit(out, unit);
  }
  AppendUnit(out, 0);
  return out;
}

std::string ZlibCompress(std::string_view data, int level) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(length);
  return out;
}

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    char32_t code;
    std::size_t n;
    if (c < 0x80) {
      code = c;
      n = 1;
    } else if (c < 0xE0) {
      code = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      code = c & 0x0F;
      n = 3;
    } else {
      code = c & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::string BuildArchive(const TTestArchive& archive) {
  std::vector<std::string> payloads;
  std::size_t payloadBytes = 0;
  for (const TTestEntry& entry : archive.entries) {
    payloads.push_back(Payload(entry));
    payloadBytes += payloads.back().size();
  }
  std::size_t directorySize = 0;
  for (const TTestEntry& entry : archive.entries) directorySize += 2 * entry.name.size() + 2 + 28;

  const std::size_t header = 90;
  std::size_t directoryAt = archive.directoryFirst ? header : header + payloadBytes;
  std::size_t payloadAt = archive.directoryFirst ? header + directorySize : header;

  std::string directory;
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const TTestEntry& entry = archive.entries[i];
    for (char16_t unit : entry.name) AppendUnit(directory, unit);
    AppendUnit(directory, 0);
    directory += LE32(static_cast<std::uint32_t>(entry.time));
    directory += LE32(static_cast<std::uint32_t>(entry.time >> 32));
    directory += LE32(static_cast<std::uint32_t>(entry.compression));
    directory += LE32(
        static_cast<std::uint32_t>(entry.offset.value_or(static_cast<std::int32_t>(payloadAt))));
    directory += LE32(static_cast<std::uint32_t>(
        entry.size.value_or(static_cast<std::int32_t>(entry.content.size()))));
    directory += LE32(static_cast<std::uint32_t>(
        entry.packedSize.value_or(static_cast<std::int32_t>(payloads[i].size()))));
    directory += LE32(static_cast<std::uint32_t>(entry.spare));
    payloadAt += payloads[i].size();
  }

  std::string out = archive.signature.value_or(ValidSignature());
  out += LE32(static_cast<std::uint32_t>(
      archive.entryCount.value_or(static_cast<std::int32_t>(archive.entries.size()))));
  out += LE32(static_cast<std::uint32_t>(
      archive.dirOffset.value_or(static_cast<std::int32_t>(directoryAt))));
  if (archive.directoryFirst) out += directory;
  for (const std::string& payload : payloads) out += payload;
  if (!archive.directoryFirst) out += directory;
  return out;
}

}  // namespace unres::test
