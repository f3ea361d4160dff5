#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "data/model.h"
#include "quests/tracker.h"

namespace qv::route {

// A place on a map's ground plane; height plays no part in a route.
struct Point {
  std::string ID;  // objective id, extract id, or "you"
  double X = 0, Z = 0;
  std::string Name;
};

struct RouteStop : Point {
  std::string Quest;  // empty for the extract
  std::string Text;
};

struct RouteResult {
  Point Start;
  std::vector<RouteStop> Stops;  // in walking order
  std::optional<RouteStop> End;
  double Meters = 0;  // rounded to a whole number
};

// The page's request: the map, the quests to walk for (none means all with markers), an extract.
struct RouteRequest {
  std::string Map;
  std::vector<std::string> Quests;
  std::string Extract;
};

// The player's own spot, when known.
struct Spot {
  std::string Map;
  double X = 0, Z = 0;
};

// A refused request with the HTTP status it is answered with (400 or 422) and the text.
struct RouteError {
  int Status = 422;
  std::string Message;
};

// The largest request body read; a larger one is a bad request.
inline constexpr size_t kMaxRequestBytes = 65536;
// The planner's work grows with the cube of the stops; no map has anywhere near this many open
// objectives, so a request beyond it is refused rather than left to run for minutes.
inline constexpr size_t kMaxStops = 400;

// Straight-line distance on the ground plane.
double Distance(const Point& a, const Point& b);

// From `start` through `points` in `order`, then to `end` if there is one.
double Length(const Point& start, std::span<const Point> points, std::span<const size_t> order,
              const std::optional<Point>& end);

struct Planned {
  std::vector<size_t> Order;  // indexes into the points
  double Length = 0;
};

// A short walk from `start` through every point to `end`: nearest neighbour first, then segment
// reversals while they shorten it by more than 1e-9, for at most 200 passes. Deterministic: ties
// go to the lower index.
Planned Plan(const Point& start, std::span<const Point> points, const std::optional<Point>& end);

// One stop per objective id, in the order of each objective's first stop: the one nearest the
// objective's stops' mean position, the earliest among equally near ones.
std::vector<RouteStop> collapseSpots(const std::vector<RouteStop>& stops);

// The request body as JSON; too big or not a request object gives 400 "bad request".
std::expected<RouteRequest, RouteError> DecodeRequest(std::string_view body);

// Plans the walk through the open, non-optional objectives of the requested quests on the map,
// from the player's spot when it is on that map (else from the first objective), to the chosen
// extract if the map has it. Refusals are 422 with the text the page shows.
std::expected<RouteResult, RouteError> PlanRoute(const data::DB* db, const quests::States& states,
                                                 const RouteRequest& request, const std::optional<Spot>& me);

// {"id","x","z","name"}; name left out when empty. Stops add "quest" and "text".
void to_json(nlohmann::ordered_json& j, const Point& p);
void to_json(nlohmann::ordered_json& j, const RouteStop& s);
// {"start","stops","end","meters"}; end left out when there is none.
void to_json(nlohmann::ordered_json& j, const RouteResult& r);

}  // namespace qv::route
