// The core's game data: loading it for the current mode, and the map answers for the page.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/core_impl.h"
#include "core/deadline.h"
#include "data/fetcher.h"
#include "data/load.h"
#include "data/model.h"
#include "quests/status.h"

namespace qv::core {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {
constexpr auto kLoadLimit = 120s;
constexpr auto kQuickAge = std::chrono::hours(1000);
constexpr auto kFullAge = std::chrono::hours(6);
constexpr auto kPictureLimit = 60s;
constexpr auto kGoonWindow = std::chrono::hours(24);
// A download shorter than this shows nothing; the status line is redrawn for each report, so they
// come no more often than the second.
constexpr auto kDownloadQuiet = 500ms;
constexpr auto kDownloadGap = 250ms;
constexpr char kDownloading[] = "Downloading game data";

// The part of the game data a file holds, in the player's words.
std::string_view partOf(std::string_view name) {
  if (name.find("tasks") != std::string_view::npos) return "quests";
  if (name.find("traders") != std::string_view::npos) return "traders";
  if (name.find("tdmaps") != std::string_view::npos) return "map projections";
  return "maps";
}
}  // namespace

std::shared_ptr<const data::DB> CoreImpl::DB() const {
  MutexLock lock(mu_);
  return db_;
}

void CoreImpl::reloadData(bool full, std::stop_token stop) {
  std::string mode;
  {
    MutexLock lock(mu_);
    mode = modeLocked();
  }
  Deadline limit(stop, kLoadLimit);
  auto loaded = data::Load(limit.token(), *fetch_, mode, full ? kFullAge : kQuickAge);
  endDownloadReports();
  if (loaded) {
    setDB(*loaded, mode);
  } else if (full) {
    log::Write("game data: {}", loaded.error().message);
  }
  if (!full) queueFullReload();
}

void CoreImpl::onDownload(std::string_view name, uint64_t done, uint64_t total) {
  auto t = std::chrono::steady_clock::now();
  {
    MutexLock lock(download_mu_);
    if (done == 0) download_began_ = t;
    if (t - download_began_ < kDownloadQuiet || t - download_told_ < kDownloadGap) return;
    download_told_ = t;
    download_shown_ = true;
  }
  ordered_json d = {
      {"what", fmt::format("{}: {}", kDownloading, partOf(name))}, {"done", done}, {"total", total}};
  publish("progress", &d);
}

void CoreImpl::endDownloadReports() {
  {
    MutexLock lock(download_mu_);
    if (!std::exchange(download_shown_, false)) return;
    download_told_ = {};
  }
  // Done equal to total: the page takes the row down at once.
  ordered_json d = {{"what", kDownloading}, {"done", 1}, {"total", 1}};
  publish("progress", &d);
}

void CoreImpl::queueFullReload() {
  // A refusal means a load is already waiting; it reads the mode when it starts, so it loads the
  // newest one.
  reloads_.Post([this](std::stop_token stop) { reloadData(true, stop); });
}

void CoreImpl::setDB(std::shared_ptr<const data::DB> db, const std::string& mode) {
  std::string source = db->Source;
  {
    MutexLock lock(mu_);
    db_ = std::move(db);
    dbMode_ = mode;
    if (!st_.mapRaw.empty()) {
      if (auto* m = db_->ResolveMap(st_.mapRaw)) st_.mapName = m->NormalizedName;
    }
  }
  ordered_json d = {{"mode", mode}, {"source", source}};
  publish("data", &d);
  changed();
}

std::string CoreImpl::mapDisplayLocked(const std::string& map) const {
  if (!db_) return "";
  auto it = db_->Maps.find(map);
  return it == db_->Maps.end() ? "" : it->second.Name;
}

int64_t CoreImpl::raidMinutesLocked(const std::string& map) const {
  if (!db_) return 0;
  auto it = db_->Maps.find(map);
  return it == db_->Maps.end() ? 0 : it->second.RaidMinutes;
}

ordered_json CoreImpl::MapList() {
  auto db = DB();
  if (!db) return nullptr;
  std::vector<std::pair<std::string, std::string>> entries;  // name, key
  for (auto& [key, m] : db->Maps) {
    if (db->ProjectionOf(&m)) entries.emplace_back(m.Name, key);
  }
  std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ordered_json list = ordered_json::array();
  for (auto& [name, key] : entries) list.push_back({{"key", key}, {"name", name}});
  return list;
}

Result<ordered_json> CoreImpl::MapData(const std::string& name) {
  std::shared_ptr<const data::DB> db;
  std::string map = name;
  {
    MutexLock lock(mu_);
    db = db_;
    if (map.empty()) map = st_.mapName;
  }
  if (!db) return Fail("game data is still loading");
  auto it = db->Maps.find(map);
  if (it == db->Maps.end()) return Fail("unknown map");
  const data::GameMap& m = it->second;
  ordered_json out = ordered_json::object();
  out["map"] = m;
  const data::Projection* p = db->ProjectionOf(&m);
  out["projection"] = p ? ordered_json(*p) : ordered_json(nullptr);
  out["markers"] = quests::ListJson(quests::Markers(*db, tracker_.Snapshot(), map, cfg_->Get().acceptedOnly));
  ordered_json goons = ordered_json::array();
  Time t = now();
  for (auto& g : db->Goons) {
    if (g.Map == map && t - g.Time < kGoonWindow) goons.push_back(g);
  }
  out["goons"] = goons.empty() ? ordered_json(nullptr) : goons;
  out["floor"] = "";
  return out;
}

namespace {

// The address of the picture a projection of the data names by this file name; empty for none.
std::string PictureAddress(const data::DB& db, const std::string& file) {
  for (auto& [key, p] : db.Projections) {
    if (p.SvgPath.size() > file.size() && p.SvgPath.ends_with(file) &&
        p.SvgPath[p.SvgPath.size() - file.size() - 1] == '/') {
      return p.SvgPath;
    }
  }
  return {};
}

}  // namespace

bool CoreImpl::PictureAtHand(const std::string& file) {
  auto db = DB();
  if (!db) return false;
  std::string url = PictureAddress(*db, file);
  return !url.empty() && fetch_->HasSVG(url);
}

CoreImpl::Picture CoreImpl::SVG(const std::string& file, std::stop_token stop) {
  auto db = DB();
  if (!db) return {503, "loading"};
  std::string url = PictureAddress(*db, file);
  if (url.empty()) return {404, "404 page not found"};
  Deadline limit(stop, kPictureLimit);
  auto svg = fetch_->GetSVG(limit.token(), url);
  if (!svg) return {502, svg.error().message};
  return {200, std::move(*svg)};
}

}  // namespace qv::core
