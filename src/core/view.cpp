/*
 * Picks the one status sentence the player sees and turns a View into JSON. The serialisers call
 * each other through assignment: storing a Status, GameView or FriendView in an ordered_json finds
 * the matching to_json here. StatusLine is not part of that chain; v.status is written as it
 * stands, so the line has to be stored in the View before it is serialised.
 */
#include "core/view.h"

#include <fmt/format.h>

namespace qv::core {

using nlohmann::ordered_json;

Status StatusLine(const View& v) {
  if (!v.game.found) return {"bad", "Can't find Escape from Tarkov on this PC", "pick_game_folder", "Choose game folder"};
  // An empty key list counts as "no key set" just when keyKnown is true; before that it means the
  // keys have not been learned yet.
  if (v.setup.keyKnown && v.setup.keys.empty()) {
    return {"bad", "No screenshot key is set in Tarkov", "key_help", "Show me how"};
  }
  if (!v.requests.empty()) {
    // Names the first request alone; the others get their turn once it has left the list.
    return {"warn", v.requests.front().Name + " wants to share map spots with you", "requests", "Answer"};
  }
  if (!v.historyError.empty()) {
    return {"warn", "Raid history is not being saved: " + v.historyError, "", ""};
  }
  if (v.game.inRaid) {
    std::string text = "In raid";
    if (!v.game.mapName.empty()) text += ": " + v.game.mapName;
    // Counts friends who are in a raid on the player's own map. With mapName "Woods", two such
    // friends and no position yet, the text is "In raid: Woods, 2 friends here. Press your
    // screenshot key to show your spot".
    int here = 0;
    for (auto& f : v.friends) {
      if (f.raid && f.map == v.game.map) ++here;
    }
    if (here == 1) {
      text += ", 1 friend here";
    } else if (here > 1) {
      text += fmt::format(", {} friends here", here);
    }
    if (!v.me) text += ". Press your screenshot key to show your spot";
    return {"good", text, "", ""};
  }
  if (v.game.running) return {"good", "Ready. In a raid, press your screenshot key to show your spot", "", ""};
  return {"wait", "Waiting for Tarkov", "", ""};
}

// Compares exactly, case included, so "print" or "Mouse5" comes back as it went in.
std::string KeyDisplayName(const std::string& k) {
  if (k == "Print" || k == "SysReq") return "Print Screen";
  if (k == "Mouse0") return "Left mouse button";
  if (k == "Mouse1") return "Right mouse button";
  if (k == "Mouse2") return "Middle mouse button";
  if (k == "Mouse3") return "Mouse side button (back)";
  if (k == "Mouse4") return "Mouse side button (forward)";
  return k;
}

void to_json(ordered_json& j, const Status& s) {
  j = ordered_json::object();
  j["level"] = s.level;
  j["text"] = s.text;
  if (!s.fix.empty()) j["fix"] = s.fix;
  if (!s.label.empty()) j["label"] = s.label;
}

void to_json(ordered_json& j, const GameView& g) {
  j = ordered_json::object();
  j["found"] = g.found;
  j["folder"] = g.folder;
  j["running"] = g.running;
  j["mode"] = g.mode;
  j["map"] = g.map;
  j["mapName"] = g.mapName;
  j["inRaid"] = g.inRaid;
  j["raidStart"] = g.raidStart;
  j["raidMinutes"] = g.raidMinutes;
  j["raidId"] = g.raidId;
}

void to_json(ordered_json& j, const MeView& m) {
  j = ordered_json::object();
  j["map"] = m.map;
  j["x"] = m.x;
  j["y"] = m.y;
  j["z"] = m.z;
  j["yaw"] = m.yaw;
  // yaw is 0 by default, so hasYaw is what tells a real heading of 0 from none.
  j["hasYaw"] = m.hasYaw;
  j["floor"] = m.floor;
  j["ts"] = m.ts;
}

void to_json(ordered_json& j, const FriendView& f) {
  // This assignment replaces all of j, so it must come before the fields below, which join the
  // peer's own at the same level.
  j = f.peer;
  j["map"] = f.map;
  j["raid"] = f.raid;
  if (f.pos) j["pos"] = *f.pos;
  j["online"] = f.online;
  j["seen"] = f.seen;
}

void to_json(ordered_json& j, const SetupView& s) {
  j = ordered_json::object();
  j["needed"] = s.needed;
  j["shotsFolder"] = s.shotsFolder;
  j["shotsWatching"] = s.shotsWatching;
  j["lastShotAt"] = s.lastShotAt;
  j["keyKnown"] = s.keyKnown;
  // Null goes with keyKnown: true means no key is set, false means it is not known.
  j["keys"] = s.keys.empty() ? ordered_json(nullptr) : ordered_json(s.keys);
}

// Starts from an array, so an empty vector comes out as [] and not as null.
template <class T>
ordered_json List(const std::vector<T>& items) {
  ordered_json a = ordered_json::array();
  for (auto& i : items) a.push_back(i);
  return a;
}

template <class T>
ordered_json OrNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const View& v) {
  j = ordered_json::object();
  j["app"] = {{"name", "Quarry Vane"}, {"version", v.version}};
  j["status"] = v.status;
  j["game"] = v.game;
  j["me"] = OrNull(v.me);
  j["friends"] = List(v.friends);
  j["requests"] = List(v.requests);
  j["squads"] = List(v.squads);
  j["online"] = v.online;
  j["group"] = List(v.group);
  j["invite"] = v.invite ? ordered_json{{"code", v.invite->code}, {"members", List(v.invite->members)}}
                         : ordered_json(nullptr);
  j["update"] = OrNull(v.update);
  // These three keys are absent when there is nothing to tell, unlike "me", "invite", "update" and
  // "data", which are then null.
  if (!v.updating.empty()) j["updating"] = v.updating;
  if (v.staged) j["staged"] = *v.staged;
  if (v.updated) {
    j["updated"] = {{"version", v.updated->version}, {"from", v.updated->from}, {"notes", v.updated->notes}};
  }
  j["settings"] = config::ToJson(v.settings, {.hide_key = true});
  j["data"] = v.data ? ordered_json{{"mode", v.data->mode}, {"source", v.data->source}, {"loaded", v.data->loaded}}
                     : ordered_json(nullptr);
  j["setup"] = v.setup;
}

}  // namespace qv::core
