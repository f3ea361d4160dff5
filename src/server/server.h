#pragma once

#include <chrono>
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

// The local web server: the page's files, the JSON API over the core, and the event stream.
// Answers only requests whose host names this PC; every API route needs the access key.
class Server {
 public:
  Server(core::Core* core, std::unique_ptr<FileSet> page, std::unique_ptr<FileSet> ui, ServerOptions options = {});
  ~Server();

  // Tries the first port and the next 19; the first that opens is returned.
  Result<int> Listen(int first_port);
  Status Serve();
  void Shutdown();

  // The content security policy sent with the page's files.
  std::string ContentSecurityPolicy() const;

 private:
  struct Route;
  void Add(std::string method, std::string pattern, bool key, size_t max_body, Handler h);
  void AddStream(std::string pattern, StreamHandler h);
  void AddCoreRoutes();
  void AddHistoryRoutes();
  void AddDataRoutes();
  void AddQuestRoutes();
  std::optional<StreamHandler> Handle(Request& req, Response& res);
  size_t BodyLimit(const Request& req);
  bool KeyOk(const Request& req) const;
  void ServeFiles(const FileSet& files, std::string_view rel, bool page, const Request& req, Response& res);
  void Events(const Request& req, Stream& out);

  core::Core* core_;
  std::unique_ptr<FileSet> page_, ui_;
  ServerOptions options_;
  std::vector<Route> routes_;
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
