#include "netx/http.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

namespace qv::netx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string HostHeader(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  bool default_port = (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  return default_port ? host : host + ":" + u.port;
}

asio::awaitable<tcp::endpoint> Connect(beast::tcp_stream& tcp_stream, const Url& u) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
  auto endpoint = co_await tcp_stream.async_connect(endpoints, asio::use_awaitable);
  tcp_stream.socket().set_option(tcp::no_delay(true));
  co_return endpoint;
}

// Writes the request and reads the reply, keeping at most `max_body` bytes of its body.
template <class Stream>
asio::awaitable<void> Exchange(Stream& stream, const Request& req, const Url& u, Response& out) {
  http::request<http::empty_body> r{http::verb::get, u.target, 11};
  r.set(http::field::host, HostHeader(u));
  r.set(http::field::connection, "close");
  for (const auto& [name, value] : req.headers) r.set(name, value);
  co_await http::async_write(stream, r, asio::use_awaitable);

  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::buffer_body> parser;
  // The cap below cuts the body instead of failing the reply. (1.74 mishandles an empty limit.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (req.on_head && !req.on_head(out)) co_return;
  if (auto length = parser.content_length(); length && !req.on_body) {
    out.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, req.max_body)));
  }
  std::string chunk(64 * 1024, '\0');
  size_t kept = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    size_t got = chunk.size() - parser.get().body().size;
    size_t room = req.max_body - kept;
    bool cut = got > room;
    std::string_view piece(chunk.data(), cut ? room : got);
    kept += piece.size();
    if (req.on_body) {
      if (!piece.empty() && !req.on_body(piece)) cut = true;
    } else {
      out.body.append(piece);
    }
    if (cut) {
      out.truncated = true;
      break;
    }
  }
}

// The system's trusted certificates, read once: loading the store costs tens of milliseconds.
ssl::context& SystemContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

asio::awaitable<void> Run(const Request& req, const Url& u, Response& out) {
  auto executor = co_await asio::this_coro::executor;
  if (u.scheme == "http") {
    beast::tcp_stream stream(executor);
    co_await Connect(stream, u);
    co_await Exchange(stream, req, u, out);
    co_return;
  }
  // Connect first: an address that cannot be reached never costs a TLS set-up.
  beast::tcp_stream tcp(executor);
  co_await Connect(tcp, u);
  std::optional<ssl::context> own;
  if (!req.ca_pem.empty()) {
    own.emplace(ssl::context::tls_client);
    own->set_default_verify_paths();
    own->add_certificate_authority(asio::buffer(req.ca_pem));
    own->set_verify_mode(ssl::verify_peer);
  }
  ssl::stream<beast::tcp_stream> stream(std::move(tcp), own ? *own : SystemContext());
  SSL* native = stream.native_handle();
  if (IsIpLiteral(u.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), u.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, u.host.c_str());
    SSL_set1_host(native, u.host.c_str());
  }
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await Exchange(stream, req, u, out);
  // The reply is complete; a polite TLS shutdown would only risk waiting on the peer.
}

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (std::ranges::equal(k, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

Result<Url> ParseUrl(std::string_view url) {
  Url u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return Fail("bad url");
  u.scheme = std::string(url.substr(0, colon));
  std::ranges::transform(u.scheme, u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (u.scheme != "http" && u.scheme != "https") return Fail("unsupported scheme " + u.scheme);
  std::string_view rest = url.substr(colon + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return Fail("bad url");
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("bad url");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("bad url");
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (u.host.empty()) return Fail("bad url");
  if (port.empty()) {
    u.port = u.scheme == "https" ? "443" : "80";
  } else {
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("bad url");
    }
    u.port = std::string(port);
  }
  // Control characters would let the address rewrite the request itself.
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail("bad url");
  }
  return u;
}

Result<Response> Get(const Request& request, std::stop_token stop) {
  auto url = ParseUrl(request.url);
  if (!url) return Wrap(request.url, url.error());
  for (const auto& [name, value] : request.headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) return Fail(request.url + ": bad header");
  }
  Response response;
  std::optional<std::string> failure;
  bool done = false;
  asio::io_context ioc(1);
  asio::co_spawn(ioc, Run(request, *url, response), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      failure = err.code().message();
    } catch (const std::exception& err) {
      failure = err.what();
    }
  });
  std::stop_callback on_stop(stop, [&ioc] { ioc.stop(); });
  ioc.run_for(request.timeout);
  if (!done) {
    return Fail(request.url + (stop.stop_requested() ? ": cancelled" : ": timed out"));
  }
  if (failure) return Fail(request.url + ": " + *failure);
  return response;
}

}  // namespace qv::netx
