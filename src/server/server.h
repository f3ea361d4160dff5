#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "server/files.h"
#include "server/http.h"

namespace qv::core {
class Core;
}

namespace qv::server {

struct ServerOptions {
  std::chrono::milliseconds ping_period{20000};
  HttpOptions http;
  std::string image_host = "https://assets.tarkov.dev";  // allowed for pictures in the page's policy
};

// Where the single-instance routes hand their work; each is called from a request task and must
// return at once, running its work elsewhere.
struct InstanceHooks {
  std::function<void(std::vector<std::string> args)> activate;
  std::function<void()> quit;
};

// The local web server: the page's files, the JSON API over the core, and the event stream.
// Answers only requests whose host names this PC; every API route needs the access key.
class Server {
 public:
  Server(core::Core* core, std::unique_ptr<FileSet> page, std::unique_ptr<FileSet> ui,
         ServerOptions options = {});
  ~Server();

  // Tries the first port and the next 19; the first that opens is returned.
  Result<int> Listen(int first_port);
  Status Serve();
  void Shutdown();

  // Set before Serve; without it the two routes still answer but do nothing.
  void SetInstance(InstanceHooks hooks);

  // The content security policy sent with the page's files; `script` adds a source for scripts
  // (the hash of the page's inline start script).
  std::string ContentSecurityPolicy(std::string_view script = {}) const;

  // One request as raw bytes through the whole request path, without a socket; its answer's
  // bytes. For fuzzing.
  std::string AnswerRaw(std::string_view raw);

 private:
  struct Route;
  void Add(std::string method, std::string pattern, bool key, size_t max_body, Handler h);
  // For a handler that may wait on disk or network: it runs off the I/O threads.
  void AddBlocking(std::string method, std::string pattern, bool key, size_t max_body, Handler h);
  void AddStream(std::string pattern, StreamHandler h);
  // A keyed POST whose JSON body may change the program: it runs off the I/O threads, and a body
  // past `max_body` answers 413.
  void AddChange(std::string pattern, size_t max_body, Handler h);
  void AddCoreRoutes();
  void AddHistoryRoutes();
  void AddDataRoutes();
  Plan Decide(Request& req, Response& res);
  void AddInstanceRoutes();
  void AddQuestRoutes();
  void AddActionRoutes();
  bool KeyOk(const Request& req) const;
  void ServeFiles(const FileSet& files, std::string_view rel, bool page, const Request& req, Response& res);
  // For a page asked for with the key: the map on screen now, to put into the page so its first
  // paint needs no request for it (its payload as a data block and, when the program holds the
  // picture, its download started at once). Empty without the key or without a map.
  std::string FirstMap(const Request& req) const;
  void ServePage(const FileBytes& file, const Request& req, Response& res);
  Stream Events(const Request& req);

  core::Core* core_;
  std::unique_ptr<FileSet> page_, ui_;
  ServerOptions options_;
  std::vector<Route> routes_;
  InstanceHooks instance_;
  std::unique_ptr<HttpServer> http_;
};

// Host header check: "localhost" or a loopback address, with or without port and brackets.
bool HostAllowed(std::string_view host);
// Whether a remote address is a loopback address.
bool IsLoopbackIp(std::string_view ip);
// Byte-for-byte equality whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// The JSON writer: content type, no-store, the value and a line break.
void WriteJson(Response& res, const nlohmann::ordered_json& value, int status = 200);

}  // namespace qv::server
