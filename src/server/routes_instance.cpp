// Routes a second start of the program uses to reach the running copy.
#include <nlohmann/json.hpp>

#include "server/server.h"

namespace qv::server {

namespace {

constexpr size_t kActivateBodyLimit = 16384;

// The hand-over body: {"args": [texts]}. An empty body means no arguments; anything else that is
// not that shape is refused, so a malformed request never reaches the link handling.
std::optional<std::vector<std::string>> HandOverArgs(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<std::string>{};
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::vector<std::string> args;
  auto it = j.find("args");
  if (it == j.end() || it->is_null()) return args;
  if (!it->is_array()) return std::nullopt;
  for (const auto& a : *it) {
    if (!a.is_string()) return std::nullopt;
    args.push_back(a.get<std::string>());
  }
  return args;
}

}  // namespace

void Server::SetInstance(InstanceHooks hooks) { instance_ = std::move(hooks); }

void Server::AddInstanceRoutes() {
  Add("POST", "/api/instance/activate", true, kActivateBodyLimit, [this](const Request& req, Response& res) {
    // Checked here too: a body that arrives with the headers may pass the reader's own limit.
    if (req.body.size() > kActivateBodyLimit) return res.Text(400, "bad request");
    auto args = HandOverArgs(req.body);
    if (!args) return res.Text(400, "bad request");
    WriteJson(res, {{"ok", true}});
    if (instance_.activate) instance_.activate(std::move(*args));
  });
  Add("POST", "/api/instance/quit", true, 0, [this](const Request& req, Response& res) {
    if (!IsLoopbackIp(req.remote_ip)) return res.Text(403, "only on the PC");
    WriteJson(res, {{"ok", true}});
    if (instance_.quit) instance_.quit();
  });
}

}  // namespace qv::server
