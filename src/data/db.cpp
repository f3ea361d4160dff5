/*
 * Looks up maps by the names the game uses for them, and a map's projection by its key; the
 * results point into the DB, or are null when nothing matches.
 */
#include <algorithm>
#include <cctype>

#include "data/model.h"

namespace qv::data {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char matters: tolower is undefined for negative values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

const GameMap* DB::ResolveMap(std::string_view raw) const {
  auto first = raw.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return nullptr;
  raw = raw.substr(first, raw.find_last_not_of(" \t\r\n\v\f") - first + 1);
  const std::string name = Lower(raw);
  for (const auto& [key, m] : Maps) {
    if (Lower(m.NameID) == name || m.NormalizedName == name) return &m;
  }
  // Scene paths are tried after all the names; "maps/woods.bundle" is compared as "woods".
  for (const auto& [key, m] : Maps) {
    std::string_view scene = m.ScenePath;
    if (scene.starts_with("maps/")) scene.remove_prefix(5);
    if (scene.ends_with(".bundle")) scene.remove_suffix(7);
    if (!scene.empty() && Lower(scene) == name) return &m;
  }
  return nullptr;
}

const Projection* DB::ProjectionOf(const GameMap* map) const {
  if (map == nullptr) return nullptr;
  auto it = Projections.find(map->ProjectionKey);
  return it == Projections.end() ? nullptr : &it->second;
}

}  // namespace qv::data
