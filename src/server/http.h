#pragma once

// The local HTTP/1.1 server's plumbing, free of Boost in its interface: requests in, answers out,
// and streamed answers for the event stream. Routing and every rule about hosts and keys live in
// the Server above it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::server {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query, percent-decoded
  std::string query;   // raw, without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_ip;
  bool body_too_large = false;  // the body passed the route's limit and was not read whole
  std::map<std::string, std::string> params;  // path parameters of the matched route

  std::string Header(std::string_view lower_name) const;
  // The first value of a query parameter, percent-decoded; empty when missing.
  std::string Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes kept elsewhere, sent instead of `body` when set: carried files, the shared view encoding.
  std::string_view body_view;
  std::shared_ptr<const void> body_owner;  // keeps body_view's bytes alive; none for carried files
  std::string_view trailer;  // appended after body_view, e.g. a line break

  void Share(std::shared_ptr<const std::string> bytes) {
    body_view = *bytes;
    body_owner = std::move(bytes);
  }

  void Set(std::string name, std::string value);
  // Plain-text error answer: the message and a line break.
  void Text(int status, std::string_view message);
};

// A streamed answer (the event stream). Every call writes and flushes at once.
class Stream {
 public:
  virtual ~Stream() = default;
  // Sends the status line and headers; the body follows in chunks.
  virtual bool Begin(const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // True once the server is shutting down.
  virtual bool Stopping() const = 0;
};

using Handler = std::function<void(const Request&, Response&)>;
using StreamHandler = std::function<void(const Request&, Stream&)>;

// What the plumbing asks of the layer above for each request.
struct Dispatch {
  // Called once the headers are read: how many body bytes this request may bring.
  std::function<size_t(const Request&)> body_limit;
  // Answers a request; returns a stream handler instead when the answer is a stream.
  std::function<std::optional<StreamHandler>(Request&, Response&)> handle;
};

struct HttpOptions {
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds shutdown_grace{1000};
};

class HttpServer {
 public:
  HttpServer(Dispatch dispatch, HttpOptions options);
  ~HttpServer();

  // Listens on 127.0.0.1 at the first port that opens among `first` .. `first + tries - 1`.
  Result<int> Listen(int first, int tries);
  // Serves until Shutdown; the normal end returns no error.
  Status Serve();
  // Stops accepting, lets running requests finish for the grace time, then closes the rest.
  // Safe to repeat.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a path or query component ("+" is a space only in queries).
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace qv::server
