#include "config/settings.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "sys/folders.h"

namespace qv::config {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One field of the file: its key and how to read it. The order is the file's order.
template <class T>
bool ReadField(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;  // missing or null keeps the default
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->template get<uint64_t>() > INT64_MAX) return false;
    out = it->template get<int64_t>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_object()) return false;
    std::map<std::string, std::string> m;
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return false;
      m[k] = v.template get<std::string>();
    }
    out = std::move(m);
  }
  return true;
}

// The settings file is a few hundred bytes; anything near this size is not one.
constexpr uint64_t kMaxSettingsBytes = 1 << 20;
constexpr size_t kMaxNameChars = 24;

bool IsKey(std::string_view k) {
  return k.size() == 24 && k.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The first `n` characters (code points) of UTF-8 text.
void CutChars(std::string& text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) {
      text.resize(i);
      return;
    }
  }
}

void Normalise(Settings& s) {
  // The key goes into the page's address and the request header unescaped; a hand-edited key that is
  // not of the form the program makes could break both, so it is replaced like a missing one.
  if (!IsKey(s.key)) s.key = NewKey();
  // The page never sets a longer name; a longer one read from the file would be sent to every view
  // and every friend.
  CutChars(s.name, kMaxNameChars);
  if (s.port < 1025 || s.port > 65535) s.port = kDefaultPort;
  if (s.serverUrl.empty()) s.serverUrl = DefaultServerUrl();
  if (s.openMode != "mini") s.openMode = "full";
  if (s.side != "scav") s.side = "pmc";
}

}  // namespace

std::string DefaultServerUrl() { return QV_SERVER_URL; }

std::string NewKey() { return RandomHex(12); }

std::filesystem::path Dir() {
  if (const char* home = std::getenv("QUARRYVANE_HOME"); home && *home) return home;
  if (auto cfg = sys::ConfigDir(); !cfg.empty()) return cfg / "QuarryVane";
  return std::filesystem::temp_directory_path() / "QuarryVane";
}

Settings Defaults() {
  Settings s;
  s.serverUrl = DefaultServerUrl();
  s.key = NewKey();
  return s;
}

ordered_json ToJson(const Settings& s, JsonOptions options) {
  ordered_json j;
  j["version"] = s.version;
  j["name"] = s.name;
  j["color"] = s.color;
  j["shareLocation"] = s.shareLocation;
  j["autoStart"] = s.autoStart;
  j["openOnGame"] = s.openOnGame;
  j["openMode"] = s.openMode;
  j["tidyScreens"] = s.tidyScreens;
  j["reminderSec"] = s.reminderSec;
  j["hotkeys"] = s.hotkeys;
  j["notifications"] = s.notifications;
  j["acceptedOnly"] = s.acceptedOnly;
  j["side"] = s.side;
  j["gameFolder"] = s.gameFolder;
  j["screensFolder"] = s.screensFolder;
  j["gameMode"] = s.gameMode;
  j["port"] = s.port;
  j["serverUrl"] = s.serverUrl;
  if (s.winW) j["winW"] = s.winW;
  if (s.winH) j["winH"] = s.winH;
  if (s.winX) j["winX"] = s.winX;
  if (s.winY) j["winY"] = s.winY;
  if (s.winMax) j["winMax"] = true;
  if (s.winSaved) j["winSaved"] = true;
  j["key"] = options.hide_key ? std::string() : s.key;
  if (options.trusted_null) {
    j["trusted"] = nullptr;
  } else {
    j["trusted"] = ordered_json::object();
    for (auto& [k, v] : s.trusted) j["trusted"][k] = v;
  }
  j["wizardDone"] = s.wizardDone;
  j["historyDone"] = s.historyDone;
  j["seenVersion"] = s.seenVersion;
  return j;
}

Status FromJson(const json& j, Settings& into) {
  if (!j.is_object()) return Fail("settings: not an object");
  Settings s = into;
  bool ok = ReadField(j, "version", s.version) && ReadField(j, "name", s.name) &&
            ReadField(j, "color", s.color) && ReadField(j, "shareLocation", s.shareLocation) &&
            ReadField(j, "autoStart", s.autoStart) && ReadField(j, "openOnGame", s.openOnGame) &&
            ReadField(j, "openMode", s.openMode) && ReadField(j, "tidyScreens", s.tidyScreens) &&
            ReadField(j, "reminderSec", s.reminderSec) && ReadField(j, "hotkeys", s.hotkeys) &&
            ReadField(j, "notifications", s.notifications) && ReadField(j, "acceptedOnly", s.acceptedOnly) &&
            ReadField(j, "side", s.side) && ReadField(j, "gameFolder", s.gameFolder) &&
            ReadField(j, "screensFolder", s.screensFolder) && ReadField(j, "gameMode", s.gameMode) &&
            ReadField(j, "port", s.port) && ReadField(j, "serverUrl", s.serverUrl) &&
            ReadField(j, "winW", s.winW) && ReadField(j, "winH", s.winH) && ReadField(j, "winX", s.winX) &&
            ReadField(j, "winY", s.winY) && ReadField(j, "winMax", s.winMax) &&
            ReadField(j, "winSaved", s.winSaved) && ReadField(j, "key", s.key) &&
            ReadField(j, "trusted", s.trusted) && ReadField(j, "wizardDone", s.wizardDone) &&
            ReadField(j, "historyDone", s.historyDone) && ReadField(j, "seenVersion", s.seenVersion);
  if (!ok) return Fail("settings: a value has the wrong type");
  into = std::move(s);
  return {};
}

std::pair<std::unique_ptr<Store>, Status> Store::Open(const std::filesystem::path& dir) {
  if (auto made = MakeDirs(dir); !made) return {nullptr, made};
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  Settings s = Defaults();
  std::error_code exists_ec;
  if (auto text = ReadFile(dir / "settings.json", kMaxSettingsBytes)) {
    json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    Settings read = Defaults();
    // A file that is not JSON, or holds a value of the wrong kind, is ignored as a whole.
    if (!j.is_discarded() && FromJson(j, read)) s = std::move(read);
  } else if (std::filesystem::exists(std::filesystem::symlink_status(dir / "settings.json", exists_ec))) {
    // Something stands there but cannot be read as settings (a folder, a pipe, a device, a huge file):
    // the defaults are used, and the save below replaces it when it can.
    log::Write("settings: {}; using the defaults", text.error().message);
  }
  Normalise(s);
  std::unique_ptr<Store> store(new Store(dir / "settings.json", std::move(s)));
  Status saved = store->SaveLocked();
  return {std::move(store), saved};
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return s_;
}

std::pair<Settings, Status> Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  Status saved = SaveLocked();
  return {s_, saved};
}

Status Store::SaveLocked() const {
  std::string text = ToJson(s_).dump(2);
  text.push_back('\n');
  return WriteFileAtomic(path_, text);
}

}  // namespace qv::config
