#pragma once
// The readers behind `Load`, one per file of the game-data service. Exposed for tests.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/model.h"

namespace qv::data {

// A translation table: `get` gives the translation when there is a non-empty one, else the key.
struct tr {
  std::map<std::string, std::string, std::less<>> table;
  std::string get(std::string_view key) const;
};

// The file's "data" object; anything unreadable gives an empty table.
tr loadTr(const std::string& bytes);

// Fills Maps, MapsByID and Goons. Fails with "maps: <cause>".
Status parseMaps(DB& db, const std::string& bytes, const tr& t);

// Trader identifier to translated name; an unreadable file gives an empty table.
std::map<std::string, std::string> parseTraders(const std::string& bytes, const tr& t);

// Fills Tasks (Maps must be filled). Fails with "tasks: <cause>".
Status parseTasks(DB& db, const std::string& bytes, const tr& t,
                  const std::map<std::string, std::string>& traders);

// Fills Projections from the projection list. Fails with "map projections: <cause>".
Status parseProjections(DB& db, const std::string& bytes);
std::vector<position::Layer> floorLayers(const std::vector<LayerInfo>& layers);

// A Goon report's "map" (raw JSON) as a normalized name, "" when it names none.
std::string mapRef(const DB& db, std::string_view raw_json);
// A Goon report's "timestamp" (raw JSON); none when it is no usable time.
std::optional<Time> parseStamp(std::string_view raw_json);
// Up to 10^12 a count of seconds since 1970, above it milliseconds; none beyond the clock's range.
std::optional<Time> msOrSec(int64_t n);

// `s` when it is an https:// address without blanks, quotes or angle brackets, else "".
std::string httpsOnly(std::string_view s);
// "the-punisher-part-1" -> "The punisher part 1"; an empty slug gives "Quest <id>".
std::string prettySlug(std::string_view slug, std::string_view id);

}  // namespace qv::data
