// Routes that read the history of raids.
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "server/server.h"

namespace qv::server {

namespace {

// A decimal id; anything that is not a number counts as 0.
int64_t IdOrZero(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && end == s.data() + s.size()) ? v : 0;
}

}  // namespace

// The history routes are blocking: the database file may be busy for seconds.
void Server::AddHistoryRoutes() {
  AddBlocking("GET", "/api/raids", true, 0, [this](const Request& req, Response& res) {
    auto raids = core_->Raids(req.Query("map"));
    if (!raids) return res.Text(500, raids.error().message);
    WriteJson(res, *raids);
  });
  AddBlocking("GET", "/api/raids/{id}", true, 0, [this](const Request& req, Response& res) {
    auto points = core_->RaidPoints(IdOrZero(req.params.at("id")));
    if (!points) return res.Text(500, points.error().message);
    WriteJson(res, *points);
  });
  AddBlocking("GET", "/api/heat", true, 0, [this](const Request& req, Response& res) {
    auto heat = core_->Heat(req.Query("map"));
    if (!heat) return res.Text(500, heat.error().message);
    WriteJson(res, *heat);
  });
  AddBlocking("GET", "/api/shot/{raid}/{name}", true, 0, [this](const Request& req, Response& res) {
    // A NUL would cut the name short on its way to the file system: "a.txt\0.png" is "a.txt".
    const std::string& name = req.params.at("name");
    if (!SafeName(name)) return res.Text(404, "404 page not found");
    auto path = core_->ShotPath(IdOrZero(req.params.at("raid")), name);
    if (path.empty()) return res.Text(404, "404 page not found");
    res.file = std::move(path);
    res.Set("Content-Type", "image/png");
    res.Set("Cache-Control", "private, max-age=86400");
  });
}

}  // namespace qv::server
