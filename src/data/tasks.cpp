/*
 * Reads the tasks and traders files in one forward pass with simdjson and joins them with maps
 * already in the DB. For each task, ReadTask collects raw ids and text keys while the fields go
 * by, then translates names, resolves maps and filters links once the object is finished. Maps
 * must therefore be parsed first, and the result of parseTraders is passed in to supply trader
 * names. Unknown map ids are dropped without an error, while malformed JSON or a wrong type
 * throws, which fails the tasks but only empties the trader table.
 */
#include <cctype>

#include "data/json_input.h"
#include "data/parse.h"

namespace qv::data {
namespace {

using namespace json_input;

// A map identifier as its normalized name, "" when the maps file does not know it.
std::string KnownMap(const DB& db, const std::string& id) {
  auto it = db.MapsByID.find(id);
  return it == db.MapsByID.end() ? "" : it->second.NormalizedName;
}

// z.Map holds the raw map id after this call; ReadObjective replaces it with the normalized name.
// Keys not listed are skipped.
void ReadZone(od::value v, Zone& z) {
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "map")
      Read(field.value(), z.Map);
    else if (key == "position")
      Read(field.value(), z.Position);
    else if (key == "outline")
      Read(field.value(), z.Outline);
    else if (key == "top")
      Read(field.value(), z.Top);
    else if (key == "bottom")
      Read(field.value(), z.Bottom);
  }
}

void ReadSpots(od::value v, Spots& s) {
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "map")
      Read(field.value(), s.Map);
    else if (key == "positions")
      Read(field.value(), s.Positions);
  }
}

void ReadObjective(od::value v, Objective& o, const DB& db, const tr& t) {
  // These hold raw ids until the object is finished; only entries whose map is known move on into
  // the objective.
  std::vector<std::string> maps;
  std::vector<Zone> zones;
  std::vector<Spots> spots;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "id") {
      Read(field.value(), o.ID);
    } else if (key == "type") {
      Read(field.value(), o.Type);
    } else if (key == "description") {
      Read(field.value(), o.Text);
    } else if (key == "optional") {
      Read(field.value(), o.Optional);
    } else if (key == "count") {
      Read(field.value(), o.Count);
    } else if (key == "maps") {
      Read(field.value(), maps);
    } else if (key == "zones" || key == "possibleLocations") {
      od::value list = field.value();
      // A null list counts as an absent one; get_array would throw on it and fail the whole file.
      if (Null(list)) continue;
      for (auto item : list.get_array()) {
        if (key == "zones")
          ReadZone(item.value(), zones.emplace_back());
        else
          ReadSpots(item.value(), spots.emplace_back());
      }
    }
  }
  // o.Text held the translation key until now. Without a translation the key itself stays as the
  // text.
  o.Text = t.get(o.Text);
  for (const std::string& id : maps) {
    // With "m1" known and "zz" not, the ids ["m1","zz"] leave one name, that of m1.
    if (std::string name = KnownMap(db, id); !name.empty()) o.Maps.push_back(std::move(name));
  }
  for (Zone& z : zones) {
    // The assignment puts the name over the raw id, and the test then sees "" for an unknown map.
    // The zone is moved only after that.
    if (z.Map = KnownMap(db, z.Map); !z.Map.empty()) o.Zones.push_back(std::move(z));
  }
  for (Spots& s : spots) {
    if (s.Map = KnownMap(db, s.Map); !s.Map.empty()) o.Spots.push_back(std::move(s));
  }
}

void ReadRequirement(od::value v, Requirement& r) {
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "task")
      Read(field.value(), r.Task);
    else if (key == "status")
      Read(field.value(), r.Status);
  }
}

void ReadTask(od::value v, Task& task, const DB& db, const tr& t,
              const std::map<std::string, std::string>& traders) {
  // Kept aside because the final values depend on each other and JSON fields may come in any
  // order: the name can need the slug and the id, which may follow it.
  std::string name, slug, map;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "id") {
      Read(field.value(), task.ID);
    } else if (key == "name") {
      Read(field.value(), name);
    } else if (key == "normalizedName") {
      Read(field.value(), slug);
    } else if (key == "trader") {
      Read(field.value(), task.Trader);
    } else if (key == "minPlayerLevel") {
      Read(field.value(), task.MinLevel);
    } else if (key == "taskRequirements") {
      od::value list = field.value();
      if (Null(list)) continue;
      // A repeated key replaces the earlier list instead of adding to it.
      task.Requires.clear();
      for (auto item : list.get_array()) ReadRequirement(item.value(), task.Requires.emplace_back());
    } else if (key == "objectives") {
      od::value list = field.value();
      if (Null(list)) continue;
      task.Objectives.clear();
      for (auto item : list.get_array()) ReadObjective(item.value(), task.Objectives.emplace_back(), db, t);
    } else if (key == "map") {
      Read(field.value(), map);
    } else if (key == "kappaRequired") {
      Read(field.value(), task.Kappa);
    } else if (key == "factionName") {
      Read(field.value(), task.Faction);
    } else if (key == "wikiLink") {
      Read(field.value(), task.Wiki);
    } else if (key == "taskImageLink") {
      Read(field.value(), task.Image);
    }
  }
  task.Name = t.get(name);
  // get returns the key when there is no translation, so equality means untranslated. A name "t1
  // name" with slug "the-punisher-part-1" thus becomes "The punisher part 1", and with an empty
  // slug the id is used.
  if (task.Name == name || task.Name.empty()) task.Name = prettySlug(slug, task.ID);
  // An unknown trader leaves TraderName empty, but the id stays in task.Trader.
  if (auto it = traders.find(task.Trader); it != traders.end()) task.TraderName = it->second;
  task.Map = map.empty() ? "" : KnownMap(db, map);
  task.Wiki = httpsOnly(task.Wiki);
  task.Image = httpsOnly(task.Image);
}

}  // namespace

// The result maps the key of each entry under "data", not its inner "id", to the translated name.
// Any JSON error discards the names gathered so far and returns an empty map, so callers get all
// of them or none.
std::map<std::string, std::string> parseTraders(const std::string& bytes, const tr& t) {
  std::map<std::string, std::string> out;
  try {
    Document d(bytes);
    for (auto top : d.doc().get_object()) {
      if (top.unescaped_key().value() != "data") continue;
      od::value data = top.value();
      if (Null(data)) continue;
      for (auto entry : data.get_object()) {
        std::string key(entry.unescaped_key().value());
        std::string name;
        od::value ev = entry.value();
        if (Null(ev)) continue;
        for (auto f : ev.get_object()) {
          if (f.unescaped_key().value() == "name") Read(f.value(), name);
        }
        out.insert_or_assign(std::move(key), t.get(name));
      }
    }
  } catch (const simdjson::simdjson_error&) {
    return {};
  }
  return out;
}

// db.MapsByID must be filled before the call, or every map, zone and spot is dropped as unknown.
Status parseTasks(DB& db, const std::string& bytes, const tr& t,
                  const std::map<std::string, std::string>& traders) {
  // Cleared at the start and filled as the tasks are read, so after a failure db.Tasks holds those
  // that came before the error.
  db.Tasks.clear();
  try {
    Document d(bytes);
    for (auto top : d.doc().get_object()) {
      // Other top-level keys are skipped. A file without "data" or "tasks" succeeds with no tasks.
      if (top.unescaped_key().value() != "data") continue;
      od::value data = top.value();
      if (Null(data)) continue;
      for (auto section : data.get_object()) {
        if (section.unescaped_key().value() != "tasks") continue;
        od::value tasks = section.value();
        if (Null(tasks)) continue;
        for (auto entry : tasks.get_object()) {
          std::string key(entry.unescaped_key().value());
          od::value tv = entry.value();
          if (Null(tv)) continue;
          Task task;
          ReadTask(tv, task, db, t, traders);
          // Indexed by the outer key, not by task.ID; the last of two equal keys wins.
          db.Tasks.insert_or_assign(std::move(key), std::move(task));
        }
      }
    }
  } catch (const simdjson::simdjson_error& e) {
    return Fail(std::string("tasks: ") + simdjson::error_message(e.error()));
  }
  return {};
}

std::string prettySlug(std::string_view slug, std::string_view id) {
  // Also guards out[0] below, which needs at least one character.
  if (slug.empty()) return "Quest " + std::string(id);
  std::string out(slug);
  for (char& c : out) {
    if (c == '-') c = ' ';
  }
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of non-ASCII text can be.
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace qv::data
