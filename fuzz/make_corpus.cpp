// Writes the seed corpus of every fuzz target: valid archives of each kind and the malformed
// families, made by the test-archive builder. Usage: make_fuzz_corpus <corpus directory>.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/res_builder.h"
#include "support/test_util.h"
#include "support/zlib_streams.h"

namespace {

using namespace unres::test;
namespace fs = std::filesystem;

// The archives both whole-file targets (directory_fuzz, extract_fuzz) start from: corpus/archive.
std::vector<std::pair<std::string, std::string>> Archives() {
  // Each pair is a seed name, used by main as the file name, and the finished archive bytes. A
  // name must stay unique across this list and MeetingArchives, since main puts seeds of both in
  // one directory; the meet_ prefix there keeps them apart.
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&out](std::string name, const TTestArchive& archive) {
    out.emplace_back(std::move(name), BuildArchive(archive));
  };
  add("empty", {});
  add("stored", {.entries = {Stored(u"a.txt", "stored content")}});
  add("zlib", {.entries = {Zlib(u"dir\\b.txt", std::string(300, 'z') + "tail")}});
  add("directory_first",
      {.entries = {Stored(u"x/y/z.bin", "deep"), Zlib(u"x\\w.z", "zz")}, .directoryFirst = true});
  add("mixed", {.entries = {Stored(u"one", "1"), Zlib(u"two", "22"), Stored(u"one", "replaced"),
                            Stored(u"", "no name"), Zlib(u"three\\..\\four", "4")}});

  std::string lowerCase = ValidSignature();
  lowerCase[0] = 'd';
  add("bad_signature", {.entries = {Stored(u"a", "b")}, .signature = lowerCase});
  std::string unterminated = ValidSignature();
  // The write needs a signature of more than 80 characters.
  unterminated[80] = 'x';
  add("signature_unterminated", {.signature = unterminated});
  // One byte less than the 90 that payload_in_header below claims from offset 0.
  out.emplace_back("short_header", BuildArchive({}).substr(0, 89));

  add("negative_count", {.entries = {Stored(u"a", "b")}, .entryCount = -1});
  add("negative_offset", {.entries = {Stored(u"a", "b")}, .dirOffset = -5});
  add("huge_count", {.entries = {Stored(u"a", "b")}, .entryCount = 0x7FFFFFFF});
  add("ten_million", {.entries = {Stored(u"a", "b")}, .entryCount = 10000000});
  add("offset_past_end", {.entries = {Stored(u"a", "b")}, .dirOffset = 100000});
  // The three cuts are counted back from the end of the file, so a change to the name or to the
  // entry layout the builder writes moves where each one lands.
  std::string whole = BuildArchive({.entries = {Stored(u"long name here", "b")}});
  out.emplace_back("cut_in_name", whole.substr(0, whole.size() - 36));
  out.emplace_back("cut_in_fixed_part", whole.substr(0, whole.size() - 10));
  out.emplace_back("cut_odd_byte", whole.substr(0, whole.size() - 29));

  TTestEntry pastEnd = Stored(u"past", "y");
  pastEnd.packedSize = 1000;
  TTestEntry negativeOffsetEntry = Stored(u"neg_offset", "y");
  negativeOffsetEntry.offset = -1;
  // Offset and size each fit in a signed 32-bit field, but their sum does not: 0x7FFFFFF0 + 0x20 =
  // 0x80000010, past 0x7FFFFFFF.
  TTestEntry overflow = Stored(u"overflow", "y");
  overflow.offset = 0x7FFFFFF0;
  overflow.packedSize = 0x20;
  // The entry that claims 1000 bytes for a one-byte payload sits between two good ones, so the
  // seed covers what happens to entries on both sides of a read error.
  add("entry_read_errors", {.entries = {Stored(u"ok", "fine"), pastEnd, Stored(u"after", "x")}});
  add("entry_negative_offset", {.entries = {negativeOffsetEntry}});
  add("entry_offset_overflow", {.entries = {overflow}});
  TTestEntry inHeader = Stored(u"header_bytes", "");
  inHeader.offset = 0;
  inHeader.packedSize = 90;
  add("payload_in_header", {.entries = {inHeader}});
  TTestEntry twoGiB = Zlib(u"two_gib", "few");
  twoGiB.size = 0x7FFFFFFF;
  add("zlib_declares_2gib", {.entries = {twoGiB}});
  // The stream really expands to 200000 bytes while the entry declares 1000, so output has to be
  // bounded by the declared size.
  TTestEntry bomb = Zlib(u"bomb", std::string(200000, '\0'));
  bomb.size = 1000;
  add("zlib_bomb", {.entries = {bomb}});
  TTestEntry badStream = Zlib(u"bad", "x");
  // 0x789C is 996 times 31, a valid zlib header, so decoding reaches the deflate data. There the
  // space (0x20) has its three low bits clear, which opens a stored block, and its length bytes
  // "ga" are not the complement of "rb".
  badStream.payload = "\x78\x9c garbage";
  TTestEntry codeOne = Stored(u"code1", "x");
  codeOne.compression = 1;
  TTestEntry negativeSize = Zlib(u"neg_size", "x");
  negativeSize.size = -1;
  add("entry_failures", {.entries = {badStream, codeOne, Stored(u"ok", "x")}});
  add("negative_size", {.entries = {negativeSize}});
  TTestEntry negativePacked = Stored(u"neg_packed", "x");
  negativePacked.packedSize = -2;
  add("negative_packed_size", {.entries = {negativePacked}});

  // Names that must stay inside, or be refused.
  add("names_hostile",
      {.entries = {Stored(u"..\\escape", "x"), Stored(u"/abs", "x"), Stored(u"\\abs", "x"),
                   Stored(u"C:drive", "x"), Stored(u"a\\..\\..\\up", "x"), Stored(u"..", "x"),
                   Stored(u"../work-x/f", "x"), Stored(u"./.", "x"), Stored(u"a/./b/../c", "x")}});
  add("names_links",
      {.entries = {Stored(u"up/escaped", "x"), Stored(u"out\\f", "x"), Stored(u"sent", "x"),
                   Stored(u"arc", "x"), Stored(u"sib/f", "x"), Stored(u"abs/tmp/x", "x")}});
  // Both pairs ask for one path as a file first and then as a directory.
  add("names_kinds", {.entries = {Stored(u"dir", "x"), Stored(u"dir\\inner", "x"),
                                  Stored(u"file", "x"), Stored(u"file\\below", "x")}});
  std::u16string surrogates = u"s";
  surrogates += static_cast<char16_t>(0xD800);
  surrogates += u"x";
  surrogates += static_cast<char16_t>(0xDC00);
  add("names_surrogates",
      {.entries = {Stored(surrogates, "x"), Stored(Utf16("\xC3\xA9t\xC3\xA9"), "y")}});
  // 200 directories and a file: 201 components in 401 UTF-16 units. names_long below is the
  // opposite case, 3000 units in a single component.
  std::u16string many;
  for (int i = 0; i < 200; ++i) many += u"d\\";
  many += u"f";
  add("names_many_components", {.entries = {Stored(many, "x")}});
  add("names_long", {.entries = {Stored(std::u16string(3000, u'n'), "x")}});
  // Names that hold line breaks or read like failure lines.
  add("names_like_report_lines",
      {.entries = {Stored(u"two\nlines", "x"), Stored(u"  file read error", "x"),
                   Stored(u"  decompression error", "x"), Stored(u"last\n", "x")}});
  return out;
}

// Archives whose entries meet: the same file, a file and a directory, case variants, names of
// files already in the differential target's working directory, failures among them.
std::vector<std::pair<std::string, std::string>> MeetingArchives() {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&out](std::string name, const TTestArchive& archive) {
    out.emplace_back(std::move(name), BuildArchive(archive));
  };
  auto With = [](std::vector<TTestEntry> entries) {
    return TTestArchive{.entries = std::move(entries)};
  };
  // Compresses to little but takes far longer to unpack than the one-byte stored entries that
  // follow it, so with parallel work a later entry can be ready before an earlier one of the same
  // name.
  std::string slow(200000, 's');
  add("meet_same_file", With({Zlib(u"same", slow), Stored(u"same", "second"), Stored(u"SAME", "3"),
                              Zlib(u"same", "4")}));
  // Both orders are covered: x is a file before x\y needs it as a directory, and p\q needs the
  // directory before p comes as a file. The last two differ only in the case of the directory.
  add("meet_file_and_directory",
      With({Zlib(u"x", slow), Stored(u"x\\y", "y"), Zlib(u"p\\q", slow), Stored(u"p", "p"),
            Stored(u"Dir\\a", "a"), Stored(u"dir\\b", "b")}));
  add("meet_existing",
      With({Zlib(u"a", slow), Stored(u"a", "a"), Stored(u"dir", "d"), Zlib(u"h1", slow),
            Stored(u"h2", "h2"), Stored(u"link", "l"), Stored(u"dir\\in", "in")}));
  TTestEntry pastEnd = Stored(u"past", "y");
  pastEnd.packedSize = 1000000;
  TTestEntry bad = Zlib(u"bad", "x");
  bad.payload = "\x78\x9c garbage";
  TTestEntry code = Stored(u"code7", "x");
  code.compression = 7;
  add("meet_failures", With({Zlib(u"one", slow), bad, code, Stored(u"LONGNA~1", "s"),
                             Stored(u"longname", "l"), pastEnd, Stored(u"after", "never")}));
  return out;
}

void Write(const fs::path& directory, const std::string& name, const std::string& bytes) {
  fs::create_directories(directory);
  WriteBytes(directory / name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus <corpus directory>\n");
    return 2;
  }
  fs::path corpus = argv[1];
  for (const auto& [name, bytes] : Archives()) {
    Write(corpus / "archive", name, bytes);
    // Small archives also seed the parallel target; those of 4096 bytes or more go to
    // corpus/archive alone.
    if (bytes.size() < 4096) Write(corpus / "parallel_diff_fuzz", name, bytes);
  }
  for (const auto& [name, bytes] : MeetingArchives()) {
    Write(corpus / "parallel_diff_fuzz", name, bytes);
  }

  // Payloads: 4 bytes of declared size, then the stored bytes.
  auto payload = [&](const std::string& name, std::uint32_t size, const std::string& bytes) {
    // The declared size is written as given and not compared with the stream, which lets the seeds
    // below disagree with it.
    Write(corpus / "decompress_fuzz", name, LE32(size) + bytes);
  };
  std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
  // The text is 70 bytes long, so exact declares 70, too_short 69 and too_long 71.
  payload("exact", static_cast<std::uint32_t>(text.size()), ZlibCompress(text));
  payload("exact_level0", static_cast<std::uint32_t>(text.size()), ZlibCompress(text, 0));
  payload("exact_level9", 5000, ZlibCompress(std::string(5000, 'a'), 9));
  payload("empty_stream", 0, ZlibCompress(""));
  payload("trailing_bytes", static_cast<std::uint32_t>(text.size()), ZlibCompress(text) + "tail");
  payload("too_short", static_cast<std::uint32_t>(text.size()) - 1, ZlibCompress(text));
  payload("too_long", static_cast<std::uint32_t>(text.size()) + 1, ZlibCompress(text));
  payload("truncated", static_cast<std::uint32_t>(text.size()), ZlibCompress(text).substr(0, 20));
  // Only the last byte of the Adler-32 trailer changes. For this text it is 0x2C, so 0x01 is
  // wrong; after an edit to the text, make sure the real byte has not become 0x01.
  payload("bad_checksum", static_cast<std::uint32_t>(text.size()),
          ZlibCompress(text).substr(0, ZlibCompress(text).size() - 1) + "\x01");
  payload("bomb", 1000, ZlibCompress(std::string(1 << 20, '\0'), 9));
  payload("raw_garbage", 16, "not a zlib stream");
  // Nothing follows the size field, unlike empty_stream, which holds a complete zlib stream of no
  // data.
  payload("no_input", 0, "");
  // The explicit length 8 keeps the zero bytes; without it the string would end after 0xBB. The
  // header passes its check (0x78BB is 997 times 31) with the dictionary bit 0x20 set, then come
  // the dictionary's checksum and an empty final block.
  payload("dictionary_flag", 4, std::string("\x78\xbb\x00\x00\x00\x01\x03\x00", 8));
  return 0;
}
