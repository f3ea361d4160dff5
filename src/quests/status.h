#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "data/model.h"
#include "quests/tracker.h"

namespace qv::quests {

// What each quest is for the player, worked out from the game data and the player's own states.
// None of these change anything; they run on a snapshot and a game-data object that is never
// changed, so any number may run at once.

// One objective as the quest list shows it.
struct QuestObjective {
  std::string ID;
  std::string Text;
  bool Optional = false;
  bool Done = false;
  std::vector<std::string> Maps;
};

// One task of the quest list.
struct QuestRow {
  std::string ID;
  std::string Name;
  std::string Trader;  // display name
  std::string Status;  // derived
  std::string Map;     // display name of the task's own map
  bool Kappa = false;
  std::string Wiki;
  int64_t MinLevel = 0;
  std::vector<QuestObjective> Objectives;
};

// One place on a map where an open objective can be done.
struct Marker {
  std::string QuestID;
  std::string Quest;
  std::string Trader;
  std::string Objective;
  std::string Text;
  std::string Type;
  bool Optional = false;
  std::string Kind;  // "zone" or "spot"
  data::Vec3 Position;
  std::vector<data::Vec3> Outline;
  std::string Status;  // "accepted" or "available"
};

// How much there is to do on one map.
struct MapScore {
  std::string Map;
  std::string Name;
  int64_t Objectives = 0;
  int64_t Quests = 0;
};

// Task id -> "accepted", "failed" or "completed" (the player's own status), else "available" when
// every requirement is met, else "locked"; one entry per task of the game data.
std::map<std::string, std::string> Status(const data::DB& db, const States& states);

// The open objectives' zones and spots on `map` of accepted quests, and of available ones unless
// `accepted_only`; sorted by quest name, then objective id.
std::vector<Marker> Markers(const data::DB& db, const States& states, std::string_view map,
                            bool accepted_only);

// Maps by their open, non-optional objectives, accepted quests weighing twice as much as available
// ones; the heaviest first, equal weights by map name.
std::vector<MapScore> RankMaps(const data::DB& db, const States& states);

// One row per task of the game data, in no particular order.
std::vector<QuestRow> QuestList(const data::DB& db, const States& states);

// The page's JSON forms, keys in order and empty optional fields left out.
void to_json(nlohmann::ordered_json& j, const QuestObjective& v);
void to_json(nlohmann::ordered_json& j, const QuestRow& v);
void to_json(nlohmann::ordered_json& j, const Marker& v);
void to_json(nlohmann::ordered_json& j, const MapScore& v);
// A list as the page receives it: JSON null when empty.
nlohmann::ordered_json ListJson(const std::vector<QuestRow>& v);
nlohmann::ordered_json ListJson(const std::vector<Marker>& v);
nlohmann::ordered_json ListJson(const std::vector<MapScore>& v);

}  // namespace qv::quests
