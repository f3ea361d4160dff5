/*
 * Turns the maps file into map records and goon reports on a DB, and holds the helpers for
 * translations, time stamps and map references. parseMaps walks the JSON once, with ReadMap and
 * its helpers filling each map. Portraits and reports are set aside during that walk and resolved
 * afterwards against the finished map indexes. A simdjson error makes parseMaps fail as a whole,
 * while loadTr falls back to an empty table.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "data/json_input.h"
#include "data/parse.h"
#include "data/times.h"

namespace qv::data {
namespace {

using namespace json_input;

// Maps whose picture and floors are another map's.
std::string ProjectionKeyFor(const std::string& normalized) {
  // A name without an entry is its own key: "night-factory" gives "factory", and "factory" stays
  // "factory".
  static const std::map<std::string_view, std::string_view> kAliases = {
      {"night-factory", "factory"},      {"infected-factory", "factory"},
      {"ground-zero-21", "ground-zero"}, {"ground-zero-tutorial", "ground-zero"},
      {"the-lab-dark", "the-lab"},       {"infected-lab", "the-lab"},
  };
  auto it = kAliases.find(normalized);
  return it == kAliases.end() ? normalized : std::string(it->second);
}

// Owns copies of the text, because the document is gone when the reports are resolved. An empty
// string means the key was absent.
struct RawReport {
  std::string map, timestamp;  // raw JSON
};

void ReadExtract(od::value v, Extract& e, const tr& t) {
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "id")
      Read(field.value(), e.ID);
    else if (key == "name")
      Read(field.value(), e.Name);
    else if (key == "faction")
      Read(field.value(), e.Faction);
    else if (key == "position")
      Read(field.value(), e.Position);
    else if (key == "outline")
      Read(field.value(), e.Outline);
    else if (key == "top")
      Read(field.value(), e.Top);
    else if (key == "bottom")
      Read(field.value(), e.Bottom);
  }
  // Translated once the whole object is read; a name without a translation stays as it is.
  e.Name = t.get(e.Name);
}

void ReadTransit(od::value v, Transit& x, const tr& t) {
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "id")
      Read(field.value(), x.ID);
    else if (key == "description")
      Read(field.value(), x.Name);
    else if (key == "map")
      Read(field.value(), x.ToMap);
    else if (key == "position")
      Read(field.value(), x.Position);
  }
  x.Name = t.get(x.Name);
}

// The most of each escort's amounts, summed over the escorts.
int64_t ReadEscorts(od::value v) {
  // Amounts with counts 1 and 3 for one escort and 2 for another give 3 + 2 = 5; an escort without
  // amounts adds 0.
  int64_t sum = 0;
  if (Null(v)) return 0;
  for (auto escort : v.get_array()) {
    od::value ev = escort.value();
    if (Null(ev)) continue;
    int64_t most = 0;
    bool any = false;
    for (auto field : ev.get_object()) {
      if (field.unescaped_key().value() != "amount") continue;
      od::value av = field.value();
      if (Null(av)) continue;
      for (auto amount : av.get_array()) {
        int64_t count = 0;
        od::value am = amount.value();
        if (!Null(am)) {
          for (auto f : am.get_object()) {
            if (f.unescaped_key().value() == "count") Read(f.value(), count);
          }
        }
        most = any ? std::max(most, count) : count;
        any = true;
      }
    }
    sum += most;
  }
  return sum;
}

// Reads a boss entry into `b`; returns false for mobs that are not bosses.
bool ReadBoss(od::value v, Boss& b, const tr& t) {
  std::vector<BossSpawn> spawns;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "mob") {
      Read(field.value(), b.ID);
    } else if (key == "spawnChance") {
      Read(field.value(), b.Chance);
    } else if (key == "escorts") {
      b.Escorts = ReadEscorts(field.value());
    } else if (key == "spawnLocations") {
      od::value sv = field.value();
      if (Null(sv)) continue;
      b.Locations.clear();
      for (auto loc : sv.get_array()) {
        BossSpawn s;
        for (auto f : loc.get_object()) {
          std::string_view k = f.unescaped_key().value();
          if (k == "name")
            Read(f.value(), s.Name);
          else if (k == "chance")
            Read(f.value(), s.Chance);
        }
        s.Name = t.get(s.Name);
        b.Locations.push_back(std::move(s));
      }
    }
  }
  // The mob key may come after the others, so the entry is judged only once it is read whole. An
  // absent mob leaves an empty ID and is rejected here too.
  if (!b.ID.starts_with("boss") && !b.ID.starts_with("sectant")) return false;
  b.Name = t.get(b.ID);
  return true;
}

void ReadMap(od::value v, GameMap& m, const tr& t) {
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "id") {
      Read(field.value(), m.ID);
    } else if (key == "name") {
      Read(field.value(), m.Name);
    } else if (key == "normalizedName") {
      Read(field.value(), m.NormalizedName);
    } else if (key == "nameId") {
      Read(field.value(), m.NameID);
    } else if (key == "scenePath") {
      Read(field.value(), m.ScenePath);
    } else if (key == "raidDuration") {
      Read(field.value(), m.RaidMinutes);
    } else if (key == "players") {
      Read(field.value(), m.Players);
    } else if (key == "extracts" || key == "transits" || key == "bosses") {
      od::value list = field.value();
      if (Null(list)) continue;
      // A repeated key replaces the earlier list instead of adding to it.
      if (key == "extracts") m.Extracts.clear();
      if (key == "transits") m.Transits.clear();
      if (key == "bosses") m.Bosses.clear();
      for (auto item : list.get_array()) {
        // `key` is still valid while the items are read: unescaped keys stay in the parser's
        // buffer until its next parse.
        if (key == "extracts") {
          ReadExtract(item.value(), m.Extracts.emplace_back(), t);
        } else if (key == "transits") {
          ReadTransit(item.value(), m.Transits.emplace_back(), t);
        } else if (Boss b; ReadBoss(item.value(), b, t)) {
          m.Bosses.push_back(std::move(b));
        }
      }
    }
  }
  m.Name = t.get(m.Name);
  // Stable, so bosses of equal chance keep the file's order.
  std::stable_sort(m.Bosses.begin(), m.Bosses.end(),
                   [](const Boss& a, const Boss& b) { return a.Chance > b.Chance; });
  m.ProjectionKey = ProjectionKeyFor(m.NormalizedName);
}

// The whole string must be a number that fits 64 bits: "+12" gives 12, "12s" and "" give none. The
// plus is dropped first because from_chars does not accept one.
std::optional<int64_t> DecimalInteger(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string tr::get(std::string_view key) const {
  auto it = table.find(key);
  if (it == table.end() || it->second.empty()) return std::string(key);
  return it->second;
}

tr loadTr(const std::string& bytes) {
  tr out;
  try {
    Document d(bytes);
    for (auto field : d.doc().get_object()) {
      if (field.unescaped_key().value() != "data") continue;
      od::value data = field.value();
      if (Null(data)) continue;
      for (auto entry : data.get_object()) {
        std::string key(entry.unescaped_key().value());
        std::string value;
        Read(entry.value(), value);
        // The last of repeated keys wins. A null value is stored as an empty string, which `get`
        // treats as no translation.
        out.table.insert_or_assign(std::move(key), std::move(value));
      }
    }
  } catch (const simdjson::simdjson_error&) {
    // Entries read before the error are dropped too, so a table is either complete or empty.
    return {};
  }
  return out;
}

std::optional<Time> msOrSec(int64_t n) {
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a stamp outside that is unusable.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  // 1,700,000,000 is taken as seconds and 1,700,000,000,000 as milliseconds; both give the same
  // moment in November 2023. Negative counts are taken as seconds.
  if (n <= 1'000'000'000'000) {
    // kMaxSeconds is 9,223,372,036, so a count between that and 10^12 gives none instead of
    // overflowing in the conversion to nanoseconds.
    if (n > kMaxSeconds || n < -kMaxSeconds) return std::nullopt;
    return Time(duration_cast<Clock::duration>(seconds(n)));
  }
  if (n > kMaxSeconds * 1000) return std::nullopt;
  return Time(duration_cast<Clock::duration>(milliseconds(n)));
}

std::optional<Time> parseStamp(std::string_view raw) {
  // With exceptions off, bad text gives a discarded value, which fails the type tests below and
  // ends as none.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // A string holding a count out of range gives none; it is not tried as a date.
    if (auto n = DecimalInteger(s)) return msOrSec(*n);
    return ParseRFC3339(s);
  }
  // Only whole-number tokens count: 1700000000 passes, 1.7e9 gives none.
  if (j.is_number_integer() && raw.find_first_of(".eE") == std::string_view::npos) {
    // The parser stores non-negative integers as unsigned, so one above INT64_MAX must be caught
    // before the signed read.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return msOrSec(j.get<int64_t>());
  }
  return std::nullopt;
}

// Takes a bare identifier or an object with "id" and "normalizedName". An unknown bare string
// comes back unchanged, whereas an object with only an unknown id gives "".
std::string mapRef(const DB& db, std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_string()) {
    const std::string& id = j.get_ref<const std::string&>();
    auto it = db.MapsByID.find(id);
    return it == db.MapsByID.end() ? id : it->second.NormalizedName;
  }
  if (!j.is_object()) return "";
  std::string id, normalized;
  for (auto& [key, target] : {std::pair{"id", &id}, {"normalizedName", &normalized}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return "";  // a record of the wrong shape names no map
    *target = it->get<std::string>();
  }
  // The record's own normalized name wins over its id and is not checked against the known maps.
  if (!normalized.empty()) return normalized;
  auto it = db.MapsByID.find(id);
  return it == db.MapsByID.end() ? "" : it->second.NormalizedName;
}

Status parseMaps(DB& db, const std::string& bytes, const tr& t) {
  // Cleared first so that a second parse into the same DB does not mix two files. A failure part
  // way leaves the maps read so far.
  db.Maps.clear();
  db.MapsByID.clear();
  db.Goons.clear();
  std::map<std::string, std::string> portraits;
  std::vector<RawReport> reports;
  try {
    Document d(bytes);
    for (auto top : d.doc().get_object()) {
      if (top.unescaped_key().value() != "data") continue;
      od::value data = top.value();
      if (Null(data)) continue;
      for (auto section : data.get_object()) {
        std::string_view key = section.unescaped_key().value();
        od::value v = section.value();
        if (Null(v)) continue;
        if (key == "maps") {
          for (auto entry : v.get_object()) {
            od::value mv = entry.value();
            if (Null(mv)) continue;
            GameMap m;
            ReadMap(mv, m, t);
            // The two indexes hold separate copies, so a later change to a map, such as the
            // portraits below, must be made in both.
            db.MapsByID.insert_or_assign(m.ID, m);
            db.Maps.insert_or_assign(m.NormalizedName, std::move(m));
          }
        } else if (key == "mobs") {
          for (auto entry : v.get_object()) {
            std::string mob(entry.unescaped_key().value());
            std::string link;
            od::value ev = entry.value();
            if (Null(ev)) continue;
            for (auto f : ev.get_object()) {
              if (f.unescaped_key().value() == "imagePortraitLink") Read(f.value(), link);
            }
            portraits.insert_or_assign(std::move(mob), std::move(link));
          }
        } else if (key == "goonReports") {
          for (auto item : v.get_array()) {
            od::value rv = item.value();
            // A report of the wrong shape is skipped, never fatal.
            if (rv.type().value() != od::json_type::object) continue;
            RawReport r;
            for (auto f : rv.get_object()) {
              std::string_view k = f.unescaped_key().value();
              if (k == "map")
                r.map = std::string(RawJson(f.value()));
              else if (k == "timestamp")
                r.timestamp = std::string(RawJson(f.value()));
            }
            reports.push_back(std::move(r));
          }
        }
      }
    }
  } catch (const simdjson::simdjson_error& e) {
    return Fail(std::string("maps: ") + simdjson::error_message(e.error()));
  }

  // Portraits and report maps may come before or after the maps in the file.
  for (auto* index : {&db.Maps, &db.MapsByID}) {
    for (auto& [_, m] : *index) {
      for (Boss& b : m.Bosses) {
        auto it = portraits.find(b.ID);
        // A missing or unusable link leaves the image empty, and the page then gets no "image"
        // key.
        b.Image = it == portraits.end() ? "" : httpsOnly(it->second);
      }
    }
  }
  for (const RawReport& r : reports) {
    std::string map = r.map.empty() ? "" : mapRef(db, r.map);
    std::optional<Time> when = r.timestamp.empty() ? std::nullopt : parseStamp(r.timestamp);
    // A report needs both parts; one without a map or a usable time is dropped.
    if (!map.empty() && when) db.Goons.push_back({std::move(map), *when});
  }
  // Newest first; reports with equal times keep the file's order.
  std::stable_sort(db.Goons.begin(), db.Goons.end(),
                   [](const GoonReport& a, const GoonReport& b) { return a.Time > b.Time; });
  return {};
}

std::string httpsOnly(std::string_view s) {
  if (!s.starts_with("https://") || s.find_first_of(" \"'<>") != std::string_view::npos) return "";
  return std::string(s);
}

}  // namespace qv::data
