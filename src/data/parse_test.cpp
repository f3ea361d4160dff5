#include "data/parse.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "data/load.h"
#include "data/times.h"

namespace qv::data {
namespace {

using nlohmann::ordered_json;

// QV_GAMEDATA_DIR has no default here, so the build must define it as a string. The name is that
// of the file on disk, such as "regular_maps.json", not the name the loader asks for.
std::string Gamedata(const std::string& name) {
  return ReadFile(std::string(QV_GAMEDATA_DIR) + "/" + name).value();
}

// Serves the stand-in set, with chosen names replaced or missing.
struct Files {
  // Keyed by the name the loader asks for, such as "regular/maps", not by the file name on disk.
  // An override keeps the source "online" even under a "pve/" name.
  std::map<std::string, std::string> overrides;
  // Tested before overrides, so a name in both fails.
  std::set<std::string> missing;
  // Filled before the request can fail, so a failing name is in the list too. The tests that look
  // at asked.back() depend on this.
  std::vector<std::string> asked;
  // The returned function holds a pointer to this object, so a Files must stay alive and in place
  // as long as its getter is in use.
  GetFile Getter() {
    return [this](std::string_view name) -> Result<Fetched> {
      asked.emplace_back(name);
      std::string n(name);
      if (missing.contains(n)) return Fail("could not load " + n);
      if (auto it = overrides.find(n); it != overrides.end()) return Fetched{it->second, "online"};
      std::string file = n;
      // Both modes share one set on disk: "pve/maps" becomes "regular/maps", then "regular_maps",
      // then "regular_maps.json". "tdmaps.json" has no slash and already has its ending, so it
      // passes unchanged.
      if (file.starts_with("pve/")) file.replace(0, 4, "regular/");
      std::ranges::replace(file, '/', '_');
      if (!file.ends_with(".json")) file += ".json";
      // The source is judged by n because file has already lost its "pve/" prefix.
      return Fetched{Gamedata(file), n.starts_with("pve/") ? "server" : "online"};
    };
  }
};

TEST(LoadTest, StandInSet) {
  Files files;
  auto db = Load(files.Getter(), "regular");
  ASSERT_TRUE(db) << db.error().message;
  const DB& d = **db;
  EXPECT_EQ(d.Mode, "regular");
  EXPECT_EQ(d.Source, "online");
  EXPECT_EQ(d.Maps.size(), 13u);
  EXPECT_EQ(d.MapsByID.size(), 13u);
  // Summed over the maps, so an extract moved from one map to another goes unnoticed, while a lost
  // one does not.
  size_t extracts = 0;
  for (const auto& [_, m] : d.Maps) extracts += m.Extracts.size();
  EXPECT_EQ(extracts, 113u);
  EXPECT_EQ(d.Tasks.size(), 102u);
  EXPECT_EQ(d.Projections.size(), 13u);
  EXPECT_EQ(d.Goons.size(), 10u);  // the report stamped 1.5 is dropped
  // std::greater puts the newest report first; equal times may stand next to each other.
  EXPECT_TRUE(std::ranges::is_sorted(d.Goons, std::greater<>(), &GoonReport::Time));
  // The whole list is compared, so an extra, repeated or reordered request fails. Each translation
  // file comes right after the file it belongs to, and the projections come last.
  EXPECT_EQ(files.asked,
            (std::vector<std::string>{"regular/maps", "regular/maps_en", "regular/tasks", "regular/tasks_en",
                                      "regular/traders", "regular/traders_en", "tdmaps.json"}));

  const GameMap& customs = d.Maps.at("customs");
  EXPECT_EQ(customs.Name, "Customs");
  EXPECT_EQ(customs.ProjectionKey, "customs");
  // A variant of a map keeps its own name but points at the base map's projection.
  EXPECT_EQ(d.Maps.at("night-factory").ProjectionKey, "factory");
  EXPECT_EQ(d.Maps.at("ground-zero-21").ProjectionKey, "ground-zero");
  ASSERT_FALSE(customs.Bosses.empty());
  for (const auto& [_, m] : d.Maps) {
    for (const Boss& b : m.Bosses) {
      // The prefix test is case-sensitive; followers and other mobs in the maps file must not
      // reach Bosses.
      EXPECT_TRUE(b.ID.starts_with("boss") || b.ID.starts_with("sectant")) << b.ID;
    }
  }
  const Task& debut = d.Tasks.at("5936d90786f7742b1420ba5b");
  EXPECT_EQ(debut.Name, "Debut");
  EXPECT_EQ(debut.TraderName, "Prapor");
  EXPECT_EQ(debut.Map, "customs");
  // Floors of the real list reach position picking.
  const Projection* p = d.ProjectionOf(&customs);
  // Has to stop the test here, because the next line reads through the pointer.
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->FloorLayers.empty());
  // A null map is accepted, so the result of a failed map lookup can be passed straight in.
  EXPECT_EQ(d.ProjectionOf(nullptr), nullptr);
}

// The mode decides both the prefix of the requested names and DB::Mode. The tests also split the
// inputs in two: files whose loss costs only names, and files whose loss ends the load.
TEST(LoadTest, ModeAndMissingFiles) {
  Files files;
  auto pve = Load(files.Getter(), "pve");
  ASSERT_TRUE(pve);
  EXPECT_EQ((*pve)->Mode, "pve");
  // The getter answers "server" for "pve/" names only, so this shows that Source is taken from the
  // fetched files and not from a constant.
  EXPECT_EQ((*pve)->Source, "server");
  EXPECT_EQ(files.asked.front(), "pve/maps");

  // Only the exact text "pve" selects that mode. Other case, empty and unknown modes all load the
  // regular set, and Mode reports what was loaded rather than what was asked for.
  for (const char* mode : {"PVE", "", "arena"}) {
    Files f;
    auto db = Load(f.Getter(), mode);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->Mode, "regular") << mode;
    EXPECT_EQ(f.asked.front(), "regular/maps");
  }

  // Without the optional files names fall back to keys and slugs; trader names stay empty.
  Files optional;
  optional.missing = {"regular/maps_en", "regular/tasks_en", "regular/traders", "regular/traders_en"};
  auto bare = Load(optional.Getter(), "regular");
  ASSERT_TRUE(bare) << bare.error().message;
  // With no translation the raw name from the maps file stays, and in this set that is a key built
  // from the map's id.
  EXPECT_EQ((*bare)->Maps.at("customs").Name, "56f40101d2720b2a4d8b45d6 Name");
  // Tasks go one step further than maps: an untranslated name equals its own key, which makes the
  // parser build the name from the slug.
  EXPECT_EQ((*bare)->Tasks.at("5936d90786f7742b1420ba5b").Name, "Debut");
  for (const auto& [_, t] : (*bare)->Tasks) EXPECT_EQ(t.TraderName, "") << t.ID;

  // One file is withheld per round, so the error and the last request can be pinned to it.
  for (const char* required : {"regular/maps", "regular/tasks", "tdmaps.json"}) {
    Files f;
    f.missing = {required};
    auto db = Load(f.Getter(), "regular");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, std::string("could not load ") + required);
    EXPECT_EQ(f.asked.back(), required) << "stops at the first required file that fails";
  }
}

// A file that arrives but can't be used must fail with a prefix that names the file. The rest of
// the message comes from the JSON library and is left unchecked.
TEST(LoadTest, BadFilesFailWithTheirPrefix) {
  struct Case {
    std::string name, bytes, prefix;
  };
  // The rows cover text that is not JSON, a field of the wrong type, a list in place of an object,
  // a file cut off in the middle and an empty file. Each replaces one file while the others stay
  // good, so the prefix has to come from that row.
  const Case cases[] = {
      {"regular/maps", "<html>oops</html>", "maps: "},
      {"regular/maps", R"({"data":{"maps":{"a":{"id":"a","raidDuration":"forty"}}}})", "maps: "},
      {"regular/maps", R"({"data":{"maps":[1,2]}})", "maps: "},
      {"regular/maps", Gamedata("regular_maps.json").substr(0, 5000), "maps: "},
      {"regular/tasks", R"({"data":{"tasks":{"t":{"id":"t","minPlayerLevel":"x"}}}})", "tasks: "},
      {"regular/tasks", "", "tasks: "},
      {"tdmaps.json", "{", "map projections: "},
      {"tdmaps.json", R"([{"normalizedName":"customs","maps":[{"projection":"interactive","minZoom":"x"}]}])",
       "map projections: "},
  };
  for (const Case& c : cases) {
    Files f;
    f.overrides[c.name] = c.bytes;
    auto db = Load(f.Getter(), "regular");
    // Cut to 60 characters because one row carries 5000 bytes.
    ASSERT_FALSE(db) << c.name << ": " << c.bytes.substr(0, 60);
    EXPECT_TRUE(db.error().message.starts_with(c.prefix)) << db.error().message;
  }
  // Broken optional files cost only names.
  Files f;
  // Three ways to be broken: not JSON at all, a list at the top, and a number where the "data"
  // object belongs.
  f.overrides = {
      {"regular/maps_en", "nonsense"}, {"regular/traders", "[1]"}, {"regular/tasks_en", "{\"data\":5}"}};
  auto db = Load(f.Getter(), "regular");
  ASSERT_TRUE(db) << db.error().message;
  // The broken traders file gives an empty id-to-name table, so the task is kept and only its
  // trader name is blank.
  EXPECT_EQ((*db)->Tasks.at("5936d90786f7742b1420ba5b").TraderName, "");
}

// The goon reports stand before the maps they refer to, so their ids can't be resolved at the
// moment they are read. The reports mix seconds, milliseconds, numbers, strings and dates, and
// name the map by id or by object. The bosses are listed out of order, with two mobs that must be
// dropped.
constexpr const char* kMaps = R"({"data":{
  "goonReports":[
    {"map":"m1","timestamp":1700000000},
    {"map":"m2","timestamp":"1700000001000"},
    {"map":{"id":"m1","normalizedName":""},"timestamp":"2023-11-14T22:13:25.5+01:00"},
    {"map":"unknown-id","timestamp":"1700000002"},
    {"map":{"id":"nope"},"timestamp":1700000000},
    {"map":"m1","timestamp":1.5},
    {"map":"m1","timestamp":"yesterday"},
    {"map":"m1","timestamp":null},
    "not an object",
    {"map":5,"timestamp":1700000000}],
  "maps":{
    "m1":{"id":"m1","name":"N1","normalizedName":"night-factory","nameId":"factory4_night",
      "scenePath":"maps/factory_night_preset.bundle","raidDuration":25,"players":"5-6","spawns":[{"x":1}],
      "extracts":[{"id":"e1","name":"E1","faction":"pmc","position":{"x":1,"y":2,"z":3},"top":4,"bottom":-1}],
      "transits":[{"id":"t1","description":"T1","map":"m2","position":{"x":5,"y":6,"z":7}}],
      "bosses":[
        {"mob":"followerBully","spawnChance":0.9},
        {"mob":"bossKilla","spawnChance":0.35,"escorts":[]},
        {"mob":"sectantPriest","spawnChance":1,"escorts":[{"amount":[{"count":2},{"count":3},{"count":4}]},{"amount":[{"count":1}]},{"amount":[]}],
         "spawnLocations":[{"name":"ZoneA","chance":0.5}]},
        {"mob":"bossTagilla","spawnChance":0.5},
        {"mob":"BossLower","spawnChance":0.5}]},
    "m2":{"id":"m2","name":"N2","normalizedName":"customs","nameId":"bigmap","scenePath":"maps/customs_preset.bundle","raidDuration":40}},
  "mobs":{
    "bossKilla":{"name":"Killa","imagePortraitLink":"https://img/killa.webp"},
    "sectantPriest":{"imagePortraitLink":"http://img/priest.webp"},
    "bossTagilla":{"imagePortraitLink":"https://img/a b.webp"}}}})";

// "ZoneA" has an empty translation and "N2" and "bossTagilla" have none, to exercise both ways of
// falling back to the key.
constexpr const char* kMapsTr =
    R"({"data":{"N1":"Night Factory","E1":"Gate","T1":"To Customs","bossKilla":"Killa","ZoneA":"","sectantPriest":"Priest"}})";

// One pass over kMaps checks translation, filtering, sorting and id resolution together, so a
// change to that text usually touches several expectations here.
TEST(ParseMapsTest, RecordsBossesAndGoons) {
  DB db;
  ASSERT_TRUE(parseMaps(db, kMaps, loadTr(kMapsTr)));
  const GameMap& m = db.Maps.at("night-factory");
  EXPECT_EQ(&db.MapsByID.at("m1") != nullptr, true);
  EXPECT_EQ(m.Name, "Night Factory");
  EXPECT_EQ(m.RaidMinutes, 25);
  EXPECT_EQ(m.ProjectionKey, "factory");
  EXPECT_EQ(db.Maps.at("customs").ProjectionKey, "customs");
  ASSERT_EQ(m.Extracts.size(), 1u);
  EXPECT_EQ(m.Extracts[0].Name, "Gate");
  EXPECT_EQ(m.Extracts[0].Position.Z, 3);
  ASSERT_EQ(m.Transits.size(), 1u);
  EXPECT_EQ(m.Transits[0].Name, "To Customs");
  EXPECT_EQ(m.Transits[0].ToMap, "m2");

  std::vector<std::string> ids;
  for (const Boss& b : m.Bosses) ids.push_back(b.ID);
  // Ordered by falling chance: 1, 0.5, 0.35. "followerBully" lacks the prefix, and "BossLower" is
  // dropped because the prefix is matched with its case.
  EXPECT_EQ(ids, (std::vector<std::string>{"sectantPriest", "bossTagilla", "bossKilla"}));
  const Boss& priest = m.Bosses[0];
  EXPECT_EQ(priest.Name, "Priest");
  // One count is taken from each escort group, 4 + 1 + 0 = 5; adding up every count would give 10.
  EXPECT_EQ(priest.Escorts, 5);
  EXPECT_EQ(priest.Image, "") << "only https portraits";
  ASSERT_EQ(priest.Locations.size(), 1u);
  EXPECT_EQ(priest.Locations[0].Name, "ZoneA") << "an empty translation keeps the key";
  EXPECT_EQ(m.Bosses[1].Image, "") << "a blank in the link";
  EXPECT_EQ(m.Bosses[2].Image, "https://img/killa.webp");
  // Lookup by id must show the same finished bosses, in the same order, as lookup by name.
  EXPECT_EQ(db.MapsByID.at("m1").Bosses[2].Image, "https://img/killa.webp");

  // Four of the ten reports remain, newest first. An unknown id given as a string is kept as it
  // stands, while an object with an unknown id and no name is dropped. The dated report is
  // 22:13:25.5 at +01:00, thus 21:13:25.5 UTC, or 1699996405500 ms, which makes it the oldest.
  std::vector<std::pair<std::string, int64_t>> goons;
  for (const GoonReport& g : db.Goons) goons.emplace_back(g.Map, UnixMillis(g.Time));
  EXPECT_EQ(goons, (std::vector<std::pair<std::string, int64_t>>{{"unknown-id", 1700000002000},
                                                                 {"customs", 1700000001000},
                                                                 {"night-factory", 1700000000000},
                                                                 {"night-factory", 1699996405500}}));
}

// Every map that borrows another's picture and floors, and two that borrow nothing.
TEST(ParseMapsTest, ProjectionAliases) {
  // Each pair is a normalized map name and the projection key it must get. The last two map to
  // themselves, and "labyrinth" also shows that a name starting with "lab" is not taken for the
  // lab.
  const std::pair<const char*, const char*> cases[] = {
      {"night-factory", "factory"},
      {"infected-factory", "factory"},
      {"ground-zero-21", "ground-zero"},
      {"ground-zero-tutorial", "ground-zero"},
      {"the-lab-dark", "the-lab"},
      {"infected-lab", "the-lab"},
      {"the-lab", "the-lab"},
      {"labyrinth", "labyrinth"},
  };
  std::string maps;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Doubled braces are fmt's escape for literal ones. The index gives each map its own key and
    // id, so no row overwrites another, and the comma is left out before the first.
    maps += fmt::format(R"({}"m{}":{{"id":"m{}","name":"N","normalizedName":"{}"}})", i ? "," : "", i, i,
                        cases[i].first);
  }
  DB db;
  // The opening text leaves three objects open and "}}}" closes them.
  ASSERT_TRUE(parseMaps(db, R"({"data":{"maps":{)" + maps + "}}}", loadTr("{}")));
  for (const auto& [name, key] : cases) {
    ASSERT_TRUE(db.Maps.contains(name)) << name;
    EXPECT_EQ(db.Maps.at(name).ProjectionKey, key) << name;
  }
}

// parseStamp takes the raw JSON text of the value, so a string still has its quotes in the table.
// An empty ms means the stamp must be refused.
TEST(ParseStampTest, Forms) {
  struct Case {
    const char* raw;
    std::optional<int64_t> ms;
  };
  // Size alone tells the unit: up to and including 1000000000000 a number counts as seconds, above
  // it as milliseconds. So 1700000000 is multiplied by 1000, and 1000000000001 is taken as it is.
  // Quoted numbers follow the same rule, and an offset is applied, so 08:15 at +03:00 is 05:15
  // UTC.
  const Case cases[] = {
      {"1700000000", 1700000000000},
      {"1700000000000", 1700000000000},
      {"1000000000000", std::nullopt},  // still seconds: far beyond the clock's range
      {"-5", -5000},
      {"1000000000001", 1000000000001},
      {"\"1700000000\"", 1700000000000},
      {"\"1700000000000\"", 1700000000000},
      {"\"2026-12-13T08:15:00.000+03:00\"", 1797138900000},
      {"\"2026-12-13T19:48:30Z\"", 1797191310000},
      {"1.5", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"soon\"", std::nullopt},
      {"null", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\"2026-13-01T00:00:00Z\"", std::nullopt},
      // Outside the clock's years 1678 to 2262: skipped like the numbers above, never wrapped.
      {"\"0001-01-01T00:00:00Z\"", std::nullopt},
      {"\"9999-12-31T23:59:59.999999999Z\"", std::nullopt},
      {"\"1677-01-01T00:00:00Z\"", std::nullopt},
      {"\"1700-01-01T00:00:00Z\"", -8520336000000},
  };
  for (const Case& c : cases) {
    auto t = parseStamp(c.raw);
    // Stops before the dereference below: once both sides agree, a present t means that c.ms is
    // present too.
    ASSERT_EQ(t.has_value(), c.ms.has_value()) << c.raw;
    if (t) {
      EXPECT_EQ(UnixMillis(*t), *c.ms) << c.raw;
    }
  }
}

TEST(ResolveMapTest, NamesFromTheLog) {
  DB db;
  // No translations are given, so the matches below can't depend on translated map names.
  ASSERT_TRUE(parseMaps(db, Gamedata("regular_maps.json"), {}));
  struct Case {
    const char* raw;
    const char* want;  // normalized name, "" for none
  };
  // Blanks at the ends and letter case are ignored. A bare scene name matches, but the full bundle
  // path does not, and blank input gives no map rather than the first one.
  const Case cases[] = {
      {"  FACTORY4_DAY \t", "factory"},
      {"maps/factory_day_preset.bundle", ""},
      {"factory_day_preset", "factory"},
      {"bigmap", "customs"},
      {"Customs", "customs"},
      {"", ""},
      {"   ", ""},
      {"nowhere", ""},
  };
  for (const Case& c : cases) {
    const GameMap* m = db.ResolveMap(c.raw);
    // A null result is compared as "", which is how the table writes "no map".
    EXPECT_EQ(m ? m->NormalizedName : "", c.want) << c.raw;
  }
}

TEST(TasksTest, NamesMapsAndLinks) {
  DB db;
  // Must come before parseTasks, which looks up "m1" and "m2" in the maps read here and drops what
  // it can't find.
  ASSERT_TRUE(parseMaps(db, kMaps, {}));
  // "zz" is a map that kMaps lacks; it appears as a task's map, in an objective's maps, as a zone
  // and as a spot, and must vanish from each. The outer keys k1 to k3 differ from the inner ids to
  // show which one indexes db.Tasks.
  const char* tasks = R"({"data":{"tasks":{
    "k1":{"id":"t1","name":"t1 name","normalizedName":"the-punisher-part-1","trader":"tr1","minPlayerLevel":10,
      "taskRequirements":[{"task":"t0","status":["complete","failed"]}],
      "objectives":[{"id":"o1","type":"visit","description":"o1 d","optional":true,"maps":["m1","zz"],
        "zones":[{"map":"m2","position":{"x":1,"y":2,"z":3},"top":1,"bottom":0},{"map":"zz","position":{"x":0,"y":0,"z":0}}],
        "possibleLocations":[{"map":"zz","positions":[]},{"map":"m1","positions":[{"x":9,"y":8,"z":7}]}],"count":3},
        {"id":"o2","type":"skill","description":"o2 d","optional":false,"maps":[]}],
      "map":"m2","kappaRequired":true,"factionName":"Any","wikiLink":"http://wiki/x","taskImageLink":"https://img/a.png"},
    "k2":{"id":"X","name":"X name","normalizedName":"","trader":"unknown","map":"zz","taskImageLink":"https://img/a b.png"},
    "k3":{"id":"Y","name":"Y name","normalizedName":"y","trader":"tr1"}}}})";
  // "t1 name" has no entry and "X name" has an empty one; both must count as untranslated.
  tr t = loadTr(R"({"data":{"o1 d":"Find it","Y name":"Proper name","X name":""}})");
  // Two steps: trader id "tr1" gives the key "tr1 n", and the translation turns that into
  // "Prapor".
  auto traders = parseTraders(R"({"data":{"tr1":{"id":"tr1","name":"tr1 n"}}})",
                              loadTr(R"({"data":{"tr1 n":"Prapor"}})"));
  ASSERT_TRUE(parseTasks(db, tasks, t, traders));
  ASSERT_EQ(db.Tasks.size(), 3u);
  const Task& a = db.Tasks.at("k1");
  // "t1 name" has no translation, so the name is built from the slug "the-punisher-part-1".
  EXPECT_EQ(a.Name, "The punisher part 1");
  EXPECT_EQ(a.TraderName, "Prapor");
  EXPECT_EQ(a.Map, "customs");
  EXPECT_EQ(a.Wiki, "");
  EXPECT_EQ(a.Image, "https://img/a.png");
  ASSERT_EQ(a.Requires.size(), 1u);
  EXPECT_EQ(a.Requires[0].Status, (std::vector<std::string>{"complete", "failed"}));
  const Objective& o = a.Objectives.at(0);
  EXPECT_EQ(o.Text, "Find it");
  // "m1" becomes its normalized name and the unknown "zz" is dropped, not kept as an id.
  EXPECT_EQ(o.Maps, std::vector<std::string>{"night-factory"});
  ASSERT_EQ(o.Zones.size(), 1u);
  EXPECT_EQ(o.Zones[0].Map, "customs");
  ASSERT_EQ(o.Spots.size(), 1u);
  EXPECT_EQ(o.Spots[0].Map, "night-factory");
  EXPECT_EQ(o.Count, 3);
  EXPECT_EQ(a.Objectives.at(1).Text, "o2 d");
  // The empty translation gives back the key, which counts as untranslated; the slug is empty too,
  // so the id is the last resort.
  EXPECT_EQ(db.Tasks.at("k2").Name, "Quest X");
  EXPECT_EQ(db.Tasks.at("k2").Map, "");
  // The trader id "unknown" is not in the table, which costs the name but not the task.
  EXPECT_EQ(db.Tasks.at("k2").TraderName, "");
  EXPECT_EQ(db.Tasks.at("k2").Image, "");
  EXPECT_EQ(db.Tasks.at("k3").Name, "Proper name");
}

TEST(SmallHelpersTest, Table) {
  EXPECT_EQ(prettySlug("the-punisher-part-1", "id"), "The punisher part 1");
  EXPECT_EQ(prettySlug("", "X"), "Quest X");
  // Every hyphen becomes its own space, so two in a row are not merged. The id is used only when
  // the slug is empty.
  EXPECT_EQ(prettySlug("a--b", "X"), "A  b");
  // Links fail on the scheme, which is matched in lower case only, on being empty, or on a blank,
  // quote or angle bracket after a good scheme. A refused link becomes "" instead of being
  // repaired.
  for (const char* bad : {"http://a/b", "https://a/b c", "https://a/\"", "https://a/'", "https://a/<",
                          "https://a/>", "ftp://a", "", "HTTPS://a/b"}) {
    EXPECT_EQ(httpsOnly(bad), "") << bad;
  }
  EXPECT_EQ(httpsOnly("https://assets/x.webp"), "https://assets/x.webp");
  tr t = loadTr(R"({"data":{"a":"A","b":""}})");
  EXPECT_EQ(t.get("a"), "A");
  // An empty translation and a missing one look the same to the caller: both return the key.
  EXPECT_EQ(t.get("b"), "b");
  EXPECT_EQ(t.get("c"), "c");
  EXPECT_TRUE(loadTr(R"({"nodata":{}})").table.empty());
  EXPECT_TRUE(loadTr(R"({"data":{"a":5}})").table.empty());
}

TEST(ProjectionsTest, EntriesAndFloors) {
  // The first customs entry is 2D and must be passed over, and "second" must not be reached. The
  // layers hold one usable floor with good and bad rectangles, one without extents, one whose
  // extents are a string, and one without bounds.
  const char* list = R"([
    {"normalizedName":"customs","maps":[
      {"key":"customs-2d","projection":"2D","minZoom":9},
      {"key":"ignored","projection":"interactive","minZoom":1,"maxZoom":6,"transform":[0.5,1,0.5,2],
       "coordinateRotation":180,"bounds":[[1,2],[3,4]],"svgPath":"https://a/Customs.svg","tileSize":256,
       "layers":[
         {"name":"Mall","svgLayer":"M","show":true,"extents":[{"height":[5,10],"bounds":[[[-190,222],[-162,237.5],"mall"],[[1,1]],[[1,"x"],[2,2]]]}]},
         {"name":"NoExtents","show":false},
         {"name":"Broken","extents":"nope"},
         {"name":"Deep","extents":[{"height":[-10000,-6]}]}]},
      {"key":"second","projection":"interactive","minZoom":2}]},
    {"normalizedName":"woods","maps":[{"projection":"2D"},{"projection":"3D"}]},
    {"normalizedName":"factory","maps":[{"projection":"interactive","minZoom":1}]},
    {"normalizedName":"factory","maps":[{"projection":"interactive","minZoom":3}]}])";
  DB db;
  ASSERT_TRUE(parseProjections(db, list));
  EXPECT_EQ(db.Projections.size(), 2u);
  EXPECT_FALSE(db.Projections.contains("woods"));
  EXPECT_EQ(db.Projections.at("factory").MinZoom, 3) << "a later group replaces an earlier one";
  const Projection& p = db.Projections.at("customs");
  // The key is the group's normalizedName; the entry's own key, "ignored", is not used.
  EXPECT_EQ(p.Key, "customs");
  EXPECT_EQ(p.MinZoom, 1);
  // Every layer stays in Layers, while only those with a usable list of extents become floors.
  EXPECT_EQ(p.Layers.size(), 4u);
  ASSERT_EQ(p.FloorLayers.size(), 2u);
  EXPECT_EQ(p.FloorLayers[0].Name, "Mall");
  EXPECT_EQ(p.FloorLayers[0].Extents[0].Bounds.size(), 1u) << "single corner and non-numeric entries skipped";
  // A floor needs no bounds: a height range alone is enough.
  EXPECT_EQ(p.FloorLayers[1].Name, "Deep");

  ordered_json j = p;
  // Bounds and extents come out as they came in, so 1 stays 1, while minZoom has been through a
  // double and prints as 1.0. A missing "show" is written as false, and unset fields such as
  // tilePath are left out.
  EXPECT_EQ(
      j.dump(),
      R"({"key":"customs","svgPath":"https://a/Customs.svg","tileSize":256,"minZoom":1.0,"maxZoom":6.0,)"
      R"("transform":[0.5,1.0,0.5,2.0],"coordinateRotation":180.0,"bounds":[[1,2],[3,4]],)"
      R"("layers":[{"name":"Mall","svgLayer":"M","show":true,"extents":[{"height":[5,10],"bounds":)"
      R"([[[-190,222],[-162,237.5],"mall"],[[1,1]],[[1,"x"],[2,2]]]}]},{"name":"NoExtents","show":false},)"
      R"({"name":"Broken","show":false,"extents":"nope"},{"name":"Deep","show":false,"extents":)"
      R"([{"height":[-10000,-6]}]}]})");
}

TEST(JsonFormsTest, KeysInOrderAndOmissions) {
  // C++ requires designated initializers in the order the members are declared, so moving a member
  // of Task breaks this line.
  Task t{.ID = "t", .Name = "N", .Trader = "tr", .MinLevel = 2, .Objectives = {{.ID = "o", .Type = "visit"}}};
  // An empty traderName is still written, while the empty map and links and the zero count are
  // left out.
  EXPECT_EQ(
      ordered_json(t).dump(),
      R"({"id":"t","name":"N","trader":"tr","traderName":"","minLevel":2,"requires":[],)"
      R"("objectives":[{"id":"o","type":"visit","text":"","optional":false}],"kappa":false,"faction":""})");
  GameMap m{.ID = "i",
            .Name = "N",
            .NormalizedName = "n",
            .RaidMinutes = 40,
            .Extracts = {{.ID = "e", .Position = {1, 2, 3}}},
            .Bosses = {{.ID = "bossX", .Chance = 0.5, .Escorts = 2, .Locations = {{"L", 0.1}}}}};
  // A boss without a portrait has no image key, but an empty projectionKey is written.
  EXPECT_EQ(
      ordered_json(m).dump(),
      R"({"id":"i","name":"N","normalizedName":"n","nameId":"","scenePath":"","raidMinutes":40,"players":"",)"
      R"("extracts":[{"id":"e","name":"","faction":"","position":{"x":1.0,"y":2.0,"z":3.0},"top":0.0,"bottom":0.0}],)"
      R"("transits":[],"bosses":[{"id":"bossX","name":"","chance":0.5,"escorts":2,)"
      R"("locations":[{"name":"L","chance":0.1}]}],"projectionKey":""})");
  GoonReport g{"customs", FromUnixMillis(1765655310250)};
  ordered_json gj = g;
  EXPECT_EQ(gj["map"], "customs");
  // Compares the instant and not the text, so the time format may vary as long as the 250 ms
  // survive.
  EXPECT_EQ(UnixMillis(ParseRFC3339(gj["time"].get<std::string>()).value()), 1765655310250);
}

}  // namespace
}  // namespace qv::data
