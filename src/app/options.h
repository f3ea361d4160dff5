#pragma once

#include <string>
#include <vector>

namespace qv::app {

struct Options {
  bool minimized = false;
  std::string simulate;
  std::string as = "Tester";
  std::string peer;
  std::string server;
};

struct ParsedArgs {
  Options options;
  std::vector<std::string> links;  // handed to the link handling and to a running copy
  int exit_code = -1;              // >= 0: end now with this status (help or a bad option)
  std::string message;             // what to print on standard error before ending
};

// Parses the arguments after the program name. Options take one or two dashes; a text option takes
// "=value" or the next argument; a switch is on when named alone and also takes =true / =false.
// Parsing stops at the first argument that is not an option, or after "--".
ParsedArgs ParseArgs(const std::vector<std::string>& args);

std::string Usage();

// "Quarry Vane", and in simulator mode the simulated player's name after it.
std::string WindowTitle(const Options& options);

}  // namespace qv::app
