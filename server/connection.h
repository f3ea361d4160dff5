#pragma once

// One accepted connection, from its first request to the end of its WebSocket. The work is templated
// on the stream and each stream type is served from a file of its own (connection_plain.cpp,
// connection_tls.cpp): the two instantiations are the slowest code of the server to compile, and
// apart they build in parallel. Included only by the service's own files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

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

// Serves HTTP requests on `stream` until it closes or one of them becomes a WebSocket. `site`
// (and its hub) outlives every connection.
boost::asio::awaitable<void> ServePlain(boost::beast::tcp_stream stream, std::string peer, const Site& site);
// The same after the TLS handshake.
boost::asio::awaitable<void> ServeTls(boost::beast::tcp_stream stream, boost::asio::ssl::context& tls,
                                      std::string peer, const Site& site);

// The error's message for the log.
std::string Describe(std::exception_ptr e);

// The status line and headers of `a`, as sent before its body (or before none, for HEAD). The bytes
// are written by the connection itself rather than by Beast's serializer: the same bytes, without a
// serializer instantiated for every stream type and completion.
std::string ResponseHead(const HttpAnswer& a, bool keep_alive);

}  // namespace qv::qvs::connection
