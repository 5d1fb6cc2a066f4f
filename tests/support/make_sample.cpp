// Writes the sample archive committed under examples/: a few stored and compressed entries in
// subdirectories, as a newcomer's first run extracts them.
#include <iostream>

#include "support/res_builder.h"
#include "support/test_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: unres_make_sample <output.res>\n";
    return 2;
  }
  using unres::test::TTestEntry;
  unres::test::TTestArchive archive;
  std::string poem;
  for (int i = 1; i <= 40; ++i)
    poem += "Line " + std::to_string(i) + " of a text that compresses well.\n";
  archive.entries = {
      TTestEntry{u"readme.txt", "This file was stored as it is.\n", 0},
      TTestEntry{u"text\\poem.txt", poem, 2},
      TTestEntry{u"text\\notes\\todo.txt", "1. extract\n2. enjoy\n", 2},
      TTestEntry{u"data/table.csv", "id,name\n1,alpha\n2,beta\n", 0},
  };
  unres::test::WriteBytes(argv[1], unres::test::BuildArchive(archive));
  return 0;
}
