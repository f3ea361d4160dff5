/*
 * Runs the shared HTTP loop directly on the TCP stream, without a handshake.
 */
#include "connection_impl.h"

namespace qv::qvs::connection {

asio::awaitable<void> ServePlain(beast::tcp_stream stream, std::string peer, const Site& site) {
  co_await ServeHttp(stream, peer, site);
}

}  // namespace qv::qvs::connection
