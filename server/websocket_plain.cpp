/*
 * Runs Conn over a plain stream, owned by a shared_ptr because Run calls shared_from_this.
 */
#include "websocket_impl.h"

namespace qv::qvs::connection {

asio::awaitable<void> RunWebSocket(PlainStream stream, std::string peer, Request req, Hub& hub) {
  auto conn = std::make_shared<Conn<PlainStream>>(std::move(stream), std::move(peer));
  co_await conn->Run(hub, req);
}

}  // namespace qv::qvs::connection
