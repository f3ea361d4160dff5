#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "config/settings.h"
#include "core/feed.h"
#include "core/periodic.h"
#include "core/view.h"
#include "core/window.h"

namespace qv::store {
class Store;
}
namespace qv::data {
struct DB;
class Fetcher;
struct FetcherConfig;
}  // namespace qv::data
namespace qv::watcher {
struct Event;
class LogWatcher;
class ScreenWatcher;
}  // namespace qv::watcher
namespace qv::detect {
struct Places;
}

namespace qv::core {

// What is known about the game, the raid, the player, friends and the updater, guarded by `mu_`.
struct Live {
  std::string gameFolder;
  bool gameRunning = false;
  std::string mode;
  std::string account;
  std::string profile;
  std::string mapRaw;
  std::string mapName;
  bool inRaid = false;
  std::optional<Time> raidStart;
  int64_t raidID = 0;
  std::optional<MeView> me;
  Time lastShot{};
  std::string lastShotName;
  std::optional<Time> anyShotAt;
  std::map<std::string, std::string> group;  // account id -> nickname
  std::map<std::string, FriendView> friends;  // peer id -> friend
  std::vector<shared::Peer> requests;
  std::map<std::string, shared::SquadInfo> squads;
  bool online = false;
  std::optional<InviteView> invite;
  bool inviteChecked = false;
  std::optional<shared::Manifest> update;
  std::string updating;
  std::optional<shared::Manifest> staged;
  std::optional<UpdatedView> updated;
  std::string session;
};

// Periods of the core's background work and its view of the outside world; tests shorten the
// periods and bring their own clock, game process and folders.
struct Timing {
  std::chrono::milliseconds push_delay{100};
  std::chrono::milliseconds stop_budget{2000};
  std::chrono::milliseconds view_cache_max_age{2000};
  std::chrono::milliseconds prune_period{std::chrono::hours(1)};
  std::chrono::milliseconds game_period{2000};
  std::chrono::milliseconds timers_period{15000};
  std::chrono::milliseconds data_period{std::chrono::hours(6)};
  std::chrono::milliseconds log_poll{1000};
  std::chrono::milliseconds shot_scan{3000};
  std::chrono::milliseconds tidy_poll{500};
  std::function<Time()> now;                                   // wall clock; Clock::now when unset
  std::function<bool()> game_running;                          // the game's process; /proc when unset
  std::function<void(data::FetcherConfig&)> fetcher_setup;     // e.g. point the sources at loopback
  std::shared_ptr<const detect::Places> places;                // where to look for the game; the system's when unset
};

// The one object that knows what is going on. Watchers, periodic tasks, the local web server and the
// window call into it; every change schedules one push of the whole View to the change feed.
class Core {
 public:
  using NotifyHook = std::function<void(const std::string& title, const std::string& text)>;

  static std::unique_ptr<Core> New(std::string version, std::filesystem::path dir, config::Store* cfg,
                                   store::Store* history, Window* win, Timing timing = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void Start();
  // Safe to call more than once.
  void Stop();

  // The whole picture, built now. (Named so because a member cannot share its type's name.)
  View ViewNow();
  // The view as JSON bytes, encoded once per change and shared by /api/state and the event stream.
  std::shared_ptr<const std::string> ViewJson();

  // A queue of encoded messages and the operation that ends the subscription.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  void Publish(std::string_view type, const nlohmann::ordered_json* data = nullptr);

  // The loaded game data, or none.
  std::shared_ptr<const data::DB> DB() const;

  // Game-data answers for the page. Errors carry the sentence the page shows.
  nlohmann::ordered_json MapList();
  Result<nlohmann::ordered_json> MapData(const std::string& name);
  // A map picture named by the loaded data ("loading" when there is none, "404 page not found"
  // for a name it does not know).
  struct Picture {
    int status = 200;
    std::string body;  // the picture, or the error text
  };
  Picture SVG(const std::string& file, std::stop_token stop);

  // The stored screenshot of a raid, or where the game keeps it; empty when there is none.
  std::filesystem::path ShotPath(int64_t raid, const std::string& name);

  // Set by the program start before Start.
  const std::string Version;
  const std::filesystem::path Dir;
  config::Store* const Cfg;
  store::Store* const Store;  // the history of raids; may be absent in tests
  Window* Win = nullptr;
  std::unique_ptr<data::Fetcher> Fetch;
  NotifyHook Notify;
  int Port = 0;
  bool AutoAccept = false;
  bool SelfUpdate = false;

  // For tests and diagnostics: a copy of the live record.
  Live LiveCopy();

 private:
  friend class CoreTestPeer;
  Core(std::string version, std::filesystem::path dir, config::Store* cfg, store::Store* history, Window* win,
       Timing timing);

  void changed();
  void publish(std::string_view type, const nlohmann::ordered_json* data = nullptr);
  void notify(const std::string& title, const std::string& text);
  std::string modeLocked() const;
  void pushLoop(std::stop_token stop);
  // Hourly: keeps the history to its most recent raids and the screenshot store to 30 raids.
  void pruneHistory();
  Time now() const;

  // Game data (data.cpp).
  void reloadData(bool full, std::stop_token stop);
  void setDB(std::shared_ptr<const data::DB> db, const std::string& mode);

  // Raids from the game's logs and process (raids.cpp).
  void onLogEvent(const watcher::Event& e);
  void onSession(const std::string& name);
  void endRaid(Time at);
  void raidTimers();
  void watchGame();
  void restartWatchers();
  // Under mu_: the map's display name and raid length from the loaded data; empty / 0 without.
  std::string mapDisplayLocked(const std::string& map) const;
  int64_t raidMinutesLocked(const std::string& map) const;

  // Positions from screenshots (shots.cpp).
  void onShot(const std::string& name);
  void tidyShot(const std::string& name, int64_t raid, std::stop_token stop);
  void pruneShots(size_t keep);
  std::filesystem::path shotsFolder() const;
  const detect::Places& places() const;

  Timing timing_;

  mutable std::mutex mu_;
  Live st_;
  std::set<std::shared_ptr<Queue>> subs_;
  std::optional<std::chrono::steady_clock::time_point> pushT_;
  uint64_t generation_ = 0;  // bumped by every change; the cached view knows its generation
  std::shared_ptr<const std::string> view_json_;
  uint64_t view_generation_ = 0;
  std::chrono::steady_clock::time_point view_built_{};
  std::set<int> warned_;
  Time reminded_{};
  Time started_{};
  std::shared_ptr<const data::DB> db_;
  std::string dbMode_;

  std::unique_ptr<watcher::LogWatcher> logs_;
  std::unique_ptr<watcher::ScreenWatcher> shots_;
  TaskGroup background_;

  std::condition_variable_any push_cv_;
  Periodic tasks_;
  bool started_flag_ = false;
  std::stop_source life_;  // asked to stop by Stop: ends loads started outside any task
  bool stopped_ = false;
  std::jthread pusher_;  // last: stops and joins before the fields it uses go away
};

}  // namespace qv::core
