#include "detect/detect.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "sys/folders.h"
#include "sys/game_places.h"

namespace qv::detect {
namespace {

namespace fs = std::filesystem;

constexpr char kGameDir[] = "Escape from Tarkov";

// Both files are a few kilobytes; the caps only stop a link to a device or a runaway file.
constexpr uint64_t kMaxVdfBytes = 4 << 20;
constexpr uint64_t kMaxControlBytes = 1 << 20;

// Reads one of the game's or Steam's files. A file that is there but cannot be used is told in the
// log once (these are read at every check); a missing one is normal and told nowhere.
std::optional<std::string> ReadOutsideFile(const fs::path& path, uint64_t max_bytes) {
  auto bytes = ReadFile(path, max_bytes);
  if (bytes) return std::move(*bytes);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) log::LineOnce("skipped " + bytes.error().message);
  return std::nullopt;
}

// Library folders in Steam's list are written with either separator, and with backslashes doubled
// by the file's escaping.
std::string NativeSeparators(std::string s) {
  for (size_t at = 0; (at = s.find("\\\\", at)) != std::string::npos; ++at) s.erase(at, 1);
  const char native = static_cast<char>(fs::path::preferred_separator);
  const char other = native == '/' ? '\\' : '/';
  std::ranges::replace(s, other, native);
  return s;
}

// Letter case tells folders apart only where the file system does: not on Windows.
constexpr bool kFoldCase = fs::path::preferred_separator == '\\';

// What makes two candidates the same folder: the cleaned path without a trailing separator.
std::string SameFolderKey(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  if (kFoldCase) std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The latest modification time among the folder's entries; the smallest time when there is none.
fs::file_time_type newestChild(const fs::path& folder) {
  fs::file_time_type newest = fs::file_time_type::min();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    auto t = it->last_write_time(tec);
    if (!tec && t > newest) newest = t;
  }
  return newest;
}

}  // namespace

Places SystemPlaces() {
  Places p;
  p.install_location = sys::GameInstallLocation();
  p.steam_roots = sys::SteamRoots();
  p.fixed = sys::DefaultGameFolders();
  p.documents = Documents();
  p.app_data = sys::ConfigDir();
  return p;
}

std::vector<fs::path> steamLibraries(const Places& places) {
  static const RE2 kLibrary(R"re("path"\s+"(.+?)")re");
  std::vector<fs::path> out;
  for (const auto& root : places.steam_roots) {
    if (root.empty()) continue;
    fs::path steam = NativeSeparators(root.string());
    out.push_back(steam);
    auto vdf = ReadOutsideFile(steam / "steamapps" / "libraryfolders.vdf", kMaxVdfBytes);
    if (!vdf) continue;
    re2::StringPiece input(*vdf);
    std::string lib;
    while (RE2::FindAndConsume(&input, kLibrary, &lib)) out.emplace_back(NativeSeparators(lib));
  }
  return out;
}

fs::path GameFolder(std::string_view setting) { return GameFolder(setting, SystemPlaces()); }

fs::path GameFolder(std::string_view setting, const Places& places) {
  if (!setting.empty()) return fs::path(setting);
  std::vector<fs::path> candidates;
  if (!places.install_location.empty()) candidates.emplace_back(places.install_location);
  for (const auto& lib : steamLibraries(places)) {
    fs::path game = lib / "steamapps" / "common" / kGameDir;
    candidates.push_back(game / "build");
    candidates.push_back(game);
  }
  candidates.insert(candidates.end(), places.fixed.begin(), places.fixed.end());

  std::set<std::string> examined;
  fs::path chosen;
  fs::file_time_type chosen_time;
  for (const auto& c : candidates) {
    if (c.empty() || !examined.insert(SameFolderKey(c)).second) continue;
    std::error_code ec;
    if (!fs::is_directory(c / "Logs", ec)) continue;
    fs::file_time_type t = newestChild(c / "Logs");
    if (chosen.empty() || t > chosen_time) {
      chosen = c;
      chosen_time = t;
    }
  }
  return chosen;
}

bool GameFound(const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  return fs::is_directory(folder / "Logs", ec);
}

fs::path ScreensFolder(std::string_view setting) {
  if (!setting.empty()) return fs::path(setting);
  return ScreensFolder(setting, Places{.documents = Documents()});
}

fs::path ScreensFolder(std::string_view setting, const Places& places) {
  if (!setting.empty()) return fs::path(setting);
  return places.documents / kGameDir / "Screenshots";
}

fs::path Documents() { return sys::DocumentsDir(); }

ScreenshotKeys ScreenshotKey() { return ScreenshotKey(Places{.app_data = sys::ConfigDir()}); }

ScreenshotKeys ScreenshotKey(const Places& places) {
  if (places.app_data.empty()) return {};
  auto bytes = ReadOutsideFile(places.app_data / "Battlestate Games" / kGameDir / "Settings" / "Control.ini",
                               kMaxControlBytes);
  if (!bytes) return {};
  return parseControl(*bytes);
}

ScreenshotKeys parseControl(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  auto doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};

  // A known key holding the wrong kind of value makes the file unreadable, as a strict decoder
  // would; null counts as absent.
  auto list_at = [](const nlohmann::json& obj, const char* key, const nlohmann::json*& out) {
    out = nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    out = &*it;
    return true;
  };
  ScreenshotKeys result{.ok = true};
  const nlohmann::json* bindings;
  if (!list_at(doc, "keyBindings", bindings)) return {};
  if (!bindings) return result;
  for (const auto& entry : *bindings) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return {};
    auto name = entry.find("keyName");
    if (name != entry.end() && !name->is_null() && !name->is_string()) return {};
    const nlohmann::json* variants;
    if (!list_at(entry, "variants", variants)) return {};
    bool screenshot = name != entry.end() && name->is_string() && *name == "MakeScreenshot";
    for (const auto& v : variants ? *variants : nlohmann::json::array()) {
      if (v.is_null()) continue;
      if (!v.is_object()) return {};
      const nlohmann::json* codes;
      if (!list_at(v, "keyCode", codes)) return {};
      if (!codes) continue;
      std::string combo;
      for (size_t i = 0; i < codes->size(); ++i) {
        if (!(*codes)[i].is_string()) return {};
        if (i > 0) combo += "+";
        combo += (*codes)[i].get<std::string>();
      }
      if (screenshot && !codes->empty()) result.keys.push_back(std::move(combo));
    }
  }
  return result;
}

}  // namespace qv::detect
