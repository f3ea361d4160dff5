#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qv::config {

// The user's choices and the values the program keeps between runs, in the order of the file.
struct Settings {
  int64_t version = 1;
  std::string name;
  std::string color;
  bool shareLocation = true;
  bool autoStart = true;
  bool openOnGame = true;
  std::string openMode = "full";
  bool tidyScreens = true;
  int64_t reminderSec = 0;
  bool hotkeys = false;
  bool notifications = true;
  bool acceptedOnly = true;
  std::string side = "pmc";
  std::string gameFolder;
  std::string screensFolder;
  std::string gameMode;
  int64_t port = 47815;
  std::string serverUrl;
  int64_t winW = 0, winH = 0, winX = 0, winY = 0;
  bool winMax = false;
  bool winSaved = false;
  std::string key;
  std::map<std::string, std::string> trusted;
  bool wizardDone = false;
  bool historyDone = false;
  std::string seenVersion;

  bool operator==(const Settings&) const = default;
};

inline constexpr int64_t kDefaultPort = 47815;

// The build's default server address (friends, updates, game-data mirror).
std::string DefaultServerUrl();

// The data folder: $QUARRYVANE_HOME, else the user's config folder + "QuarryVane", else the
// temporary folder + "QuarryVane".
std::filesystem::path Dir();

// Fresh settings: the defaults, a new random access key and no trusted friends.
Settings Defaults();

// 12 bytes from the secure random source as 24 lower-case hex digits.
std::string NewKey();

// How the record is written. The file holds everything; the page never sees the key, and the
// settings route leaves out the trusted list as null.
struct JsonOptions {
  bool hide_key = false;
  bool trusted_null = false;
};
nlohmann::ordered_json ToJson(const Settings& s, JsonOptions options = {});

// Reads a settings document over `into`: keys that are present replace the values, unknown keys are
// ignored. A value of the wrong kind fails the whole read and leaves `into` unchanged.
Status FromJson(const nlohmann::json& j, Settings& into);

// The settings of one data folder, guarded by a lock; every writer saves at once.
class Store {
 public:
  // Opens or creates "settings.json" in `dir`. The store comes back even when the first save fails;
  // the error is for the caller to judge.
  static std::pair<std::unique_ptr<Store>, Status> Open(const std::filesystem::path& dir);

  Settings Get() const;
  // Applies `change` under the lock and saves. The change stays in memory when saving fails.
  std::pair<Settings, Status> Update(const std::function<void(Settings&)>& change);

  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, Settings s) : path_(std::move(path)), s_(std::move(s)) {}
  Status SaveLocked() const;

  mutable std::mutex mu_;
  std::filesystem::path path_;
  Settings s_;
};

}  // namespace qv::config
