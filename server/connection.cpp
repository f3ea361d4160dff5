// A connection's HTTP side, for both stream types, and what does not depend on the stream. The
// WebSocket side is in websocket_plain.cpp and websocket_tls.cpp.

#include "connection.h"

#include <unistd.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <vector>

#include "base/log.h"

namespace qv::qvs::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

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

namespace {

// The status line and headers of `a`, as sent before its body (or before none, for HEAD). The
// connection writes these bytes itself rather than through Beast's serializer: the same bytes, without
// a serializer instantiated for every stream type and completion.
std::string ResponseHead(const HttpAnswer& a, bool keep_alive) {
  http::response<http::empty_body> res{static_cast<http::status>(a.status), 11};
  res.set(http::field::server, "qv-server");
  if (!a.type.empty()) res.set(http::field::content_type, a.type);
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : a.headers) res.set(k, v);
  res.keep_alive(keep_alive);
  // A head request is told the length of the body it does not get.
  if (a.file) {
    res.content_length(uint64_t(a.file->size));
  } else if (a.status != 204 && a.status != 304) {
    res.content_length(a.body.size());
  }
  std::ostringstream text;
  text << res.base();
  return std::move(text).str();
}

// The file's bytes in pieces after the head: memory stays at one piece however large the file.
template <class Stream>
asio::awaitable<void> WriteFile(Stream& stream, const HttpAnswer& a, bool keep_alive) {
  const std::string head = ResponseHead(a, keep_alive);
  co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
  std::vector<char> piece(256 * 1024);
  for (int64_t sent = 0; sent < a.file->size;) {
    size_t want = size_t(std::min<int64_t>(a.file->size - sent, int64_t(piece.size())));
    ssize_t n = ::pread(a.file->fd, piece.data(), want, off_t(sent));
    if (n < 0 && errno == EINTR) continue;
    // A file cut short under us cannot keep the length already promised: end the connection, and
    // the client sees a short body rather than a wrong one.
    if (n <= 0)
      throw beast::system_error(n < 0 ? beast::error_code(errno, beast::system_category())
                                      : beast::error_code(http::error::partial_message));
    co_await asio::async_write(stream, asio::buffer(piece.data(), size_t(n)), asio::use_awaitable);
    sent += n;
  }
}

template <class Stream>
asio::awaitable<void> WriteAnswer(Stream& stream, const HttpAnswer& a, bool head, bool keep_alive) {
  if (a.file && !head) {
    co_await WriteFile(stream, a, keep_alive);
    co_return;
  }
  const std::string text = ResponseHead(a, keep_alive);
  const std::array<asio::const_buffer, 2> message{asio::buffer(text),
                                                  head ? asio::const_buffer() : asio::buffer(a.body)};
  co_await asio::async_write(stream, message, asio::use_awaitable);
}

// g++ 12 takes Asio's own pairing of a coroutine frame's allocation and release for a mismatched new
// and delete in the TLS instantiation of the coroutine below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Requests until the connection closes or turns into a WebSocket.
template <class Stream>
asio::awaitable<void> ServeHttp(Stream& stream, const std::string& peer, const Site& site) {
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
      co_await RunWebSocket(std::move(stream), peer, std::move(req), *site.hub);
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

}  // namespace

asio::awaitable<void> ServePlain(PlainStream stream, std::string peer, const Site& site) {
  co_await ServeHttp(stream, peer, site);
}

asio::awaitable<void> ServeTls(PlainStream stream, asio::ssl::context& tls, std::string peer,
                               const Site& site) {
  TlsStream secure(std::move(stream), tls);
  co_await secure.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await ServeHttp(secure, peer, site);
}

#pragma GCC diagnostic pop

}  // namespace qv::qvs::connection
