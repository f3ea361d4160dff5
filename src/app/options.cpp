/*
 * Turns the command line into options, a list of links and, for help or a bad option, a status and
 * text to end with. One table of options serves both the parser and the usage text. Parsing reads
 * options up to the first other argument, takes the rest as links, then scans the whole line again
 * for links of the program's own scheme.
 */
#include "app/options.h"

#include <algorithm>

namespace qv::app {
namespace {

struct Flag {
  const char* name;
  bool is_switch;
  const char* help;
  const char* default_text;  // shown in the usage when not empty
};

// An option added here also needs a place to be stored: Assign for a text option, ParseArgs for a
// switch. The default text is for display; the value in effect is the initializer in Options, so
// the two must agree.
constexpr Flag kFlags[] = {
    {"as", false, "simulated player name", "Tester"},
    {"minimized", true, "start in the tray", ""},
    {"peer", false, "simulated friend in the same in-game group", ""},
    {"server", false, "friends server URL (testing)", ""},
    {"simulate", false, "simulate Tarkov on this map (testing)", ""},
};

// Leaves `out` untouched when the text matches neither list.
bool ParseSwitch(const std::string& v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

void Assign(Options& o, const std::string& name, const std::string& value) {
  if (name == "simulate") o.simulate = value;
  if (name == "as") o.as = value;
  if (name == "peer") o.peer = value;
  if (name == "server") o.server = value;
}

bool IsLink(const std::string& a) {
  std::string lower = a;
  // tolower is undefined for negative values, so bytes above 127 must pass as unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("quarryvane://");
}

}  // namespace

std::string Usage() {
  std::string u = "Usage of quarryvane:\n";
  for (auto& f : kFlags) {
    u += std::string("  -") + f.name + (f.is_switch ? "" : " string") + "\n    \t" + f.help;
    if (*f.default_text) u += std::string(" (default \"") + f.default_text + "\")";
    u += "\n";
  }
  return u;
}

std::string WindowTitle(const Options& o) {
  if (o.simulate.empty()) return "Quarry Vane";
  return "Quarry Vane (simulator: " + o.as + ")";
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  size_t i = 0;
  auto bad = [&](std::string why) {
    out.exit_code = 2;
    out.message = why + "\n" + Usage();
    return out;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option (a lone "-" included)
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // A third dash ends up here: "---as=x" loses two dashes and leaves "-as=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + a);
    std::string name = body, value;
    bool has_value = false;
    // Splits at the first '=', so "-as=a=b" gives the value "a=b". "-as=" gives an empty value
    // that still counts as given, so the next argument is not consumed.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.exit_code = 0;
      out.message = Usage();
      return out;
    }
    const Flag* flag = nullptr;
    for (auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (!flag) return bad("flag provided but not defined: -" + name);
    if (flag->is_switch) {
      bool on = true;
      if (has_value && !ParseSwitch(value, on)) {
        return bad("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      out.options.minimized = on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-as -h" sets the name to "-h" and
      // shows no help.
      value = args[++i];
    }
    Assign(out.options, name, value);
  }
  for (; i < args.size(); ++i) out.links.push_back(args[i]);
  // Finds links that were consumed as an option's separate value. One already in the list is not
  // added again, while repeats among the positional arguments stay.
  for (auto& a : args) {
    if (IsLink(a) && std::find(out.links.begin(), out.links.end(), a) == out.links.end())
      out.links.push_back(a);
  }
  return out;
}

}  // namespace qv::app
