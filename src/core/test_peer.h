#pragma once

// Lets the core's own tests drive its internal steps directly. Included by tests only.

#include "core/core.h"
#include "data/model.h"
#include "watcher/log_parser.h"

namespace qv::core {

class CoreTestPeer {
 public:
  static void Changed(Core& c) { c.changed(); }
  static void Event(Core& c, const watcher::Event& e) { c.onLogEvent(e); }
  static void Timers(Core& c) { c.raidTimers(); }
  static void WatchGame(Core& c) { c.watchGame(); }
  static void SetDB(Core& c, std::shared_ptr<const data::DB> db) { c.setDB(std::move(db), "regular"); }
  static void Shot(Core& c, const std::string& name) { c.onShot(name); }
  static void PruneShots(Core& c, size_t keep) { c.pruneShots(keep); }
};

}  // namespace qv::core
