#include "server/server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/core.h"

namespace qv::server {

namespace {

constexpr char kNeedKey[] = "This link is missing its access key. Open the map from Quarry Vane.";
constexpr size_t kDefaultBodyLimit = 1 << 20;

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;  // "/api/state" -> {"", "api", "state"}
}

}  // namespace

struct Server::Route {
  std::string method;
  std::vector<std::string> pattern;  // segments; "{name}" matches one non-empty segment
  bool key = true;
  size_t max_body = 0;
  Handler handler;
  StreamHandler stream;

  bool Match(const std::vector<std::string>& segs, std::map<std::string, std::string>* params) const {
    if (segs.size() != pattern.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& p = pattern[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) return false;
        if (params) (*params)[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        return false;
      }
    }
    return true;
  }
};

bool IsLoopbackIp(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
  // An IPv4 loopback address written in IPv6 form (::ffff:127.x.y.z).
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

bool HostAllowed(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    h = h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return h == "localhost" || IsLoopbackIp(h);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length of the key is no secret; its bytes are compared in full whatever they hold.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void WriteJson(Response& res, const nlohmann::ordered_json& value, int status) {
  res.status = status;
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-store");
  res.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  res.body.push_back('\n');
}

Server::Server(core::Core* core, std::unique_ptr<FileSet> page, std::unique_ptr<FileSet> ui, ServerOptions options)
    : core_(core), page_(std::move(page)), ui_(std::move(ui)), options_(std::move(options)) {
  AddCoreRoutes();
  AddHistoryRoutes();
  AddDataRoutes();
  AddQuestRoutes();
  Dispatch d;
  d.body_limit = [this](const Request& r) { return BodyLimit(r); };
  d.handle = [this](Request& req, Response& res) { return Handle(req, res); };
  http_ = std::make_unique<HttpServer>(std::move(d), options_.http);
}

Server::~Server() { Shutdown(); }

Result<int> Server::Listen(int first_port) { return http_->Listen(first_port, 20); }
Status Server::Serve() { return http_->Serve(); }
void Server::Shutdown() { http_->Shutdown(); }

void Server::Add(std::string method, std::string pattern, bool key, size_t max_body, Handler h) {
  routes_.push_back(Route{std::move(method), Segments(pattern), key, max_body, std::move(h), {}});
}

void Server::AddStream(std::string pattern, StreamHandler h) {
  routes_.push_back(Route{"GET", Segments(pattern), true, 0, {}, std::move(h)});
}

std::string Server::ContentSecurityPolicy() const {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: " +
         options_.image_host +
         "; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

bool Server::KeyOk(const Request& req) const {
  std::string given = req.Header("x-qv-key");
  if (given.empty()) given = req.Query("k");
  return core_->KeyOk(given);
}

size_t Server::BodyLimit(const Request& req) {
  auto segs = Segments(req.path);
  for (auto& r : routes_) {
    if (r.method == req.method && r.max_body && r.Match(segs, nullptr)) return r.max_body;
  }
  return kDefaultBodyLimit;
}

std::optional<StreamHandler> Server::Handle(Request& req, Response& res) {
  if (!HostAllowed(req.Header("host"))) {
    res.Text(403, "forbidden");
    return std::nullopt;
  }
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Referrer-Policy", "no-referrer");

  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  auto segs = Segments(req.path);
  bool path_known = false;
  for (auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!r.Match(segs, &params)) continue;
    path_known = true;
    if (r.method != method) continue;
    if (r.key && !KeyOk(req)) {
      res.Text(401, kNeedKey);
      return std::nullopt;
    }
    req.params = std::move(params);
    if (r.stream) return r.stream;
    if (req.body_too_large) {
      res.Text(400, "bad request");
      return std::nullopt;
    }
    r.handler(req, res);
    return std::nullopt;
  }
  if (path_known) {
    res.Text(405, "method not allowed");
    return std::nullopt;
  }
  if (method != "GET") {
    res.Text(405, "method not allowed");
    return std::nullopt;
  }
  if (req.path == "/ui" || req.path.starts_with("/ui/")) {
    ServeFiles(*ui_, std::string_view(req.path).substr(std::min<size_t>(4, req.path.size())), false, req, res);
  } else {
    std::string_view rel = std::string_view(req.path).substr(1);
    ServeFiles(*page_, rel.empty() ? "index.html" : rel, true, req, res);
  }
  return std::nullopt;
}

void Server::ServeFiles(const FileSet& files, std::string_view rel, bool page, const Request&, Response& res) {
  if (page) {
    res.Set("Cache-Control", "no-cache");
    res.Set("Content-Security-Policy", ContentSecurityPolicy());
  }
  auto file = files.Open(rel);
  if (!file) {
    res.Text(404, "404 page not found");
    return;
  }
  res.Set("Content-Type", ContentType(rel));
  res.body_view = file->data;
  res.body_owner = std::move(file->owner);
}

void Server::AddCoreRoutes() {
  Add("GET", "/api/state", true, 0, [this](const Request&, Response& res) {
    res.Set("Content-Type", "application/json");
    res.Set("Cache-Control", "no-store");
    res.Share(core_->ViewJson());
    res.trailer = "\n";
  });
  AddStream("/events", [this](const Request& req, Stream& out) { Events(req, out); });
}

void Server::Events(const Request&, Stream& out) {
  // Subscribe before the first picture so no change in between is lost.
  auto [queue, unsubscribe] = core_->Subscribe();
  struct Unsubscribe {
    std::function<void()> f;
    ~Unsubscribe() { f(); }
  } guard{unsubscribe};
  if (!out.Begin({{"Content-Type", "text/event-stream"},
                  {"Cache-Control", "no-cache"},
                  {"Connection", "keep-alive"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"}})) {
    return;
  }
  auto view = core_->ViewJson();
  std::string first = "data: {\"t\":\"state\",\"d\":" + *view + "}\n\n";
  if (!out.Write(first)) return;
  auto next_ping = std::chrono::steady_clock::now() + options_.ping_period;
  constexpr auto kStopCheck = std::chrono::milliseconds(250);
  std::string frame;
  while (!out.Stopping()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_ping) {
      if (!out.Write(": ping\n\n")) return;
      next_ping = now + options_.ping_period;
      continue;
    }
    auto wait = std::min<std::chrono::steady_clock::duration>(next_ping - now, kStopCheck);
    auto m = queue->Pop(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
    if (!m) continue;
    frame.assign("data: ").append(**m).append("\n\n");
    if (!out.Write(frame)) return;
  }
}

}  // namespace qv::server
