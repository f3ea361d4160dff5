#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::netx {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
  std::string url;  // http:// or https://, optional port, path and query
  Headers headers;
  std::string method = "GET";
  std::string body;  // sent with its length when not empty
  // Covers everything: name lookup, connect, TLS, request and the whole body.
  std::chrono::milliseconds timeout{60000};
  // Bytes of body kept at most; the rest is not read and `truncated` is set.
  size_t max_body = size_t{64} << 20;
  // Extra trusted roots (PEM) for https besides the system store, e.g. for a private server.
  std::string ca_pem;
  // Redirects (301, 302, 303, 307, 308) followed at most; 0 returns the redirect as the reply. Only
  // https addresses are followed, and plain http from this machine to this machine; more hops, or a
  // hop anywhere else, is an error. `timeout` covers all hops together. Credentials are not carried to
  // another host.
  int max_redirects = 0;
  // SHA-256 (32 raw bytes) of the server's certificate: when set, it alone decides whom to trust.
  std::string pin;
  // When set, the body is handed over piece by piece instead of being kept in `body`, so a large
  // download never sits in memory whole; `max_body` still caps what is read. Returning false stops
  // reading (the reply then counts as `truncated`).
  std::function<bool(std::string_view)> on_body;
  // Called once the status and headers are in, before any of the body; returning false ends the
  // exchange there (a download that is refused never reaches its file).
  std::function<bool(const Response&)> on_head;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;

  // The first header of that name (case-insensitive), or "".
  std::string_view Header(std::string_view name) const;
};

// One request (a GET unless `method` says otherwise), with its redirects if asked. https verifies the peer
// against the system's trust store and the host name. Transport failures, time-outs and cancellation
// through `stop` are errors; any status is a reply.
Result<Response> Get(const Request& request, std::stop_token stop = {});
// The same exchange with `body` as a POST.
Result<Response> Post(Request request, std::stop_token stop = {});

// Splits "scheme://host[:port]/path" (host may be a bracketed IPv6 literal).
struct Url {
  std::string scheme, host, port, target;
};
Result<Url> ParseUrl(std::string_view url);

// The address a "Location" value points to, seen from `base` (absolute, scheme-relative,
// path-absolute or relative).
Result<std::string> ResolveUrl(std::string_view base, std::string_view location);

}  // namespace qv::netx
