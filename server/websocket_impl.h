/*
 * Greets the peer with a random challenge, checks the hello it answers with, then hands its text
 * messages to the hub until something throws. Outgoing messages go the other way: Send posts to
 * the stream's executor, Push queues there, and Writer sends them one by one, sleeping on a timer
 * while the queue is empty. A failure in either half calls Shut, which ends the other.
 */
#pragma once

// A signed-in WebSocket, templated on the stream; each of websocket_plain.cpp and websocket_tls.cpp
// includes it for one stream type.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <stdexcept>

#include "base/log.h"
#include "connection.h"
#include "hub.h"
#include "routes.h"
#include "shared/auth.h"

namespace qv::qvs::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Message = std::shared_ptr<const std::string>;

// One signed-in WebSocket: the reader runs in the connection's coroutine, the writer in its own,
// and the hub reaches it through Link from any thread.
template <class Stream>
class Conn final : public Link, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Stream stream, std::string peer)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), peer_(std::move(peer)) {}

  void Send(Message m) override {
    // The handler's shared pointer keeps the connection alive until it has run. A shared_ptr must
    // already own the object, or shared_from_this throws.
    asio::post(wake_.get_executor(),
               [self = this->shared_from_this(), m = std::move(m)]() mutable { self->Push(std::move(m)); });
  }
  void Close() override {
    asio::post(wake_.get_executor(), [self = this->shared_from_this()] { self->Shut(); });
  }

  asio::awaitable<void> Run(Hub& hub, const http::request<http::empty_body>& req) {
    ws_.read_message_max(kMaxMessage);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "qv-server"); }));
    co_await ws_.async_accept(req, asio::use_awaitable);
    ws_.text(true);

    auto nonce = shared::SecureRandom(32);
    if (!nonce) throw std::runtime_error(nonce.error().message);
    // Named locals, not temporaries: g++ 12 destroys temporaries inside a co_await expression wrongly.
    const std::string challenge = shared::Encode(
        "challenge", shared::Challenge{shared::Base64Encode(*nonce), std::string(shared::kServerName)});
    co_await ws_.async_write(asio::buffer(challenge), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, asio::use_awaitable);
    auto device = CheckHello(*nonce, beast::buffers_to_string(buffer.data()));
    if (!device) {
      log::Write("refused {}: {}", peer_, device.error().message);
      const std::string refusal =
          shared::Encode("error", shared::Error{"auth", "The server could not verify this device."});
      co_await ws_.async_write(asio::buffer(refusal), asio::use_awaitable);
      const websocket::close_reason reason(websocket::close_code::policy_error, "sign-in failed");
      co_await ws_.async_close(reason, asio::use_awaitable);
      co_return;
    }
    id_ = device->id;
    log::Write("signed in {} as device {}", peer_, id_);

    // From here the WebSocket's own timer watches the peer: pings when idle, dropped when silent.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kGreetingTime;
    limits.idle_timeout = kIdleTime;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);

    auto self = this->shared_from_this();
    // Started after the sign-in writes are done: Beast allows one async_write at a time, and from
    // here on Writer makes them all.
    asio::co_spawn(ws_.get_executor(), Writer(self), asio::detached);
    hub.SignIn(*device, self);
    std::string why;
    try {
      for (;;) {
        // async_read appends, so without this a message would arrive glued to the one before; the
        // first pass drops the hello.
        buffer.consume(buffer.size());
        co_await ws_.async_read(buffer, asio::use_awaitable);
        if (ws_.got_text()) hub.Handle(id_, beast::buffers_to_string(buffer.data()));
      }
    } catch (...) {
      why = Describe(std::current_exception());
    }
    hub.SignOut(id_, this);
    // Wakes Writer, whose own shared pointer would otherwise keep this object alive in an endless
    // wait.
    Shut();
    log::Write("device {} left: {}", id_, why);
  }

 private:
  void Push(Message m) {
    if (closing_) return;
    // The message being written has already left the queue and isn't counted. A full queue ends
    // the connection instead of skipping a message.
    if (queue_.size() >= kMaxQueue) {
      log::Write("device {} too slow, dropped", id_);
      Shut();
      return;
    }
    queue_.push_back(std::move(m));
    // Ends Writer's wait. During a write nothing is waiting, and Writer's loop finds the message
    // on its next pass.
    wake_.cancel();
  }

  void Shut() {
    if (closing_) return;
    closing_ = true;
    wake_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    // A pending read ends with an error, which throws Run out of its loop and on to SignOut.
    beast::get_lowest_layer(ws_).cancel();
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Conn> self) {
    try {
      for (;;) {
        while (self->queue_.empty() && !self->closing_) {
          // The timer serves as a wake-up signal: it is set never to expire, and a cancel lands in
          // ec instead of throwing into the catch below.
          self->wake_.expires_at(asio::steady_timer::time_point::max());
          beast::error_code ec;
          co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (self->closing_) co_return;
        // Owns the text until the write ends, as the buffer only points at it.
        Message m = std::move(self->queue_.front());
        self->queue_.pop_front();
        co_await self->ws_.async_write(asio::buffer(*m), asio::use_awaitable);
      }
    } catch (...) {
      self->Shut();
    }
  }

  // Must stay before wake_, which takes its executor from it on construction.
  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  std::deque<Message> queue_;
  bool closing_ = false;
  std::string peer_, id_;
};

}  // namespace qv::qvs::connection
