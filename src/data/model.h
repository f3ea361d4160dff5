#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "position/floor.h"

namespace qv::data {

// A game position in metres; Y is the height.
struct Vec3 {
  double X = 0, Y = 0, Z = 0;
};

struct Extract {
  std::string ID;
  std::string Name;
  std::string Faction;  // "pmc", "scav", "shared" or ""
  Vec3 Position;
  std::vector<Vec3> Outline;
  double Top = 0, Bottom = 0;
};

struct Transit {
  std::string ID;
  std::string Name;
  std::string ToMap;  // the destination's map identifier, not its normalized name
  Vec3 Position;
};

struct BossSpawn {
  std::string Name;
  double Chance = 0;
};

struct Boss {
  std::string ID;  // the mob key
  std::string Name;
  double Chance = 0;
  int64_t Escorts = 0;
  std::vector<BossSpawn> Locations;
  std::string Image;
};

struct GoonReport {
  std::string Map;  // normalized map name
  qv::Time Time;
};

struct GameMap {
  std::string ID;
  std::string Name;
  std::string NormalizedName;  // the map's key everywhere in the program
  std::string NameID;          // the game's internal map name
  std::string ScenePath;
  int64_t RaidMinutes = 0;
  std::string Players;
  std::vector<Extract> Extracts;
  std::vector<Transit> Transits;
  std::vector<Boss> Bosses;  // highest chance first
  std::string ProjectionKey;
};

struct Requirement {
  std::string Task;
  std::vector<std::string> Status;
};

struct Zone {
  std::string Map;  // normalized name
  Vec3 Position;
  std::vector<Vec3> Outline;
  double Top = 0, Bottom = 0;
};

struct Spots {
  std::string Map;  // normalized name
  std::vector<Vec3> Positions;
};

struct Objective {
  std::string ID;
  std::string Type;
  std::string Text;
  bool Optional = false;
  std::vector<std::string> Maps;  // normalized names of known maps
  std::vector<Zone> Zones;
  std::vector<data::Spots> Spots;
  int64_t Count = 0;
};

struct Task {
  std::string ID;
  std::string Name;
  std::string Trader;
  std::string TraderName;
  int64_t MinLevel = 0;
  std::vector<Requirement> Requires;
  std::vector<Objective> Objectives;
  std::string Map;  // normalized name, "" when absent or unknown
  bool Kappa = false;
  std::string Faction;
  std::string Wiki;
  std::string Image;
};

// One floor of a map picture as the projection list gives it.
struct LayerInfo {
  std::string Name;
  std::string SvgLayer;
  std::string TilePath;
  bool Show = false;
  std::string Extents;  // raw JSON, passed through; "" when absent
};

// How game coordinates land on a map picture, and its floors.
struct Projection {
  std::string Key;
  std::string SvgPath;
  std::string SvgLayer;
  std::string TilePath;
  int64_t TileSize = 0;
  double MinZoom = 0, MaxZoom = 0;
  std::vector<double> Transform;
  double CoordinateRotation = 0;
  std::string Bounds;     // raw JSON
  std::string SvgBounds;  // raw JSON, "" when absent
  std::vector<double> HeightRange;
  std::vector<LayerInfo> Layers;
  std::string Author;
  std::string AuthorLink;
  std::vector<position::Layer> FloorLayers;  // for position::Floor; not sent to the page
};

// The game data of one mode. Never changed once `Load` returns it; share it as a const pointer.
struct DB {
  std::string Mode;
  std::map<std::string, GameMap> Maps;      // by normalized name
  std::map<std::string, GameMap> MapsByID;  // by the service's map identifier
  std::map<std::string, Projection> Projections;
  std::map<std::string, Task> Tasks;  // by task identifier
  std::vector<GoonReport> Goons;      // newest first
  Time Loaded{};
  std::string Source;  // "online", "server", "cache" or "bundled": where the maps file came from

  // The map for a name as the game's log writes it (internal name, normalized name or scene path).
  const GameMap* ResolveMap(std::string_view raw) const;
  // The map's projection, or null when there is no map or no projection for it.
  const data::Projection* ProjectionOf(const GameMap* map) const;
};

// JSON forms as the page receives them, keys in order, empty optional fields left out.
void to_json(nlohmann::ordered_json& j, const Vec3& v);
void to_json(nlohmann::ordered_json& j, const Extract& v);
void to_json(nlohmann::ordered_json& j, const Transit& v);
void to_json(nlohmann::ordered_json& j, const BossSpawn& v);
void to_json(nlohmann::ordered_json& j, const Boss& v);
void to_json(nlohmann::ordered_json& j, const GoonReport& v);
void to_json(nlohmann::ordered_json& j, const GameMap& v);
void to_json(nlohmann::ordered_json& j, const Requirement& v);
void to_json(nlohmann::ordered_json& j, const Zone& v);
void to_json(nlohmann::ordered_json& j, const Spots& v);
void to_json(nlohmann::ordered_json& j, const Objective& v);
void to_json(nlohmann::ordered_json& j, const Task& v);
void to_json(nlohmann::ordered_json& j, const LayerInfo& v);
void to_json(nlohmann::ordered_json& j, const Projection& v);
// "mode", "goons", "loaded", "source".
void to_json(nlohmann::ordered_json& j, const DB& v);

}  // namespace qv::data
