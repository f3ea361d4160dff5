// Routes that answer from the player's quest states: the quest list, the map ranking and routes.
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "route/route.h"
#include "server/server.h"

namespace qv::server {

void Server::AddQuestRoutes() {
  Add("GET", "/api/quests", true, 0,
      [this](const Request&, Response& res) { WriteJson(res, core_->QuestList()); });
  Add("GET", "/api/rank", true, 0,
      [this](const Request&, Response& res) { WriteJson(res, core_->RankMaps()); });
  // A body past the limit is refused as a bad request before it gets here.
  Add("POST", "/api/route", true, route::kMaxRequestBytes, [this](const Request& req, Response& res) {
    auto request = route::DecodeRequest(req.body);
    if (!request) return res.Text(request.error().Status, request.error().Message);
    auto planned = core_->PlanRoute(*request);
    if (!planned) return res.Text(planned.error().Status, planned.error().Message);
    WriteJson(res, *planned);
  });
}

}  // namespace qv::server
