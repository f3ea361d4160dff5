#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "shared/wire.h"

namespace qv::core {

struct Status {
  std::string level;  // "good", "warn", "bad" or "wait"
  std::string text;
  std::string fix;    // left out when empty
  std::string label;  // left out when empty
};

struct GameView {
  bool found = false;
  std::string folder;
  bool running = false;
  std::string mode;
  std::string map;
  std::string mapName;
  bool inRaid = false;
  int64_t raidStart = 0;
  int64_t raidMinutes = 0;
  int64_t raidId = 0;
};

struct MeView {
  std::string map;
  double x = 0, y = 0, z = 0, yaw = 0;
  bool hasYaw = false;
  std::string floor;
  int64_t ts = 0;
};

struct FriendView {
  shared::Peer peer;
  std::string map;
  bool raid = false;
  std::optional<shared::Pos> pos;  // left out when none
  bool online = false;
  int64_t seen = 0;
};

struct InviteView {
  std::string code;
  std::vector<std::string> members;
};

struct UpdatedView {
  std::string version, from, notes;
};

struct SetupView {
  bool needed = false;
  std::string shotsFolder;
  bool shotsWatching = false;
  int64_t lastShotAt = 0;
  bool keyKnown = false;
  std::vector<std::string> keys;  // null when empty
};

struct DataView {
  std::string mode, source;
  int64_t loaded = 0;
};

struct View {
  std::string version;
  Status status;
  GameView game;
  std::optional<MeView> me;
  std::vector<FriendView> friends;
  std::vector<shared::Peer> requests;
  std::vector<shared::SquadInfo> squads;
  bool online = false;
  std::vector<std::string> group;
  std::optional<InviteView> invite;
  std::optional<shared::Manifest> update;
  std::string updating;
  std::optional<shared::Manifest> staged;
  std::optional<UpdatedView> updated;
  config::Settings settings;
  std::optional<DataView> data;
  SetupView setup;
  // Not sent as a field of its own: the first failed write to the history, which the status line
  // tells the player about.
  std::string historyError;
};

// The status line: the first matching row of the table wins.
Status StatusLine(const View& v);

// The game's key names as people know them ("Print" is "Print Screen"); others unchanged.
std::string KeyDisplayName(const std::string& game_key);

void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const GameView& g);
void to_json(nlohmann::ordered_json& j, const MeView& m);
void to_json(nlohmann::ordered_json& j, const FriendView& f);
void to_json(nlohmann::ordered_json& j, const SetupView& s);
void to_json(nlohmann::ordered_json& j, const View& v);

}  // namespace qv::core
