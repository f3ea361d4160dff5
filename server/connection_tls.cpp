/*
 * Wraps the TCP stream in TLS, then runs the shared HTTP loop over it.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "connection_impl.h"

namespace qv::qvs::connection {

asio::awaitable<void> ServeTls(beast::tcp_stream stream, asio::ssl::context& tls, std::string peer,
                               const Site& site) {
  asio::ssl::stream<beast::tcp_stream> secure(std::move(stream), tls);
  // A failed handshake throws here, so no request is read.
  co_await secure.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await ServeHttp(secure, peer, site);
}

}  // namespace qv::qvs::connection
