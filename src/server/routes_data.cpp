// Routes that answer from the game data.
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "server/server.h"

namespace qv::server {

void Server::AddDataRoutes() {
  Add("GET", "/api/maps", true, 0, [this](const Request&, Response& res) { WriteJson(res, core_->MapList()); });
  Add("GET", "/api/map/{name}", true, 0, [this](const Request& req, Response& res) {
    std::string name = req.params.at("name");
    bool current = name == "current";
    auto payload = core_->MapData(current ? std::string() : name);
    // The page asks for the current map before it knows whether there is one: no map yet is an
    // empty answer, not a failure.
    if (!payload && current) {
      res.status = 204;
      return;
    }
    if (!payload) return res.Text(404, payload.error().message);
    WriteJson(res, *payload);
  });
  // A download of up to a minute.
  AddBlocking("GET", "/api/svg/{file}", true, 0, [this](const Request& req, Response& res) {
    const std::string& file = req.params.at("file");
    if (!SafeName(file)) return res.Text(404, "404 page not found");
    auto picture = core_->SVG(file, req.stop);
    if (picture.status != 200) return res.Text(picture.status, picture.body);
    res.Set("Content-Type", "image/svg+xml");
    res.Set("Cache-Control", "private, max-age=86400");
    res.body = std::move(picture.body);
  });
}

}  // namespace qv::server
