#pragma once

// One accepted connection, from its first request to the end of its WebSocket. The work is templated
// on the stream; the WebSocket side over each stream type is the slowest code of the server to
// compile, so each is a file of its own (websocket_plain.cpp, websocket_tls.cpp) and they build in
// parallel with the HTTP side (connection.cpp). Included only by the service's own files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include "hub.h"
#include "routes.h"

namespace qv::qvs::connection {

using namespace std::chrono_literals;

// TLS, the first request, the upgrade and the hello all happen within this; a client that connects
// and never speaks is dropped after it.
constexpr auto kGreetingTime = 10s;
constexpr auto kKeepAliveTime = 30s;
// A signed-in device that sends nothing is pinged at half of this and dropped without a pong.
constexpr auto kIdleTime = 60s;
constexpr size_t kMaxMessage = 65536;
constexpr size_t kMaxQueue = 256;

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// Serves HTTP requests on `stream` until it closes or one of them becomes a WebSocket. `site`
// (and its hub) outlives every connection.
boost::asio::awaitable<void> ServePlain(PlainStream stream, std::string peer, const Site& site);
// The same after the TLS handshake.
boost::asio::awaitable<void> ServeTls(PlainStream stream, boost::asio::ssl::context& tls, std::string peer,
                                      const Site& site);

// Takes over the connection that asked with `req` to become a WebSocket: the upgrade, the device's
// sign-in and then its messages until either side leaves.
boost::asio::awaitable<void> RunWebSocket(PlainStream stream, std::string peer, Request req, Hub& hub);
boost::asio::awaitable<void> RunWebSocket(TlsStream stream, std::string peer, Request req, Hub& hub);

// The error's message for the log.
std::string Describe(std::exception_ptr e);

}  // namespace qv::qvs::connection
