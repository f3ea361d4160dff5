#include "route/route.h"

#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "quests/status.h"

namespace qv::route {
namespace {

using nlohmann::ordered_json;

std::unexpected<RouteError> Refuse(int status, std::string message) {
  return std::unexpected(RouteError{status, std::move(message)});
}

// A text field of the request: absent and null read as empty, like the page's own encoder omits.
bool Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::vector<RouteStop> collapseSpots(const std::vector<RouteStop>& stops) {
  std::vector<std::vector<size_t>> groups;
  std::map<std::string_view, size_t> group_of;
  for (size_t i = 0; i < stops.size(); ++i) {
    auto [it, fresh] = group_of.try_emplace(stops[i].ID, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<RouteStop> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    Point mean;
    for (size_t i : g) {
      mean.X += stops[i].X;
      mean.Z += stops[i].Z;
    }
    mean.X /= static_cast<double>(g.size());
    mean.Z /= static_cast<double>(g.size());
    size_t best = g[0];
    double best_d = Distance(stops[best], mean);
    for (size_t i : g) {
      if (double di = Distance(stops[i], mean); di < best_d) {
        best = i;
        best_d = di;
      }
    }
    out.push_back(stops[best]);
  }
  return out;
}

std::expected<RouteRequest, RouteError> DecodeRequest(std::string_view body) {
  if (body.size() > kMaxRequestBytes) return Refuse(400, "bad request");
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Refuse(400, "bad request");
  RouteRequest r;
  if (!Text(j, "map", r.Map) || !Text(j, "extract", r.Extract)) return Refuse(400, "bad request");
  if (auto it = j.find("quests"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Refuse(400, "bad request");
    for (const auto& q : *it) {
      if (!q.is_string()) return Refuse(400, "bad request");
      r.Quests.push_back(q.get<std::string>());
    }
  }
  return r;
}

std::expected<RouteResult, RouteError> PlanRoute(const data::DB* db, const quests::States& states,
                                                 const RouteRequest& request, const std::optional<Spot>& me) {
  if (!db) return Refuse(422, "unknown map");
  auto map = db->Maps.find(request.Map);
  if (map == db->Maps.end()) return Refuse(422, "unknown map");
  // An id the game data does not know cannot be a quest the page offered; saying so beats a
  // route that silently leaves it out.
  std::set<std::string_view> wanted;
  for (const auto& q : request.Quests) {
    if (!db->Tasks.contains(q)) return Refuse(422, "unknown quest");
    wanted.insert(q);
  }

  std::vector<RouteStop> stops;
  for (const auto& m : quests::Markers(*db, states, request.Map, false)) {
    if (m.Optional || (!wanted.empty() && !wanted.contains(m.QuestID))) continue;
    stops.push_back(RouteStop{{m.Objective, m.Position.X, m.Position.Z, m.Quest}, m.Quest, m.Text});
  }
  stops = collapseSpots(stops);
  if (stops.empty()) return Refuse(422, "No quest objectives with a known spot on this map");
  if (stops.size() > kMaxStops) return Refuse(422, "Too many quest objectives for one route");

  RouteResult out;
  if (me && me->Map == request.Map) {
    out.Start = Point{"you", me->X, me->Z, "You"};
  } else {
    out.Start = stops[0];  // visited again as the first stop, at no distance
  }
  std::optional<Point> end;
  if (!request.Extract.empty()) {
    for (const auto& e : map->second.Extracts) {
      if (e.ID == request.Extract)
        out.End = RouteStop{{e.ID, e.Position.X, e.Position.Z, e.Name}, "", "Extract: " + e.Name};
    }
    if (out.End) end = static_cast<const Point&>(*out.End);
  }

  std::vector<Point> points(stops.begin(), stops.end());
  Planned plan = Plan(out.Start, points, end);
  out.Stops.reserve(stops.size());
  for (size_t i : plan.Order) out.Stops.push_back(std::move(stops[i]));
  out.Meters = std::round(plan.Length);
  return out;
}

void to_json(ordered_json& j, const Point& p) {
  j = {{"id", p.ID}, {"x", p.X}, {"z", p.Z}};
  if (!p.Name.empty()) j["name"] = p.Name;
}

void to_json(ordered_json& j, const RouteStop& s) {
  to_json(j, static_cast<const Point&>(s));
  j["quest"] = s.Quest;
  j["text"] = s.Text;
}

void to_json(ordered_json& j, const RouteResult& r) {
  j = ordered_json::object();
  j["start"] = r.Start;
  ordered_json stops = ordered_json::array();
  for (const auto& s : r.Stops) stops.push_back(s);
  j["stops"] = std::move(stops);
  if (r.End) j["end"] = *r.End;
  // Whole metres read as an integer, as the page shows them.
  if (std::isfinite(r.Meters) && std::fabs(r.Meters) < 9e15) {
    j["meters"] = static_cast<int64_t>(r.Meters);
  } else {
    j["meters"] = r.Meters;
  }
}

}  // namespace qv::route
