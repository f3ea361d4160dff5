#include "server/server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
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

// Where the page takes the map on screen now.
constexpr std::string_view kFirstMapSlot = "<!--first-map-->";
// The page's start script as the page names it, and the file the program puts in its place, so
// that it runs without a request of its own.
constexpr std::string_view kStartOpen = R"(<script type="module" async blocking="render")";
constexpr std::string_view kStartTag =
    R"(<script type="module" async blocking="render" src="boot.js"></script>)";
constexpr std::string_view kStartFile = "boot.js";

Result<std::string> BytesOf(const FileBytes& file) {
  if (file.path.empty()) return std::string(file.data);
  return ReadFile(file.path);
}

// The policy's source for an inline script with exactly this text.
std::string ScriptHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Every byte but the unreserved ones as %XX, so the text stays one path segment or query value.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (plain || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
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

std::string Server::ContentSecurityPolicy(std::string_view script) const {
  std::string scripts = "'self'";
  if (!script.empty()) scripts += " " + std::string(script);
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: " + options_.image_host +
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
  if (page && rel == "index.html") return ServePage(*file, req, res);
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

// The page itself, with its start script carried inside it and, for a page asked for with the
// key, the map on screen now (see FirstMap).
void Server::ServePage(const FileBytes& file, const Request& req, Response& res) {
  auto read = BytesOf(file);
  if (!read) return res.Text(404, "404 page not found");
  std::string html = std::move(*read);
  std::string policy = ContentSecurityPolicy();
  if (auto at = html.find(kStartTag); at != std::string::npos) {
    auto start = page_->Open(kStartFile);
    auto text = start ? BytesOf(*start) : Result<std::string>(Fail("no start script"));
    // A script that could end the element it is carried in, or open a comment, stays a file.
    if (text && text->find("</") == std::string::npos && text->find("<!--") == std::string::npos) {
      html.replace(at, kStartTag.size(), std::string(kStartOpen) + ">" + *text + "</script>");
      policy = ContentSecurityPolicy(ScriptHash(*text));
    }
  }
  if (auto at = html.find(kFirstMapSlot); at != std::string::npos) {
    std::string first = FirstMap(req);
    html.replace(at, kFirstMapSlot.size(), first);
    // What it holds is the key's to see, and of this moment only.
    if (!first.empty()) res.Set("Cache-Control", "no-store");
  }
  res.Set("Content-Security-Policy", policy);
  res.Set("Content-Type", ContentType("index.html"));
  res.body = std::move(html);
}

std::string Server::FirstMap(const Request& req) const {
  if (!KeyOk(req)) return {};
  auto payload = core_->MapData("");
  if (!payload) return {};
  std::string json = payload->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out = R"(<script type="application/json" id="firstMap">)";
  out.reserve(json.size() + 256);
  // In JSON these three stand only inside strings, where their escapes mean the same; escaped,
  // no text from the game data can end the block or open a comment.
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += "</script>";
  const auto& carried = *payload;
  auto projection = carried.find("projection");
  if (projection == carried.end() || !projection->is_object()) return out;
  auto svg = projection->find("svgPath");
  if (svg == projection->end() || !svg->is_string()) return out;
  std::string path = svg->get<std::string>();
  std::string file = path.substr(path.rfind('/') + 1);
  // Only a picture the program holds is worth holding the page's first frame for (see boot.js);
  // any other is asked for by the page as usual.
  if (file.empty() || !SafeName(file) || !core_->PictureAtHand(file)) return out;
  std::string key = req.Header("x-qv-key");
  if (key.empty()) key = req.Query("k");
  // The page asks for this address exactly, and the download it started is handed over.
  out += R"(<link rel="preload" as="fetch" crossorigin fetchpriority="high" href="/api/svg/)" +
         PercentEncode(file) + "?k=" + PercentEncode(key) + R"(">)";
  return out;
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
