#include "service.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>

#include "base/log.h"
#include "hub.h"
#include "routes.h"
#include "shared/auth.h"

namespace qv::qvs {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Message = std::shared_ptr<const std::string>;

// TLS, the first request, the upgrade and the hello all happen within this; a client that connects
// and never speaks is dropped after it.
constexpr auto kGreetingTime = 10s;
constexpr auto kKeepAliveTime = 30s;
// A signed-in device that sends nothing is pinged at half of this and dropped without a pong.
constexpr auto kIdleTime = 60s;
constexpr size_t kMaxMessage = 65536;
constexpr size_t kMaxQueue = 256;
constexpr size_t kMaxConnections = 20000;

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code().message();
  } catch (const std::exception& err) {
    return err.what();
  }
  return "unknown";
}

}  // namespace

struct Service::Impl {
  Options options;
  std::unique_ptr<Presence> presence = MakeLocalPresence();
  Hub hub{*presence};
  Site site;
  size_t connections = 0;  // on the I/O thread only
  // Declared after what connections use, so it goes first: the coroutines it destroys still see the rest.
  std::optional<ssl::context> tls;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc};
  std::string address;

  asio::awaitable<void> Accept();
  asio::awaitable<void> Connection(tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> ServeHttp(Stream& stream, const std::string& peer);
  void Shutdown() {
    beast::error_code ec;
    acceptor.close(ec);
    signals.cancel(ec);
    ioc.stop();
  }
};

namespace {

// One signed-in WebSocket: the reader runs in the connection's coroutine, the writer in its own,
// and the hub reaches it through Link from any thread.
template <class Stream>
class Conn final : public Link, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Stream stream, std::string peer)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), peer_(std::move(peer)) {}

  void Send(Message m) override {
    asio::post(wake_.get_executor(),
               [self = this->shared_from_this(), m = std::move(m)]() mutable { self->Push(std::move(m)); });
  }
  void Close() override {
    asio::post(wake_.get_executor(), [self = this->shared_from_this()] { self->Shut(); });
  }

  asio::awaitable<void> Run(Service::Impl& s, const http::request<http::empty_body>& req) {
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
    asio::co_spawn(ws_.get_executor(), Writer(self), asio::detached);
    s.hub.SignIn(*device, self);
    std::string why;
    try {
      for (;;) {
        buffer.consume(buffer.size());
        co_await ws_.async_read(buffer, asio::use_awaitable);
        if (ws_.got_text()) s.hub.Handle(id_, beast::buffers_to_string(buffer.data()));
      }
    } catch (...) {
      why = Describe(std::current_exception());
    }
    s.hub.SignOut(id_, this);
    Shut();
    log::Write("device {} left: {}", id_, why);
  }

 private:
  void Push(Message m) {
    if (closing_) return;
    if (queue_.size() >= kMaxQueue) {
      log::Write("device {} too slow, dropped", id_);
      Shut();
      return;
    }
    queue_.push_back(std::move(m));
    wake_.cancel();
  }

  void Shut() {
    if (closing_) return;
    closing_ = true;
    wake_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).cancel();
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Conn> self) {
    try {
      for (;;) {
        while (self->queue_.empty() && !self->closing_) {
          self->wake_.expires_at(asio::steady_timer::time_point::max());
          beast::error_code ec;
          co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (self->closing_) co_return;
        Message m = std::move(self->queue_.front());
        self->queue_.pop_front();
        co_await self->ws_.async_write(asio::buffer(*m), asio::use_awaitable);
      }
    } catch (...) {
      self->Shut();
    }
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  std::deque<Message> queue_;
  bool closing_ = false;
  std::string peer_, id_;
};

template <class Message>
void SetHead(Message& res, const HttpAnswer& a, bool keep_alive) {
  res.set(http::field::server, "qv-server");
  if (!a.type.empty()) res.set(http::field::content_type, a.type);
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : a.headers) res.set(k, v);
  res.keep_alive(keep_alive);
}

// The file's bytes in pieces: memory stays at one piece however large the file.
template <class Stream>
asio::awaitable<void> WriteFile(Stream& stream, const HttpAnswer& a, bool keep_alive) {
  http::response<http::buffer_body> res{static_cast<http::status>(a.status), 11};
  SetHead(res, a, keep_alive);
  res.content_length(uint64_t(a.file->size));
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  co_await http::async_write_header(stream, sr, asio::use_awaitable);
  std::vector<char> piece(256 * 1024);
  for (int64_t sent = 0; sent < a.file->size;) {
    size_t want = size_t(std::min<int64_t>(a.file->size - sent, int64_t(piece.size())));
    ssize_t n = ::pread(a.file->fd, piece.data(), want, off_t(sent));
    if (n < 0 && errno == EINTR) continue;
    // A file cut short under us cannot keep the length already promised: end the connection, and
    // the client sees a short body rather than a wrong one.
    if (n <= 0) throw beast::system_error(n < 0 ? beast::error_code(errno, beast::system_category())
                                                : beast::error_code(http::error::partial_message));
    res.body().data = piece.data();
    res.body().size = size_t(n);
    res.body().more = true;
    beast::error_code ec;
    co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw beast::system_error(ec);
    sent += n;
  }
  res.body().data = nullptr;
  res.body().more = false;
  co_await http::async_write(stream, sr, asio::use_awaitable);
}

template <class Stream>
asio::awaitable<void> WriteAnswer(Stream& stream, const HttpAnswer& a, bool head, bool keep_alive) {
  if (a.file && !head) {
    co_await WriteFile(stream, a, keep_alive);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
  SetHead(res, a, keep_alive);
  if (a.file) {
    res.content_length(uint64_t(a.file->size));
  } else if (a.status != 204 && a.status != 304) {
    res.content_length(a.body.size());
  }
  if (!head) res.body() = a.body;
  co_await http::async_write(stream, res, asio::use_awaitable);
}

}  // namespace

template <class Stream>
asio::awaitable<void> Service::Impl::ServeHttp(Stream& stream, const std::string& peer) {
  beast::flat_buffer buffer;
  std::string client = peer.substr(0, peer.rfind(':'));
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    http::request<http::empty_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      if (req.target() != "/ws") {
        const HttpAnswer missing{.status = 404, .type = "text/plain", .body = "not found\n"};
        co_await WriteAnswer(stream, missing, false, false);
        co_return;
      }
      beast::get_lowest_layer(stream).expires_after(kGreetingTime);
      auto conn = std::make_shared<Conn<Stream>>(std::move(stream), peer);
      co_await conn->Run(*this, req);
      co_return;
    }
    std::string target(req.target());
    const HttpAnswer a = Answer(site, std::string(req.method_string()), target,
                                std::string(req[http::field::if_none_match]), client);
    if (a.status >= 400) log::Write("refused {}: {} {}", peer, a.status, target.substr(0, 200));
    const bool head = req.method() == http::verb::head, keep_alive = req.keep_alive();
    co_await WriteAnswer(stream, a, head, keep_alive);
    if (!req.keep_alive()) co_return;
    beast::get_lowest_layer(stream).expires_after(kKeepAliveTime);
  }
}

asio::awaitable<void> Service::Impl::Connection(tcp::socket socket) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? "unknown" : remote.address().to_string() + ":" + std::to_string(remote.port());
  socket.set_option(tcp::no_delay(true), ec);
  log::Write("connection from {}", peer);
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kGreetingTime);
  if (tls) {
    ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
    co_await secure.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    co_await ServeHttp(secure, peer);
  } else {
    co_await ServeHttp(stream, peer);
  }
}

asio::awaitable<void> Service::Impl::Accept() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for instance: wait a little rather than spin.
      log::Write("accept: {}", ec.message());
      asio::steady_timer pause(ioc, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (connections >= kMaxConnections) {
      log::Write("refused a connection: {} open", connections);
      socket.close(ec);
      continue;
    }
    ++connections;
    asio::co_spawn(ioc, Connection(std::move(socket)), [this](std::exception_ptr e) {
      --connections;
      if (e) log::Write("connection ended: {}", Describe(e));
    });
  }
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
  impl_->Shutdown();
  // Links first, while the io_context that owns their sockets still exists.
  impl_->presence->Clear();
}

Result<std::unique_ptr<Service>> Service::Make(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->site = Site{.gamedata = options.gamedata, .releases = options.releases, .hub = &impl->hub};
  std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail("--listen: " + options.host + " is not an IP address");
  if (options.tls_cert.empty()) {
    if (!address.is_loopback()) {
      return Fail("plain http only on a loopback address; give --tls-cert and --tls-key to listen on " +
                  options.host);
    }
  } else {
    impl->tls.emplace(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::single_dh_use);
    impl->tls->use_certificate_chain_file(options.tls_cert.string(), ec);
    if (ec) return Fail("--tls-cert " + options.tls_cert.string() + ": " + ec.message());
    impl->tls->use_private_key_file(options.tls_key.string(), ssl::context::pem, ec);
    if (ec) return Fail("--tls-key " + options.tls_key.string() + ": " + ec.message());
  }
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message());
  auto bound = impl->acceptor.local_endpoint(ec);
  std::string shown =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  impl->address = shown + ":" + std::to_string(bound.port());
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::Address() const { return impl_->address; }

void Service::Run(bool signals) {
  Impl& s = *impl_;
  if (signals) {
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    s.signals.async_wait([&s](const beast::error_code& ec, int) {
      if (ec) return;
      log::Write("stopping");
      s.Shutdown();
    });
  }
  asio::co_spawn(s.ioc, s.Accept(), asio::detached);
  s.ioc.run();
}

void Service::Stop() {
  asio::post(impl_->ioc, [s = impl_.get()] { s->Shutdown(); });
}

}  // namespace qv::qvs
