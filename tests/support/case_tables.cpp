/*
 * Builds the inputs and expected results for two kinds of test: archives that end at their header
 * or directory, and zlib payloads paired with the size asked of them. Many rows start from a valid
 * byte string and damage one thing, so that a wrong result points at a single check. ReportOf maps
 * a load row's outcome to its report text, which lets one row serve both a check of the outcome
 * and a check of the output. The tables are built afresh on every call and share no state.
 */
#include "support/case_tables.h"

#include <climits>

#include "support/deflate_streams.h"
#include "support/res_builder.h"
#include "support/zlib_streams.h"

namespace unres::test {
namespace {

// The signature with its code unit `unit` replaced.
std::string WithUnit(std::size_t unit, char16_t value) {
  std::string signature = ValidSignature();
  // Units are stored low byte first, so unit 37 set to u'1' writes 0x31 at byte 74 and 0x00 at
  // byte 75. `unit` must be at most 40, the closing 0, as nothing here checks the range.
  signature[2 * unit] = static_cast<char>(value & 0xFF);
  signature[2 * unit + 1] = static_cast<char>(value >> 8);
  return signature;
}

}  // namespace

std::vector<TLoadCase> LoadCases() {
  using enum TLoadOutcome;
  std::string narrow = "Dravonik Production Resource File 3.10\n\n";
  // The text is 40 characters; zeros pad it to the 82 bytes that 41 two-byte units take. The count
  // and offset therefore stay in their usual place, and only the character width is wrong.
  narrow.resize(82, '\0');
  std::string one = DirEntry({.name = u"one.bin"});
  std::string two = DirEntry({.name = u"two.bin"});
  // Offset 90 is the first byte after the header, so entries appended to Header(n, 90) are where
  // the directory is looked for. The rows also pin the order of checks: a negative offset wins
  // over any count, even 0, while an offset past the end fails only once an entry has to be read.
  // In the cuts, "one.bin" takes 14 bytes and its closing 0 two more, so 5 bytes end inside the
  // third unit and 6 just after it.
  return {
      {.id = "empty_file", .outcome = kNotAnArchive},
      {.id = "header_of_89_bytes", .bytes = Header(0, 90).substr(0, 89), .outcome = kNotAnArchive},
      {.id = "signature_last_unit_not_0",
       .bytes = Header(WithUnit(40, u'x'), 0, 90),
       .outcome = kNotAnArchive},
      {.id = "signature_last_character_changed",
       .bytes = Header(WithUnit(37, u'1'), 0, 90),
       .outcome = kNotAnArchive},
      {.id = "signature_lower_case",
       .bytes = Header(WithUnit(0, u'd'), 0, 90),
       .outcome = kNotAnArchive},
      {.id = "signature_in_8_bits", .bytes = Header(narrow, 0, 90), .outcome = kNotAnArchive},
      {.id = "signature_with_cr_lf",  // the first of the two line feeds a carriage return
       .bytes = Header(WithUnit(38, u'\r'), 0, 90),
       .outcome = kNotAnArchive},

      {.id = "empty_directory", .bytes = Header(0, 90), .outcome = kEmpty},
      {.id = "empty_directory_and_trailing_bytes",
       .bytes = Header(0, 90) + "trailing",
       .outcome = kEmpty},
      {.id = "empty_directory_at_offset_0", .bytes = Header(0, 0), .outcome = kEmpty},
      {.id = "empty_directory_past_the_end", .bytes = Header(0, 1000000000), .outcome = kEmpty},
      {.id = "empty_directory_at_the_largest_offset",
       .bytes = Header(0, INT_MAX),
       .outcome = kEmpty},
      {.id = "empty_directory_at_a_negative_offset", .bytes = Header(0, -1), .outcome = kSeekError},
      {.id = "negative_offset", .bytes = Header(1, -1), .outcome = kSeekError},
      {.id = "negative_offset_before_a_huge_count",
       .bytes = Header(INT_MAX, -5),
       .outcome = kSeekError},
      {.id = "negative_offset_before_a_negative_count",
       .bytes = Header(-1, INT_MIN),
       .outcome = kSeekError},
      {.id = "huge_count", .bytes = Header(INT_MAX, 90), .outcome = kNoMemory},
      {.id = "negative_count", .bytes = Header(-1, 90), .outcome = kFatal},
      {.id = "most_negative_count", .bytes = Header(INT_MIN, 90), .outcome = kFatal},

      {.id = "offset_at_the_end", .bytes = Header(1, 90), .outcome = kReadError},
      {.id = "offset_past_the_end", .bytes = Header(1, 5000), .outcome = kReadError},
      {.id = "cut_at_an_odd_byte_of_a_name",
       .bytes = Header(1, 90) + one.substr(0, 5),
       .outcome = kReadError},
      {.id = "cut_between_units_of_a_name",
       .bytes = Header(1, 90) + one.substr(0, 6),
       .outcome = kReadError},
      {.id = "cut_before_a_name_ends",  // every unit of the name there, but not its 0
       .bytes = Header(1, 90) + one.substr(0, 14),
       .outcome = kReadError},
      {.id = "cut_in_the_fixed_part",
       .bytes = Header(1, 90) + one.substr(0, one.size() - 1),
       .outcome = kReadError},
      {.id = "second_entry_missing", .bytes = Header(2, 90) + one, .outcome = kReadError},
      {.id = "second_entry_cut",
       .bytes = Header(2, 90) + one + two.substr(0, 20),
       .outcome = kReadError},
      {.id = "count_beyond_the_entries", .bytes = Header(3, 90) + one + two, .outcome = kReadError},
  };
}

std::string ReportOf(TLoadOutcome outcome) {
  switch (outcome) {
    case TLoadOutcome::kNotAnArchive:
      return "  not a valid RES file\n";
    case TLoadOutcome::kSeekError:
      return "  directory seek error\n";
    case TLoadOutcome::kNoMemory:
      return "  not enough memory to allocate directory\n";
    case TLoadOutcome::kReadError:
      // Unlike the other lines, this one has no leading spaces; the text is compared as it stands.
      return "directory read error\n";
    case TLoadOutcome::kEmpty:
    case TLoadOutcome::kFatal:
      break;
  }
  return "";
}

std::vector<TDecodeCase> DecodeCases() {
  std::string text;
  // The numbers run 0, 919, 838 and so on, and repeat after 1000 lines. That gives 17,780 bytes
  // whose second half matches the first at a distance of 8,890, within a 32 KiB window.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  std::size_t size = text.size();
  std::string good = ZlibCompress(text);
  std::string stored = ZlibCompress(text, 0);
  std::string badAdler = good;
  // The trailer ends with the lowest byte of the Adler-32. Flipping one bit leaves the deflate
  // data intact, so only the checksum comparison can refuse the stream.
  badAdler.back() = static_cast<char>(badAdler.back() ^ 1);
  std::string badHeaderCheck = good;
  // The two header bytes, read as a big-endian number, must be a multiple of 31; adding 1 leaves a
  // remainder of 1.
  badHeaderCheck[1] = static_cast<char>(badHeaderCheck[1] + 1);
  std::string bigWindow = good;
  bigWindow[0] = static_cast<char>(0x88);  // method 8 with a 64 KiB window
  // Makes the check bits right again, so that the window size alone is at fault: 0x88 * 256 is
  // 34816, which leaves 3, and 31 - 3 = 28 brings it to 34844 = 31 * 1124.
  bigWindow[1] = static_cast<char>(31 - (0x88 * 256) % 31);
  // Byte 2 is the first of the deflate data. The low bits of 0x07 mark a final block of the
  // reserved type 3.
  std::string badBlockType = good.substr(0, 2) + "\x07" + good.substr(3);
  // A row without `output` must be refused. Size 0 is no excuse for an incomplete stream:
  // "header_alone" and "empty_input" ask for nothing and still fail, while a compressed empty
  // string passes.
  return {
      {.id = "level_6", .stream = good, .size = size, .output = text},
      {.id = "level_0", .stream = stored, .size = size, .output = text},
      {.id = "level_9", .stream = ZlibCompress(text, 9), .size = size, .output = text},
      {.id = "bytes_after_the_stream",
       .stream = good + "trailing junk",
       .size = size,
       .output = text},
      {.id = "empty_stream", .stream = ZlibCompress(""), .size = 0, .output = ""},
      {.id = "dynamic_header_at_the_limits",  // 286 length and 30 distance symbols declared
       .stream = DynamicHeader(286, 30, "").stream,
       .size = 1,
       .output = "a"},

      {.id = "adler32_changed", .stream = badAdler, .size = size},
      {.id = "header_check_bits_wrong", .stream = badHeaderCheck, .size = size},
      {.id = "window_over_32_kib", .stream = bigWindow, .size = size},
      {.id = "invalid_block_type", .stream = badBlockType, .size = size},
      {.id = "stored_block_lengths_wrong", .stream = "\x78\x9c not a stream", .size = size},
      {.id = "raw_deflate", .stream = RawDeflate(text), .size = size},
      {.id = "preset_dictionary", .stream = ZlibWithDictionary(text, "hello world"), .size = size},
      {.id = "size_one_less", .stream = good, .size = size - 1},
      {.id = "size_one_more", .stream = good, .size = size + 1},
      {.id = "level_0_size_one_more", .stream = stored, .size = size + 1},
      {.id = "cut_in_the_trailer", .stream = good.substr(0, good.size() - 1), .size = size},
      {.id = "cut_before_the_trailer", .stream = good.substr(0, good.size() - 5), .size = size},
      {.id = "cut_early", .stream = good.substr(0, 20), .size = size},
      {.id = "header_alone", .stream = good.substr(0, 2), .size = 0},
      {.id = "empty_input", .stream = "", .size = 0},
      {.id = "empty_input_with_a_size", .stream = "", .size = 10},
      {.id = "empty_stream_with_a_size", .stream = ZlibCompress(""), .size = 1},
  };
}

}  // namespace unres::test
