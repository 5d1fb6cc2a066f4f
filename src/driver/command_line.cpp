/*
 * Sorts the arguments by their count, then by the option, into a command with its mask and
 * directory. A form it does not know comes back as a default cmWrong line.
 */
#include "driver/command_line.h"

namespace unres {
namespace {

bool IsOption(std::string_view argument) { return !argument.empty() && argument[0] == '-'; }

TCommand OptionCommand(std::string_view option) {
  if (option == "-l") return cmList;
  if (option == "-t") return cmTest;
  return cmWrong;
}

}  // namespace

TCommandLine ParseCommandLine(int argumentCount, const char* const* arguments) {
  TCommandLine line;
  if (argumentCount == 1) {
    line.command = cmExtract;
    line.mask = arguments[0];
    return line;
  }
  if (argumentCount != 2 && argumentCount != 3) return line;
  std::string_view option = arguments[0];
  std::string_view second = arguments[1];
  if (argumentCount == 2) {
    // After "--" the mask may begin with '-': "-- -x" extracts "-x", while "-l -x" is wrong.
    if (option == "--") {
      line.command = cmExtract;
    } else if (!IsOption(second)) {
      line.command = OptionCommand(option);
    }
    line.mask = second;
  } else if (option == "-d") {
    if (!IsOption(second) && !IsOption(arguments[2])) {
      line.command = cmExtract;
      line.directory = second;
      line.underDirectory = true;
    }
    line.mask = arguments[2];
  } else if (second == "--") {
    line.command = OptionCommand(option);
    line.mask = arguments[2];
  }
  // The mask may be stored before the form proves wrong, so a wrong line is emptied here.
  if (line.command == cmWrong) line = TCommandLine();
  return line;
}

}  // namespace unres
