/*
 * Turns the list of map groups into one Projection per group, taken from the group's first
 * interactive entry. parseProjections walks the groups, ReadProjection copies the fields, and
 * floorLayers then derives the floors from the layers just read. Bounds and extents are kept as
 * JSON text, and only the floors parse the extents again. Wrong field types throw and fail the
 * whole list, while extents of an unexpected form cost just that floor.
 */
#include <nlohmann/json.hpp>

#include "data/parse.h"

namespace qv::data {
namespace {

using json = nlohmann::ordered_json;

// Reads `key` of `entry` into `out` when present and not null; a value of another kind throws.
template <class T>
void Field(const json& entry, const char* key, T& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // get<int64_t> would silently cut 256.5 to 256, so fractions are refused first.
    if (!it->is_number_integer())
      throw json::type_error::create(302, std::string(key) + " is not an integer", &*it);
    out = it->get<int64_t>();
  } else {
    out = it->get<T>();
  }
}

// Returns the value as JSON text, with object keys in their input order. "" can only mean absent
// or null, since even an empty string dumps as two quotes.
std::string RawField(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->dump();
}

Projection ReadProjection(const json& e) {
  if (!e.is_object()) throw json::type_error::create(302, "projection entry is not an object", &e);
  Projection p;
  Field(e, "svgPath", p.SvgPath);
  Field(e, "svgLayer", p.SvgLayer);
  Field(e, "tilePath", p.TilePath);
  Field(e, "tileSize", p.TileSize);
  Field(e, "minZoom", p.MinZoom);
  Field(e, "maxZoom", p.MaxZoom);
  Field(e, "transform", p.Transform);
  Field(e, "coordinateRotation", p.CoordinateRotation);
  p.Bounds = RawField(e, "bounds");
  p.SvgBounds = RawField(e, "svgBounds");
  Field(e, "heightRange", p.HeightRange);
  Field(e, "author", p.Author);
  Field(e, "authorLink", p.AuthorLink);
  if (auto it = e.find("layers"); it != e.end() && !it->is_null()) {
    // get_ref throws when the value is not an array; a plain loop would also accept an object and
    // walk its values.
    for (const json& l : it->get_ref<const json::array_t&>()) {
      // find on a value that is not an object returns end(), so without this check a layer such as
      // 5 would pass as an empty one.
      if (!l.is_object()) throw json::type_error::create(302, "layer is not an object", &l);
      LayerInfo info;
      Field(l, "name", info.Name);
      Field(l, "svgLayer", info.SvgLayer);
      Field(l, "tilePath", info.TilePath);
      Field(l, "show", info.Show);
      info.Extents = RawField(l, "extents");
      p.Layers.push_back(std::move(info));
    }
  }
  // Must follow the loop above, since the floors are built from p.Layers.
  p.FloorLayers = floorLayers(p.Layers);
  return p;
}

// [x, z] as two numbers.
bool Corner(const json& j, std::array<double, 2>& out) {
  // Writes out only on success, so a failed call leaves the caller's value as it was.
  if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number()) return false;
  out = {j[0].get<double>(), j[1].get<double>()};
  return true;
}

// The floor's extents, or none when they are not the documented list.
std::optional<std::vector<position::Extent>> Extents(const std::string& raw) {
  // With exceptions off, bad text gives a discarded value, which fails the is_array test.
  json list = json::parse(raw, nullptr, false);
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::vector<position::Extent> out;
  for (const json& e : list) {
    if (!e.is_object()) return std::nullopt;
    position::Extent extent;
    auto height = e.find("height");
    if (height != e.end() && !height->is_null() && !Corner(*height, extent.Height)) return std::nullopt;
    auto bounds = e.find("bounds");
    if (bounds != e.end() && !bounds->is_null()) {
      if (!bounds->is_array()) return std::nullopt;
      for (const json& rect : *bounds) {
        if (!rect.is_array()) return std::nullopt;
        // A short or non-numeric rectangle is skipped, whereas one that is not an array rejects
        // the whole floor. Elements after the second, such as a label, are ignored.
        if (rect.size() < 2) continue;
        std::array<std::array<double, 2>, 2> r;
        if (Corner(rect[0], r[0]) && Corner(rect[1], r[1])) extent.Bounds.push_back(r);
      }
    }
    out.push_back(std::move(extent));
  }
  return out;
}

}  // namespace

std::vector<position::Layer> floorLayers(const std::vector<LayerInfo>& layers) {
  std::vector<position::Layer> out;
  for (const LayerInfo& info : layers) {
    if (info.Extents.empty()) continue;
    auto extents = Extents(info.Extents);
    if (!extents) continue;
    out.push_back({info.Name, info.SvgLayer, std::move(*extents)});
  }
  return out;
}

Status parseProjections(DB& db, const std::string& bytes) {
  std::map<std::string, Projection> out;
  try {
    json groups = json::parse(bytes);
    if (!groups.is_array()) return Fail("map projections: not a list");
    for (const json& g : groups) {
      if (!g.is_object()) return Fail("map projections: group is not an object");
      std::string key;
      Field(g, "normalizedName", key);
      auto maps = g.find("maps");
      if (maps == g.end() || maps->is_null()) continue;
      for (const json& e : maps->get_ref<const json::array_t&>()) {
        // The object test must come first, because value() throws on other types. A missing
        // projection reads as null and so doesn't match.
        if (!e.is_object() || e.value("projection", json()) != "interactive") continue;
        Projection p = ReadProjection(e);
        p.Key = key;
        out.insert_or_assign(key, std::move(p));
        // Only the first interactive entry counts. A group without one adds nothing and leaves an
        // earlier group of the same key in place.
        break;
      }
    }
  } catch (const json::exception& e) {
    return Fail(std::string("map projections: ") + e.what());
  }
  // Assigned only after the whole list was read, so a failure leaves the old projections
  // untouched.
  db.Projections = std::move(out);
  return {};
}

}  // namespace qv::data
