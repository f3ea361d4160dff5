#include "quests/status.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace qv::quests {
namespace {

using nlohmann::ordered_json;

const std::string& OwnStatus(const States& states, const std::string& quest) {
  static const std::string kNone;
  auto it = states.find(quest);
  return it == states.end() ? kNone : it->second.Status;
}

bool Met(const data::Requirement& r, const States& states) {
  const std::string& own = OwnStatus(states, r.Task);
  if (r.Status.empty()) return own == "completed";
  return std::ranges::any_of(r.Status, [&](const std::string& word) {
    if (word == "active") return own == "accepted" || own == "completed";
    if (word == "complete") return own == "completed";
    if (word == "failed") return own == "failed";
    return false;
  });
}

std::string Derived(const data::Task& t, const States& states) {
  if (const std::string& own = OwnStatus(states, t.ID); !own.empty()) return own;
  for (const auto& r : t.Requires) {
    if (!Met(r, states)) return "locked";
  }
  return "available";
}

// A stored `false` (which reading keeps) means not done.
bool IsDone(const States& states, const std::string& quest, const std::string& objective) {
  auto it = states.find(quest);
  if (it == states.end()) return false;
  auto d = it->second.Done.find(objective);
  return d != it->second.Done.end() && d->second;
}

ordered_json Nullable(ordered_json list) { return list.empty() ? ordered_json(nullptr) : list; }

template <class T>
ordered_json List(const std::vector<T>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& x : v) out.push_back(x);
  return Nullable(std::move(out));
}

}  // namespace

std::map<std::string, std::string> Status(const data::DB& db, const States& states) {
  std::map<std::string, std::string> out;
  for (const auto& [id, t] : db.Tasks) out.emplace(id, Derived(t, states));
  return out;
}

std::vector<Marker> Markers(const data::DB& db, const States& states, std::string_view map,
                            bool accepted_only) {
  std::vector<Marker> out;
  for (const auto& [id, t] : db.Tasks) {
    std::string status = Derived(t, states);
    if (status != "accepted" && (accepted_only || status != "available")) continue;
    for (const auto& o : t.Objectives) {
      if (IsDone(states, t.ID, o.ID)) continue;
      auto marker = [&](const char* kind, const data::Vec3& at) -> Marker& {
        return out.emplace_back(Marker{.QuestID = t.ID,
                                       .Quest = t.Name,
                                       .Trader = t.TraderName,
                                       .Objective = o.ID,
                                       .Text = o.Text,
                                       .Type = o.Type,
                                       .Optional = o.Optional,
                                       .Kind = kind,
                                       .Position = at,
                                       .Status = status});
      };
      for (const auto& z : o.Zones) {
        if (z.Map == map) marker("zone", z.Position).Outline = z.Outline;
      }
      for (const auto& s : o.Spots) {
        if (s.Map != map) continue;
        for (const auto& p : s.Positions) marker("spot", p);
      }
    }
  }
  std::ranges::stable_sort(out, [](const Marker& a, const Marker& b) {
    if (a.Quest != b.Quest) return a.Quest < b.Quest;
    return a.Objective < b.Objective;
  });
  return out;
}

std::vector<MapScore> RankMaps(const data::DB& db, const States& states) {
  struct Tally {
    int64_t objectives = 0;
    int64_t weight = 0;
    std::set<std::string_view> quests;
  };
  std::map<std::string_view, Tally> maps;
  std::set<std::string_view> on;  // reused per objective
  for (const auto& [id, t] : db.Tasks) {
    std::string status = Derived(t, states);
    int weight = status == "accepted" ? 2 : status == "available" ? 1 : 0;
    if (weight == 0) continue;
    for (const auto& o : t.Objectives) {
      if (o.Optional || IsDone(states, t.ID, o.ID)) continue;
      on.clear();
      for (const auto& z : o.Zones) on.insert(z.Map);
      for (const auto& s : o.Spots) on.insert(s.Map);
      for (std::string_view m : on) {
        Tally& tally = maps[m];
        tally.objectives += 1;
        tally.weight += weight;
        tally.quests.insert(t.ID);
      }
    }
  }
  std::vector<std::pair<int64_t, MapScore>> scored;
  for (const auto& [m, tally] : maps) {
    auto known = db.Maps.find(std::string(m));
    scored.push_back(
        {tally.weight, MapScore{.Map = std::string(m),
                                .Name = known == db.Maps.end() ? std::string(m) : known->second.Name,
                                .Objectives = tally.objectives,
                                .Quests = static_cast<int64_t>(tally.quests.size())}});
  }
  // `maps` is ordered by name, so a stable sort by weight leaves equal weights in name order.
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<MapScore> out;
  out.reserve(scored.size());
  for (auto& [w, s] : scored) out.push_back(std::move(s));
  return out;
}

std::vector<QuestRow> QuestList(const data::DB& db, const States& states) {
  std::vector<QuestRow> out;
  out.reserve(db.Tasks.size());
  for (const auto& [id, t] : db.Tasks) {
    QuestRow& row = out.emplace_back(QuestRow{.ID = t.ID,
                                              .Name = t.Name,
                                              .Trader = t.TraderName,
                                              .Status = Derived(t, states),
                                              .Kappa = t.Kappa,
                                              .Wiki = t.Wiki,
                                              .MinLevel = t.MinLevel});
    if (auto m = db.Maps.find(t.Map); !t.Map.empty() && m != db.Maps.end()) row.Map = m->second.Name;
    for (const auto& o : t.Objectives) {
      row.Objectives.push_back(QuestObjective{.ID = o.ID,
                                              .Text = o.Text,
                                              .Optional = o.Optional,
                                              .Done = IsDone(states, t.ID, o.ID),
                                              .Maps = o.Maps});
    }
  }
  return out;
}

void to_json(ordered_json& j, const QuestObjective& v) {
  j = {{"id", v.ID}, {"text", v.Text}, {"optional", v.Optional}, {"done", v.Done}};
  if (!v.Maps.empty()) j["maps"] = v.Maps;
}

void to_json(ordered_json& j, const QuestRow& v) {
  j = {{"id", v.ID}, {"name", v.Name}, {"trader", v.Trader}, {"status", v.Status}};
  if (!v.Map.empty()) j["map"] = v.Map;
  j["kappa"] = v.Kappa;
  if (!v.Wiki.empty()) j["wiki"] = v.Wiki;
  j["minLevel"] = v.MinLevel;
  j["objectives"] = List(v.Objectives);
}

void to_json(ordered_json& j, const Marker& v) {
  j = {{"questId", v.QuestID},       {"quest", v.Quest}, {"trader", v.Trader},
       {"objectiveId", v.Objective}, {"text", v.Text},   {"type", v.Type},
       {"optional", v.Optional},     {"kind", v.Kind},   {"position", v.Position}};
  if (!v.Outline.empty()) j["outline"] = v.Outline;
  j["status"] = v.Status;
}

void to_json(ordered_json& j, const MapScore& v) {
  j = {{"map", v.Map}, {"name", v.Name}, {"objectives", v.Objectives}, {"quests", v.Quests}};
}

ordered_json ListJson(const std::vector<QuestRow>& v) { return List(v); }
ordered_json ListJson(const std::vector<Marker>& v) { return List(v); }
ordered_json ListJson(const std::vector<MapScore>& v) { return List(v); }

}  // namespace qv::quests
