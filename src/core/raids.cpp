// The core's side of watching the game: log events, raids, raid-time warnings, the game process
// and (re)starting the two watchers.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/core.h"
#include "data/model.h"
#include "detect/detect.h"
#include "store/store.h"
#include "sys/process.h"
#include "watcher/log_parser.h"
#include "watcher/log_watcher.h"
#include "watcher/screen_watcher.h"

namespace qv::core {

using nlohmann::ordered_json;

namespace {
constexpr char kGameProcess[] = "EscapeFromTarkov.exe";
constexpr int kMinuteMarks[] = {2, 5, 10};  // smallest first
}  // namespace

void Core::onLogEvent(const watcher::Event& e) {
  const std::string& kind = e.Kind;
  if (kind == "map") {
    {
      std::lock_guard lock(mu_);
      st_.mapRaw = e.Map;
      if (db_) {
        if (auto* m = db_->ResolveMap(e.Map)) {
          if (m->NormalizedName != st_.mapName) st_.me.reset();
          st_.mapName = m->NormalizedName;
        }
      }
    }
    changed();
  } else if (kind == "mode") {
    bool differs;
    {
      std::lock_guard lock(mu_);
      differs = e.Mode != st_.mode;
      st_.mode = e.Mode;
    }
    if (differs) {
      // Quest states of the new mode are loaded here once the quest tracker exists.
      background_.Spawn([this](std::stop_token t) { reloadData(true, t); });
    }
    changed();
  } else if (kind == "raid_end" || kind == "cancelled") {
    endRaid(e.Time);
  } else if (kind == "group_add") {
    {
      std::lock_guard lock(mu_);
      st_.group[e.Aid] = e.Nick;
    }
    changed();  // and the group goes to friends once the friends client exists
  } else if (kind == "group_leave") {
    {
      std::lock_guard lock(mu_);
      if (!st_.account.empty() && e.Aid == st_.account) {
        st_.group.clear();
      } else {
        st_.group.erase(e.Aid);
      }
    }
    changed();
  } else if (kind == "group_clear") {
    {
      std::lock_guard lock(mu_);
      st_.group.clear();
    }
    changed();
  } else if (kind == "raid_start") {
    {
      std::lock_guard lock(mu_);
      if (Store && st_.raidID != 0) (void)Store->EndRaid(st_.raidID, e.Time);
      st_.inRaid = true;
      st_.raidStart = e.Time;
      st_.me.reset();
      warned_.clear();
      if (Store) {
        // A failure leaves the id as it was; points then go to no raid.
        if (auto id = Store->StartRaid(st_.mapName, modeLocked(), e.Time)) st_.raidID = *id;
      }
    }
    changed();
  }
  // "account" and "quest" belong to the quest tracker and the friends client.
}

void Core::onSession(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    st_.session = name;
    st_.group.clear();
  }
  changed();  // friends hear of the empty group once the friends client exists
}

void Core::endRaid(Time at) {
  {
    std::lock_guard lock(mu_);
    if (!st_.inRaid && st_.raidID == 0) return;
    if (Store && st_.raidID != 0) (void)Store->EndRaid(st_.raidID, at);
    st_.inRaid = false;
    st_.raidID = 0;
  }
  changed();
}

void Core::raidTimers() {
  std::optional<Time> start;
  bool in_raid;
  int64_t minutes;
  Time last_shot;
  {
    std::lock_guard lock(mu_);
    start = st_.raidStart;
    in_raid = st_.inRaid;
    minutes = raidMinutesLocked(st_.mapName);
    last_shot = st_.lastShot;
  }
  if (!in_raid || !start) return;
  Time t = now();
  if (minutes > 0) {
    auto remaining = *start + std::chrono::minutes(minutes) - t;
    if (remaining > Time::duration::zero()) {
      for (int mark : kMinuteMarks) {
        if (remaining > std::chrono::minutes(mark)) continue;
        bool fresh;
        {
          std::lock_guard lock(mu_);
          fresh = warned_.insert(mark).second;
        }
        if (fresh) {
          notify("Raid time", fmt::format("{} minutes left", mark));
          ordered_json d = {{"kind", "warn"}, {"text", fmt::format("{} minutes left in the raid", mark)}};
          publish("toast", &d);
        }
        break;  // one mark per check: the smallest that applies
      }
    }
  }
  int64_t remind = Cfg->Get().reminderSec;
  if (remind > 0) {
    Time ref = (last_shot != Time{} && last_shot >= *start) ? last_shot : *start;
    auto gap = std::chrono::seconds(remind);
    bool due;
    {
      std::lock_guard lock(mu_);
      due = t - ref > gap && t - reminded_ > gap;
      if (due) reminded_ = t;
    }
    if (due) {
      ordered_json d = {{"text", "Take a screenshot to update your spot"}};
      publish("remind", &d);
    }
  }
}

void Core::watchGame() {
  bool running = timing_.game_running ? timing_.game_running() : sys::ProcessRunning(kGameProcess);
  {
    std::lock_guard lock(mu_);
    if (std::exchange(st_.gameRunning, running) == running) return;
  }
  if (running) {
    auto s = Cfg->Get();
    if (s.openOnGame && Win) Win->ShowQuiet(s.openMode);
    // The game may have been installed or moved while we waited: look again.
    if (s.gameFolder.empty() || !detect::GameFound(s.gameFolder)) restartWatchers();
  } else {
    endRaid(now());
    // The update check runs here once the updater exists.
  }
  changed();
}

void Core::restartWatchers() {
  auto s = Cfg->Get();
  auto folder = detect::GameFolder(s.gameFolder, places());
  {
    std::lock_guard lock(mu_);
    st_.gameFolder = folder.string();
  }
  if (!folder.empty() && detect::GameFound(folder)) {
    logs_->Start(folder / "Logs");
  } else {
    logs_->Stop();
  }
  (void)shots_->Start(detect::ScreensFolder(s.screensFolder, places()));
  changed();
}

}  // namespace qv::core
