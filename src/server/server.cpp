#include "server/server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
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
  bool blocking = false;
  int too_large = 400;  // the answer to a body past max_body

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

Server::Server(core::Core* core, std::unique_ptr<FileSet> page, std::unique_ptr<FileSet> ui,
               ServerOptions options)
    : core_(core), page_(std::move(page)), ui_(std::move(ui)), options_(std::move(options)) {
  AddCoreRoutes();
  AddHistoryRoutes();
  AddDataRoutes();
  AddInstanceRoutes();
  AddQuestRoutes();
  AddActionRoutes();
  Dispatch d;
  d.route = [this](Request& req, Response& res) { return Decide(req, res); };
  http_ = std::make_unique<HttpServer>(std::move(d), options_.http);
}

Server::~Server() { Shutdown(); }

Result<int> Server::Listen(int first_port) { return http_->Listen(first_port, 20); }
Status Server::Serve() { return http_->Serve(); }
void Server::Shutdown() { http_->Shutdown(); }

std::string Server::AnswerRaw(std::string_view raw) {
  Dispatch d;
  d.route = [this](Request& req, Response& res) { return Decide(req, res); };
  return server::AnswerRaw(d, raw);
}

void Server::Add(std::string method, std::string pattern, bool key, size_t max_body, Handler h) {
  routes_.push_back(Route{std::move(method), Segments(pattern), key, max_body, std::move(h), {}});
}

void Server::AddBlocking(std::string method, std::string pattern, bool key, size_t max_body, Handler h) {
  routes_.push_back(Route{std::move(method), Segments(pattern), key, max_body, std::move(h), {}, true});
}

void Server::AddChange(std::string pattern, size_t max_body, Handler h) {
  routes_.push_back(Route{"POST", Segments(pattern), true, max_body, std::move(h), {}, true, 413});
}

void Server::AddStream(std::string pattern, StreamHandler h) {
  routes_.push_back(Route{"GET", Segments(pattern), true, 0, {}, std::move(h)});
}

std::string Server::ContentSecurityPolicy() const {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
         "blob: " +
         options_.image_host +
         "; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

bool Server::KeyOk(const Request& req) const {
  std::string given = req.Header("x-qv-key");
  if (given.empty()) given = req.Query("k");
  return core_->KeyOk(given);
}

Plan Server::Decide(Request& req, Response& res) {
  if (!HostAllowed(req.Header("host"))) {
    res.Text(403, "forbidden");
    return {};
  }
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Referrer-Policy", "no-referrer");
  // Only an origin-form target names a path here; "?a", "*" or a full URL do not.
  if (req.path.empty() || req.path.front() != '/') {
    res.Text(400, "bad request");
    return {};
  }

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
      return {};
    }
    req.params = std::move(params);
    Plan plan;
    plan.body_limit = r.max_body ? r.max_body : kDefaultBodyLimit;
    if (r.stream) {
      plan.stream = r.stream;
      return plan;
    }
    plan.blocking = r.blocking;
    // A body that arrived together with the headers is not held to the reader's limit, so the
    // size is checked here as well.
    plan.run = [&handler = r.handler, too_large = r.too_large, limit = plan.body_limit](const Request& q,
                                                                                        Response& a) {
      if (q.body_too_large || q.body.size() > limit)
        return a.Text(too_large, too_large == 413 ? "request body too large" : "bad request");
      handler(q, a);
    };
    return plan;
  }
  if (path_known || method != "GET") {
    res.Text(405, "method not allowed");
    return {};
  }
  if (req.path == "/ui" || req.path.starts_with("/ui/")) {
    ServeFiles(*ui_, std::string_view(req.path).substr(std::min<size_t>(4, req.path.size())), false, req,
               res);
  } else {
    std::string_view rel = std::string_view(req.path).substr(1);
    ServeFiles(*page_, rel.empty() ? "index.html" : rel, true, req, res);
  }
  return {};
}

void Server::ServeFiles(const FileSet& files, std::string_view rel, bool page, const Request& req,
                        Response& res) {
  if (page) {
    res.Set("Cache-Control", "no-cache");
    res.Set("Content-Security-Policy", ContentSecurityPolicy());
  }
  auto file = files.Open(rel);
  if (!file) {
    res.Text(404, "404 page not found");
    return;
  }
  // The page is some thirty files, asked for again at every load: a page that has them answers
  // with a short "not modified" for each instead of a download.
  if (!file->etag.empty()) {
    res.Set("ETag", file->etag);
    if (EtagMatches(req.Header("if-none-match"), file->etag)) {
      res.status = 304;
      return;
    }
  }
  res.Set("Content-Type", ContentType(rel));
  res.body_view = file->data;
  res.body_owner = std::move(file->owner);
  res.file = std::move(file->path);
}

void Server::AddCoreRoutes() {
  Add("GET", "/api/state", true, 0, [this](const Request&, Response& res) {
    res.Set("Content-Type", "application/json");
    res.Set("Cache-Control", "no-store");
    res.Share(core_->ViewJson());
    res.trailer = "\n";
  });
  AddStream("/events", [this](const Request& req) { return Events(req); });
}

Stream Server::Events(const Request&) {
  // Subscribe before the first picture so no change in between is lost.
  auto [queue, unsubscribe] = core_->Subscribe();
  Stream st;
  st.close = unsubscribe;
  try {
    st.first = "data: {\"t\":\"state\",\"d\":" + *core_->ViewJson() + "}\n\n";
  } catch (...) {
    unsubscribe();
    throw;
  }
  st.headers = {{"Content-Type", "text/event-stream"},
                {"Cache-Control", "no-cache"},
                {"Connection", "keep-alive"},
                {"X-Content-Type-Options", "nosniff"},
                {"Referrer-Policy", "no-referrer"}};
  st.prefix = "data: ";
  st.suffix = "\n\n";
  st.ping = ": ping\n\n";
  st.ping_period = options_.ping_period;
  st.next = [queue]() -> core::Message {
    auto m = queue->TryPop();
    return m ? std::move(*m) : nullptr;
  };
  st.set_waker = [queue](std::function<void()> wake) { queue->SetWaker(std::move(wake)); };
  return st;
}

}  // namespace qv::server
