/*
 * Converts the model types to JSON for the page. nlohmann finds the to_json overloads by the
 * argument's type, so assigning a struct or a vector of them converts the nested values as well.
 * ordered_json keeps insertion order, which makes the order of the statements the order of the
 * output. Optional members pass through PutIf or a test of their own and are left out when empty
 * or zero; the others are written with whatever value they hold.
 */
#include <nlohmann/json.hpp>

#include "data/model.h"
#include "data/times.h"

namespace qv::data {
namespace {

using nlohmann::ordered_json;

// Raw pass-through values are kept as text; absent ones are written as null.
ordered_json Raw(const std::string& text) {
  if (text.empty()) return nullptr;
  // Parsed so that text such as [[1,2],[3,4]] nests as an array and not as a quoted string.
  return ordered_json::parse(text, nullptr, false);
}

void PutIf(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class T>
void PutIf(ordered_json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(ordered_json& j, const Vec3& v) { j = {{"x", v.X}, {"y", v.Y}, {"z", v.Z}}; }

void to_json(ordered_json& j, const Extract& v) {
  j = {{"id", v.ID}, {"name", v.Name}, {"faction", v.Faction}, {"position", v.Position}};
  // An initializer list cannot leave a key out, so the object is built in steps around the
  // optional outline.
  PutIf(j, "outline", v.Outline);
  j["top"] = v.Top;
  j["bottom"] = v.Bottom;
}

void to_json(ordered_json& j, const Transit& v) {
  j = {{"id", v.ID}, {"name", v.Name}, {"toMap", v.ToMap}, {"position", v.Position}};
}

void to_json(ordered_json& j, const BossSpawn& v) { j = {{"name", v.Name}, {"chance", v.Chance}}; }

void to_json(ordered_json& j, const Boss& v) {
  j = {{"id", v.ID},
       {"name", v.Name},
       {"chance", v.Chance},
       {"escorts", v.Escorts},
       {"locations", v.Locations}};
  PutIf(j, "image", v.Image);
}

void to_json(ordered_json& j, const GoonReport& v) { j = {{"map", v.Map}, {"time", FormatRFC3339(v.Time)}}; }

void to_json(ordered_json& j, const GameMap& v) {
  j = {{"id", v.ID},
       {"name", v.Name},
       {"normalizedName", v.NormalizedName},
       {"nameId", v.NameID},
       {"scenePath", v.ScenePath},
       {"raidMinutes", v.RaidMinutes},
       {"players", v.Players},
       {"extracts", v.Extracts},
       {"transits", v.Transits},
       {"bosses", v.Bosses},
       {"projectionKey", v.ProjectionKey}};
}

void to_json(ordered_json& j, const Requirement& v) { j = {{"task", v.Task}, {"status", v.Status}}; }

void to_json(ordered_json& j, const Zone& v) {
  j = {{"map", v.Map}, {"position", v.Position}};
  PutIf(j, "outline", v.Outline);
  j["top"] = v.Top;
  j["bottom"] = v.Bottom;
}

void to_json(ordered_json& j, const Spots& v) { j = {{"map", v.Map}, {"positions", v.Positions}}; }

void to_json(ordered_json& j, const Objective& v) {
  j = {{"id", v.ID}, {"type", v.Type}, {"text", v.Text}, {"optional", v.Optional}};
  PutIf(j, "maps", v.Maps);
  PutIf(j, "zones", v.Zones);
  PutIf(j, "spots", v.Spots);
  // An absent count and a count of 0 look the same to the page: there is no key.
  if (v.Count != 0) j["count"] = v.Count;
}

void to_json(ordered_json& j, const Task& v) {
  j = {{"id", v.ID},
       {"name", v.Name},
       {"trader", v.Trader},
       {"traderName", v.TraderName},
       {"minLevel", v.MinLevel},
       {"requires", v.Requires},
       {"objectives", v.Objectives}};
  PutIf(j, "map", v.Map);
  // These two are present even when false or empty, unlike the keys around them.
  j["kappa"] = v.Kappa;
  j["faction"] = v.Faction;
  PutIf(j, "wiki", v.Wiki);
  PutIf(j, "image", v.Image);
}

void to_json(ordered_json& j, const LayerInfo& v) {
  // The double braces make an object with one pair; a single pair of braces would give an array of
  // two strings.
  j = {{"name", v.Name}};
  PutIf(j, "svgLayer", v.SvgLayer);
  PutIf(j, "tilePath", v.TilePath);
  j["show"] = v.Show;
  // Tested here because Raw would write absent extents as null, while this key is to be left out.
  if (!v.Extents.empty()) j["extents"] = Raw(v.Extents);
}

void to_json(ordered_json& j, const Projection& v) {
  j = {{"key", v.Key}};
  PutIf(j, "svgPath", v.SvgPath);
  PutIf(j, "svgLayer", v.SvgLayer);
  PutIf(j, "tilePath", v.TilePath);
  if (v.TileSize != 0) j["tileSize"] = v.TileSize;
  j["minZoom"] = v.MinZoom;
  j["maxZoom"] = v.MaxZoom;
  j["transform"] = v.Transform;
  j["coordinateRotation"] = v.CoordinateRotation;
  // "bounds" is present even without a value, then as null, whereas "svgBounds" is left out.
  j["bounds"] = Raw(v.Bounds);
  if (!v.SvgBounds.empty()) j["svgBounds"] = Raw(v.SvgBounds);
  PutIf(j, "heightRange", v.HeightRange);
  PutIf(j, "layers", v.Layers);
  PutIf(j, "author", v.Author);
  PutIf(j, "authorLink", v.AuthorLink);
}

void to_json(ordered_json& j, const DB& v) {
  // A summary only: maps, tasks and projections are not included and have to be converted
  // separately.
  j = {{"mode", v.Mode}, {"goons", v.Goons}, {"loaded", FormatRFC3339(v.Loaded)}, {"source", v.Source}};
}

}  // namespace qv::data
