// The command line: one argument is the mask, always; two or three may hold one option before it.
#pragma once

#include <string>
#include <string_view>

namespace unres {

enum TCommand {
  cmWrong,    // no form below: "Incorrect number of parameters."
  cmExtract,  // MASK, -- MASK, or -d DIR MASK (extract under DIR)
  cmList,     // -l MASK or -l -- MASK
  cmTest,     // -t MASK or -t -- MASK
};

struct TCommandLine {
  TCommand command = cmWrong;
  std::string mask;
  std::string directory;  // -d's operand; empty without -d
  bool underDirectory = false;
};

// Reads the arguments after the program name. An argument after the option that begins with '-'
// is taken for a second option, and the line is wrong, unless it is the mask and "--" comes before
// it; "-d DIR -- MASK" would be four arguments, and is wrong too.
TCommandLine ParseCommandLine(int argumentCount, const char* const* arguments);

// The line shown on a terminal's standard error beside "Incorrect number of parameters.".
inline constexpr std::string_view kUsage = "usage: unres [-l | -t | -d DIR] MASK";

}  // namespace unres
