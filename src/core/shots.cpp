// The core's side of screenshots: each readable one moves the player's spot, adds a point to the
// raid and, when the user wants tidy folders, moves into the program's own screenshot store.
#include <fcntl.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/core.h"
#include "data/model.h"
#include "detect/detect.h"
#include "position/floor.h"
#include "position/position.h"
#include "store/store.h"

namespace qv::core {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

bool EndsWithPngIgnoringCase(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

}  // namespace

fs::path Core::shotsFolder() const { return detect::ScreensFolder(Cfg->Get().screensFolder, places()); }

void Core::onShot(const std::string& name) {
  Time t = now();
  {
    std::lock_guard lock(mu_);
    st_.anyShotAt = t;
  }
  position::ShotPosition pos;
  if (!position::Parse(name, pos)) {
    ordered_json d = {{"name", name}, {"position", false}};
    publish("shot", &d);
    changed();
    return;
  }
  MeView me;
  int64_t raid = 0;
  {
    std::lock_guard lock(mu_);
    me.map = st_.mapName;
    if (db_) {
      auto it = db_->Maps.find(me.map);
      if (it != db_->Maps.end()) {
        if (auto* p = db_->ProjectionOf(&it->second)) me.floor = position::Floor(p->FloorLayers, pos.X, pos.Y, pos.Z);
      }
    }
    me.x = pos.X;
    me.y = pos.Y;
    me.z = pos.Z;
    me.yaw = pos.Yaw;
    me.hasYaw = pos.HasYaw;
    me.ts = UnixMillis(t);
    st_.me = me;
    st_.lastShot = t;
    st_.lastShotName = name;
    if (st_.raidID == 0 && Store) {
      if (auto id = Store->StartRaid(me.map, modeLocked(), t)) {
        st_.raidID = *id;
        st_.inRaid = true;
        if (!st_.raidStart) st_.raidStart = t;
      }
    }
    raid = st_.raidID;
  }
  if (Store) {
    (void)Store->AddPoint(raid, {.TS = me.ts, .X = me.x, .Y = me.y, .Z = me.z, .Yaw = me.yaw,
                                 .HasYaw = me.hasYaw, .Floor = me.floor, .Shot = name});
  }
  auto settings = Cfg->Get();
  // Positions go to friends here (when shareLocation is on) once the friends client exists.
  ordered_json d = me;
  publish("me", &d);
  changed();
  if (settings.tidyScreens) {
    background_.Spawn([this, name, raid](std::stop_token stop) { tidyShot(name, raid, stop); });
  }
}

void Core::tidyShot(const std::string& name, int64_t raid, std::stop_token stop) {
  fs::path src = shotsFolder() / name;
  // The game may still be writing: wait until two readings half a period apart agree.
  std::error_code ec;
  uintmax_t last = 0;
  for (int i = 0; i < 20 && !stop.stop_requested(); ++i) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, timing_.tidy_poll, [] { return false; });
    auto size = fs::file_size(src, ec);
    if (ec) return;  // gone
    if (size > 0 && size == last) break;
    last = size;
  }
  fs::path dir = Dir / "shots" / std::to_string(raid);
  fs::create_directories(dir, ec);
  if (ec) return;
  fs::permissions(dir, fs::perms(0755), ec);
  fs::path dst = dir / name;
  if (fs::rename(src, dst, ec); !ec) return;
  // Another disk: copy, and remove the original only once the copy is whole.
  auto bytes = ReadFile(src);
  if (!bytes) return;
  {
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(dst, ec);
      return;
    }
  }
  fs::permissions(dst, fs::perms(0644), ec);
  fs::remove(src, ec);
}

fs::path Core::ShotPath(int64_t raid, const std::string& name) {
  if (name.find_first_of("/\\:") != std::string::npos || !EndsWithPngIgnoringCase(name)) return {};
  std::error_code ec;
  fs::path stored = Dir / "shots" / std::to_string(raid) / name;
  if (fs::is_regular_file(stored, ec)) return stored;
  fs::path original = shotsFolder() / name;
  if (fs::is_regular_file(original, ec)) return original;
  return {};
}

void Core::pruneShots(size_t keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (auto& e : fs::directory_iterator(Dir / "shots", ec)) {
    entries.emplace_back(e.last_write_time(ec), e.path());
  }
  if (ec || entries.size() <= keep) return;
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < entries.size(); ++i) fs::remove_all(entries[i].second, ec);
}

}  // namespace qv::core
