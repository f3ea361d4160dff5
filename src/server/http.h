#pragma once

// The local HTTP/1.1 server's plumbing, free of Boost in its interface: requests in, answers out,
// and streamed answers for the event stream. Routing and every rule about hosts and keys live in
// the Server above it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::server {

struct Request {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // without the query, percent-decoded
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_ip;
  bool body_too_large = false;                // the body passed the route's limit and was not read whole
  std::map<std::string, std::string> params;  // path parameters of the matched route
  std::stop_token stop;                       // fires when the server shuts down, so long work gives up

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
  std::string_view trailer;                // appended after body_view, e.g. a line break
  // A file on disk sent in pieces instead of any body; only a regular file is sent, else 404.
  std::filesystem::path file;

  void Share(std::shared_ptr<const std::string> bytes) {
    body_view = *bytes;
    body_owner = std::move(bytes);
  }

  void Set(std::string name, std::string value);
  // Plain-text error answer: the message and a line break.
  void Text(int status, std::string_view message);
};

using Handler = std::function<void(const Request&, Response&)>;

// An open event stream as the plumbing drives it. The handler subscribes and hands over the first
// frame; the plumbing then sends each waiting message between `prefix` and `suffix`, and `ping`
// after every `ping_period`, each flushed at once. It sleeps between messages without holding a
// thread, woken through `set_waker`.
struct Stream {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string first;
  std::string prefix, suffix, ping;
  std::chrono::milliseconds ping_period{20000};
  // The next waiting message, without waiting; null when there is none.
  std::function<std::shared_ptr<const std::string>()> next;
  // Installs the function to call, from any thread, once a message waits (null removes it).
  std::function<void(std::function<void()>)> set_waker;
  // Called once when the stream ends, however it ends.
  std::function<void()> close;
};
using StreamHandler = std::function<Stream(const Request&)>;

// What to do with a request whose headers are in, decided before any body is read.
struct Plan {
  size_t body_limit = 0;
  // Work that may wait on disk or network runs on a small pool of workers, off the I/O threads.
  bool blocking = false;
  Handler run;           // answers once the body is in; none when the answer is already made
  StreamHandler stream;  // set instead of `run` for the event stream
};

// What the plumbing asks of the layer above for each request.
struct Dispatch {
  // Called as soon as the headers are in: refuses in `res` (returning an empty plan), or plans.
  std::function<Plan(Request&, Response&)> route;
};

struct HttpOptions {
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds shutdown_grace{1000};
  // Beyond this many open connections new ones are closed at once; event streams count too.
  size_t max_connections = 1500;
  int workers = 4;
  size_t max_queued = 64;  // blocking requests waiting or running; more answer 503
};

class HttpServer {
 public:
  HttpServer(Dispatch dispatch, HttpOptions options);
  ~HttpServer();

  // Listens on 127.0.0.1 at the first port that opens among `first` .. `first + tries - 1`.
  Result<int> Listen(int first, int tries);
  // Serves until Shutdown, on the calling thread and one more; the normal end returns no error.
  Status Serve();
  // Stops accepting, ends event streams and idle connections, lets running requests finish for
  // the grace time, then stops blocking work and closes the rest. Safe to repeat.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs raw request bytes through the request parser and `dispatch` as one connection would, with
// no socket, and returns the answer's bytes (event streams answer their headers and first frame).
// For fuzzing the whole request path.
std::string AnswerRaw(const Dispatch& dispatch, std::string_view raw);

// Percent-decoding of a path or query component ("+" is a space only in queries).
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace qv::server
