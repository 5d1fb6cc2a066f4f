/*
 * Lays out an archive in memory as one byte string, with every number and name unit little-endian
 * whatever the host. BuildArchive first makes the payloads, derives offsets and sizes from their
 * lengths, then joins header, directory and payloads. Overrides replace only the values written:
 * the layout itself is still computed from the real payloads.
 */
#include "support/res_builder.h"

#include "support/zlib_streams.h"

namespace unres::test {
namespace {

void AppendUnit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// Keeps the two's complement pattern, so a test's -1 is written as FF FF FF FF.
std::uint32_t Bits(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// An override wins even when it is empty. Codes other than 2 leave the content as it is, so an
// unknown code can be written too.
std::string Payload(const TTestEntry& entry) {
  if (entry.payload) return *entry.payload;
  return entry.compression == 2 ? ZlibCompress(entry.content) : entry.content;
}

}  // namespace

std::string LE32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  // Expects well-formed UTF-8: the lead byte alone sets the length. C3 A9 gives (3 << 6) | 0x29 =
  // 0xE9, one unit.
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
    // Beyond the 16-bit range a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into
    // D83D and DE00.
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

std::string ValidSignature() {
  std::string out;
  // 40 characters and the final 0 unit make 41 units, hence 82 bytes.
  for (char16_t unit : std::u16string_view(u"Dravonik Production Resource File 3.10\n\n")) {
    AppendUnit(out, unit);
  }
  AppendUnit(out, 0);
  return out;
}

std::string Header(std::int32_t entryCount, std::int32_t dirOffset) {
  return Header(ValidSignature(), entryCount, dirOffset);
}

std::string Header(std::string_view signature, std::int32_t entryCount, std::int32_t dirOffset) {
  std::string out(signature);
  out += LE32(Bits(entryCount));
  out += LE32(Bits(dirOffset));
  return out;
}

std::string DirEntry(const TDirEntry& entry) {
  std::string out;
  for (char16_t unit : entry.name) AppendUnit(out, unit);
  AppendUnit(out, 0);
  out += LE32(static_cast<std::uint32_t>(entry.time));
  out += LE32(static_cast<std::uint32_t>(entry.time >> 32));
  for (std::int32_t field :
       {entry.compression, entry.offset, entry.size, entry.packedSize, entry.spare}) {
    out += LE32(Bits(field));
  }
  return out;
}

TTestEntry Stored(std::u16string name, std::string content, std::uint64_t time) {
  TTestEntry entry(std::move(name), std::move(content), 0);
  entry.time = time;
  return entry;
}

TTestEntry Zlib(std::u16string name, std::string content, std::uint64_t time) {
  TTestEntry entry(std::move(name), std::move(content), 2);
  entry.time = time;
  return entry;
}

std::string BuildArchive(const TTestArchive& archive) {
  std::vector<std::string> payloads;
  std::size_t payloadBytes = 0;
  for (const TTestEntry& entry : archive.entries) {
    payloads.push_back(Payload(entry));
    payloadBytes += payloads.back().size();
  }
  std::size_t directorySize = 0;
  // Must match what DirEntry writes: "readme.txt" takes 20 + 2 + 28 = 50 bytes.
  for (const TTestEntry& entry : archive.entries) directorySize += 2 * entry.name.size() + 2 + 28;

  const std::size_t header = 90;
  // With that entry and a 31-byte payload, the payload starts at 90 and the directory at 121;
  // directory first, they start at 140 and 90.
  std::size_t directoryAt = archive.directoryFirst ? header : header + payloadBytes;
  std::size_t payloadAt = archive.directoryFirst ? header + directorySize : header;

  std::string directory;
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const TTestEntry& entry = archive.entries[i];
    directory += DirEntry({
        .name = entry.name,
        .time = entry.time,
        .compression = entry.compression,
        .offset = entry.offset.value_or(static_cast<std::int32_t>(payloadAt)),
        .size = entry.size.value_or(static_cast<std::int32_t>(entry.content.size())),
        .packedSize = entry.packedSize.value_or(static_cast<std::int32_t>(payloads[i].size())),
        .spare = entry.spare,
    });
    // Advances by the real payload length, so an overridden offset or packed size in one entry
    // leaves the later entries' offsets right.
    payloadAt += payloads[i].size();
  }

  std::string out =
      Header(archive.signature.value_or(ValidSignature()),
             archive.entryCount.value_or(static_cast<std::int32_t>(archive.entries.size())),
             archive.dirOffset.value_or(static_cast<std::int32_t>(directoryAt)));
  if (archive.directoryFirst) out += directory;
  for (const std::string& payload : payloads) out += payload;
  if (!archive.directoryFirst) out += directory;
  return out;
}

}  // namespace unres::test
