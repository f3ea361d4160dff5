#pragma once

// Plays a raid without the game: writes the log lines and screenshot files the game would write
// into a fake game folder, so the program's own watchers, parser and raid tracking see a raid.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/model.h"

namespace qv::sim {

// The simulated account id of a player name: seven decimal digits, the same for every letter case.
std::string Account(std::string_view name);

// A simulated player's data folder: the temporary folder, "QuarryVane-sim-" and the name in lower case.
std::filesystem::path Dir(std::string_view name);

// The first local port a simulated player's copy tries, so that several run side by side.
int Port(std::string_view name);

// A name a data folder can be made from: one path element, never a path.
bool NameUsable(std::string_view name);

struct GameFolders {
  std::filesystem::path game;   // the fake game installation
  std::filesystem::path shots;  // the fake screenshot folder
};
GameFolders Folders(const std::filesystem::path& dir);

struct Prepared {
  std::filesystem::path game, shots, session;
};
// Creates a new log session of the fake game and the screenshot folder.
Result<Prepared> Prepare(const std::filesystem::path& dir);

using LoadFn = std::function<Result<std::shared_ptr<const data::DB>>(std::stop_token)>;

struct RunConfig {
  std::filesystem::path session;  // the log session Prepare made
  std::filesystem::path shots;
  std::filesystem::path dir;  // the simulator's data folder, for its own game-data cache
  std::string map;            // a map key, or "menu" for a game that stays in the menu
  std::string name;
  std::string peer;                     // a friend who joins the in-game group; none when empty
  std::chrono::milliseconds period{0};  // between screenshots; 0 or less: 3 s
  int64_t offset = 0;                   // which leg the walk starts on
  // Tests: the pause between the raid's opening steps, and where the game data comes from (by
  // default the regular data through a fetcher of the simulator's own).
  std::chrono::milliseconds step{2000};
  LoadFn load;
};

// Writes the raid until `stop` is requested. Fails when the game data or the map cannot be had;
// write errors of single lines and screenshots are ignored.
Status Run(std::stop_token stop, const RunConfig& config);

// The walk, in pieces.
struct Spot {
  data::Vec3 pos;
  double heading = 0;  // radians, 0 along +Z, pi/2 along +X
};
// The map's extracts in order; a map with fewer than two gets two made-up points to walk between.
std::vector<data::Vec3> Waypoints(const data::GameMap& map);
// Screenshot `i`: ten to a leg, the leg from way point offset + i / 10 to the next.
Spot WalkSpot(const std::vector<data::Vec3>& way, int64_t offset, int64_t i);
// The file name the game gives a screenshot taken at local time `at` on `spot`.
std::string ShotName(const std::tm& at, const Spot& spot, int64_t i);

// The local time as the game's log lines write it.
std::string stamp();

}  // namespace qv::sim
