#pragma once

// What the page sends to change the program (a named action, a partial settings record) and what
// the setup checks answer. Boost-free: the core's public header includes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qv::core {

// One action of the page. Every field is optional; each action reads only the ones it names, and
// a missing switch reads as off.
struct Action {
  std::string do_;  // the action's name ("do" in JSON)
  std::string id;
  bool yes = false;
  std::string code;
  std::string status;
  std::string quest;
  std::string obj;
  bool done = false;
  std::string mode;
  std::string name, side;  // accepted; no action reads them
  bool on = false;
};

// The settings the page may change; an absent (or null) key leaves its setting as it is.
struct SettingsPatch {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<bool> shareLocation;
  std::optional<bool> autoStart;
  std::optional<bool> openOnGame;
  std::optional<std::string> openMode;
  std::optional<bool> tidyScreens;
  std::optional<int64_t> reminderSec;
  std::optional<bool> hotkeys;
  std::optional<bool> notifications;
  std::optional<bool> acceptedOnly;
  std::optional<std::string> side;
  std::optional<std::string> gameMode;
  std::optional<std::string> gameFolder;
  std::optional<std::string> screensFolder;
  std::optional<std::string> serverUrl;
  std::optional<bool> wizardDone;
};

// One line of the setup check list.
struct Check {
  std::string id;
  std::string label;
  std::string state;  // "ok", "fail" or "unknown"
  std::string detail;
  std::string fix;       // an action the page offers as a button; left out when empty
  std::string fixLabel;  // left out when empty

  bool operator==(const Check&) const = default;
};

// The JSON bodies of the two routes. Unknown keys are ignored and null counts as absent; a body
// that is not a JSON object, or a known key holding the wrong kind of value, fails with a message
// that begins "bad request" and names the key.
Result<Action> DecodeAction(std::string_view body);
Result<SettingsPatch> DecodePatch(std::string_view body);

void to_json(nlohmann::ordered_json& j, const Check& c);
nlohmann::ordered_json ChecksJson(const std::vector<Check>& checks);

}  // namespace qv::core
