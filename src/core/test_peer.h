#pragma once

// Lets the core's own tests drive its internal steps directly. Included by tests only.

#include <filesystem>

#include "base/files.h"
#include "core/core_impl.h"
#include "data/fetcher.h"
#include "data/load.h"
#include "data/model.h"
#include "watcher/log_parser.h"

namespace qv::core {

class CoreTestPeer {
 public:
  static CoreImpl& Impl(Core& c) { return static_cast<CoreImpl&>(c); }
  static Live LiveCopy(Core& c) { return Impl(c).LiveCopy(); }
  static void Changed(Core& c) { Impl(c).changed(); }
  static void Event(Core& c, const watcher::Event& e) { Impl(c).onLogEvent(e); }
  static void Session(Core& c, const std::string& name) { Impl(c).onSession(name); }
  static void Timers(Core& c) { Impl(c).raidTimers(); }
  static void WatchGame(Core& c) { Impl(c).watchGame(); }
  static void SetDB(Core& c, std::shared_ptr<const data::DB> db) { Impl(c).setDB(std::move(db), "regular"); }
  static void Shot(Core& c, const std::string& name) { Impl(c).onShot(name); }
  static void PruneShots(Core& c, size_t keep) { Impl(c).pruneShots(keep); }
  static void ApplyHotkeys(Core& c) { Impl(c).applyHotkeys(); }
  // The friends client's event receiver, and the client once Start made it (null without a server).
  static friends::Handler& FriendEvents(Core& c) { return *Impl(c).friend_events_; }
  static std::shared_ptr<friends::Client> Friends(Core& c) { return Impl(c).friendsClient(); }
  static void AnswerPeer(Core& c, const std::string& id, bool yes) { Impl(c).answerPeer(id, yes); }
  static void SquadAction(Core& c, std::string_view what, const std::string& code = "") {
    Impl(c).squadAction(what, code);
  }
  static void AnswerInvite(Core& c, bool yes) { Impl(c).answerInvite(yes); }
  static void ProfileChanged(Core& c) { Impl(c).friendsProfileChanged(); }
  static void SharingOff(Core& c) { Impl(c).friendsSharingOff(); }
};

// The stand-in game data of the shared test folder, loaded once.
inline std::shared_ptr<const data::DB> StandInData() {
  static std::shared_ptr<const data::DB> db = [] {
    auto loaded = data::Load(
        [](std::string_view name) -> Result<data::Fetched> {
          std::string file(name);
          for (auto& c : file) c = c == '/' ? '_' : c;
          if (!file.ends_with(".json")) file += ".json";
          auto bytes = ReadFile(std::filesystem::path(QV_GAMEDATA_DIR) / file);
          if (!bytes) return std::unexpected(bytes.error());
          return data::Fetched{std::move(*bytes), "bundled"};
        },
        "regular");
    return loaded ? *loaded : nullptr;
  }();
  return db;
}

}  // namespace qv::core
