// Routes through which the page changes the program: named actions, settings changes, and the
// setup checks it shows beside them.
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "core/core.h"
#include "server/server.h"

namespace qv::server {

namespace {

constexpr size_t kChangeBodyLimit = 65536;

}  // namespace

void Server::AddActionRoutes() {
  AddChange("/api/action", kChangeBodyLimit, [this](const Request& req, Response& res) {
    auto action = core::DecodeAction(req.body);
    if (!action) return res.Text(400, action.error().message);
    auto done = core_->Do(*action);
    if (!done) return res.Text(422, done.error().message);
    nlohmann::ordered_json answer = {{"ok", true}, {"result", nullptr}};
    if (*done) answer["result"] = std::move(**done);
    WriteJson(res, answer);
  });
  AddChange("/api/settings", kChangeBodyLimit, [this](const Request& req, Response& res) {
    auto patch = core::DecodePatch(req.body);
    if (!patch) return res.Text(400, patch.error().message);
    auto applied = core_->ApplySettings(*patch);
    if (!applied) return res.Text(500, applied.error().message);
    // The page never sees the access key or whom the player trusts.
    WriteJson(res, config::ToJson(*applied, {.hide_key = true, .trusted_null = true}));
  });
  // The friends check may wait for the server for a few seconds.
  AddBlocking("GET", "/api/checks", true, 0,
              [this](const Request&, Response& res) { WriteJson(res, core::ChecksJson(core_->Checks())); });
}

}  // namespace qv::server
