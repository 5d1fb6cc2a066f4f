// The command line: which argument lists are which form, and every other one is wrong.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unres {
namespace {

TEST(CommandLine, EachFormAndEachWrongForm) {
  struct TCase {
    std::vector<const char*> arguments;
    TCommand command;
    std::string mask = {};
    std::string directory = {};
  };
  const std::vector<TCase> cases = {
      // One argument is the mask, whatever it looks like.
      {{"*.res"}, cmExtract, "*.res"},
      {{"--help"}, cmExtract, "--help"},
      {{"-l"}, cmExtract, "-l"},
      {{"--"}, cmExtract, "--"},
      {{"-"}, cmExtract, "-"},
      {{""}, cmExtract, ""},
      // The forms.
      {{"-l", "*.res"}, cmList, "*.res"},
      {{"-t", "a b.res"}, cmTest, "a b.res"},
      {{"-l", ""}, cmList, ""},
      {{"--", "-x.res"}, cmExtract, "-x.res"},
      {{"--", "--"}, cmExtract, "--"},
      {{"-l", "--", "-x.res"}, cmList, "-x.res"},
      {{"-t", "--", "--"}, cmTest, "--"},
      {{"-d", "out", "*.res"}, cmExtract, "*.res", "out"},
      {{"-d", "", "*.res"}, cmExtract, "*.res", ""},
      {{"-d", "a dir/", "x"}, cmExtract, "x", "a dir/"},
      // No arguments, too many.
      {{}, cmWrong},
      {{"-d", "out", "--", "*.res"}, cmWrong},
      {{"-l", "a", "b", "c"}, cmWrong},
      // An unknown option; options spelt otherwise.
      {{"-x", "*.res"}, cmWrong},
      {{"-L", "*.res"}, cmWrong},
      {{"-lt", "*.res"}, cmWrong},
      {{"--list", "*.res"}, cmWrong},
      {{"-d", "*.res"}, cmWrong},
      {{"-", "*.res"}, cmWrong},
      // A missing operand.
      {{"-l", "--"}, cmWrong},
      {{"-d", "out", "--"}, cmWrong},
      // Two options.
      {{"-l", "-t"}, cmWrong},
      {{"-l", "-t", "*.res"}, cmWrong},
      {{"-d", "-l", "*.res"}, cmWrong},
      {{"-d", "out", "-t"}, cmWrong},
      {{"-t", "-d", "out"}, cmWrong},
      // An option after the mask; two masks.
      {{"*.res", "-l"}, cmWrong},
      {{"*.res", "-d", "out"}, cmWrong},
      {{"a.res", "b.res"}, cmWrong},
      {{"a.res", "b.res", "c.res"}, cmWrong},
      // A mask that begins with '-' without "--" before it.
      {{"-l", "-x.res"}, cmWrong},
      {{"-d", "out", "-x.res"}, cmWrong},
      {{"-t", "-", "x"}, cmWrong},
      {{"--", "a", "b"}, cmWrong},
  };
  for (const TCase& c : cases) {
    std::string shown;
    for (const char* argument : c.arguments) shown += std::string(" [") + argument + "]";
    TCommandLine line = ParseCommandLine(static_cast<int>(c.arguments.size()), c.arguments.data());
    EXPECT_EQ(line.command, c.command) << shown;
    EXPECT_EQ(line.mask, c.mask) << shown;
    EXPECT_EQ(line.directory, c.directory) << shown;
    EXPECT_EQ(line.underDirectory, c.arguments.size() == 3 && c.command == cmExtract) << shown;
  }
}

}  // namespace
}  // namespace unres
