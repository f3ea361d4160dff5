/*
 * Binds one port and serves plain or TLS connections from a single io_context. Make does all that
 * can fail, from parsing the address to listening, so Run starts with a bound socket. Run starts
 * the accept loop, which spawns one coroutine per socket; each passes its stream on with the
 * shared Site, which points at the one Hub. A signal, Stop and the destructor all end in Shutdown,
 * which stops the io_context and lets Run return.
 */
#include "service.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "base/log.h"
#include "connection.h"
#include "hub.h"
#include "routes.h"

namespace qv::qvs {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kMaxConnections = 20000;

}  // namespace

// hub refers to presence and site points at hub, so the order of these members matters, and an
// Impl must stay at one address; Service holds it by pointer for that.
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
  // Can run twice, by Stop and again by the destructor, so each step bears repeating and errors go
  // to an ignored ec. Coroutines still waiting after stop() are destroyed with the io_context.
  void Shutdown() {
    beast::error_code ec;
    acceptor.close(ec);
    signals.cancel(ec);
    ioc.stop();
  }
};

asio::awaitable<void> Service::Impl::Connection(tcp::socket socket) {
  beast::error_code ec;
  // The peer may be gone already, in which case the endpoint cannot be read and the log says
  // "unknown".
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? "unknown" : remote.address().to_string() + ":" + std::to_string(remote.port());
  socket.set_option(tcp::no_delay(true), ec);
  log::Write("connection from {}", peer);
  beast::tcp_stream stream(std::move(socket));
  // The deadline is set before the first byte is read or any TLS handshake begins, so a client
  // that stays silent cannot hold the connection.
  stream.expires_after(connection::kGreetingTime);
  if (tls) {
    co_await connection::ServeTls(std::move(stream), *tls, std::move(peer), site);
  } else {
    co_await connection::ServePlain(std::move(stream), std::move(peer), site);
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
    // Over the cap a socket is accepted and closed at once, so the client gets an end rather than
    // a wait in the backlog.
    if (connections >= kMaxConnections) {
      log::Write("refused a connection: {} open", connections);
      socket.close(ec);
      continue;
    }
    // Counted before the coroutine starts and given back in its completion handler, which runs
    // whether it returned or threw.
    ++connections;
    asio::co_spawn(ioc, Connection(std::move(socket)), [this](std::exception_ptr e) {
      --connections;
      if (e) log::Write("connection ended: {}", connection::Describe(e));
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
  // make_address reads only literal addresses and looks up no names, so "localhost" is mapped by
  // hand and "example.com" fails below.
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
    // Whether tls holds a value is what Connection later goes by to choose between TLS and plain.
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
  // Each step runs only if the one before succeeded, so ec keeps the first error for the single
  // message below. Reusing the address lets a restarted server bind while old connections linger
  // in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message());
  // Read back from the socket, since port 0 lets the system choose one.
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
    // Cancelling the signal set in Shutdown also calls this handler, with an error, and must not
    // start another shutdown.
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
  // Posted so that Shutdown runs on the I/O thread, between handlers, and not on the caller's. If
  // Run has not begun yet, the work waits in the queue and ends it at once.
  asio::post(impl_->ioc, [s = impl_.get()] { s->Shutdown(); });
}

}  // namespace qv::qvs
