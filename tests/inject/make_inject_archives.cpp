// Writes the archives of the fault-injection scenarios: <dir>/two/ holds two archives that one
// mask matches and one it does not; <dir>/big/ holds one archive whose entries are large enough to
// be allocated outside the heap and written in more than one piece.
#include <filesystem>
#include <iostream>
#include <string>

#include "support/res_builder.h"
#include "support/test_util.h"
#include "support/zlib_streams.h"

namespace {

using unres::test::Stored;
using unres::test::TTestArchive;
using unres::test::TTestEntry;
using unres::test::Zlib;

std::string Lines(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text + " " + std::to_string(i) + "\n";
  return out;
}

// Bytes that zlib packs to a few percent but not to nothing.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(i % 61 < 59 ? 'a' + (i / 4096) % 26 : (seed >> 16) & 0xFF);
  }
  return out;
}

void Write(const std::filesystem::path& path, const TTestArchive& archive) {
  std::filesystem::create_directories(path.parent_path());
  unres::test::WriteBytes(path, unres::test::BuildArchive(archive));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: unres_make_inject_archives <directory>\n";
    return 2;
  }
  std::filesystem::path root = argv[1];

  // A zlib stream with its Adler-32 trailer broken.
  std::string bad = unres::test::ZlibCompress(Lines("bad", 20));
  bad.back() = static_cast<char>(bad.back() ^ 0x55);
  TTestEntry badEntry = Zlib(u"bad.z", Lines("bad", 20));
  badEntry.payload = bad;

  TTestArchive first;
  first.entries = {
      Stored(u"top.txt", "top: stored in a1, replacing an older file\n"),
      Zlib(u"sub\\deep\\z.txt", Lines("deep zlib line", 60)),
      Stored(u"sub/s.bin", Pattern(300, 7)),
      badEntry,
      Stored(u"after.txt", "after the bad entry\n"),
  };
  Write(root / "two" / "a1.res", first);

  TTestArchive second;
  second.entries = {
      Zlib(u"x.txt", Lines("x from a2", 50)),
      Stored(u"y\\y.txt", "y from a2\n"),
  };
  second.directoryFirst = true;
  Write(root / "two" / "a2.res", second);

  TTestArchive unmatched;
  unmatched.entries = {Stored(u"b.txt", "never extracted\n")};
  Write(root / "two" / "b.res", unmatched);

  TTestArchive big;
  big.entries = {
      Zlib(u"big\\inflated.bin", Pattern(std::size_t{1} << 20, 11)),
      Stored(u"big\\stored.bin", Pattern((std::size_t{256} << 10) + 1, 13)),
      Stored(u"tail.txt", "the last entry\n"),
  };
  Write(root / "big" / "big.res", big);
  return 0;
}
