#include "server/http.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"

namespace qv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Request::Header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = PercentDecode(pair.substr(0, eq), true);
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

void Response::Set(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (beast::iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::Text(int code, std::string_view message) {
  status = code;
  Set("Content-Type", "text/plain; charset=utf-8");
  body.assign(message);
  body.push_back('\n');
  body_view = {};
  body_owner.reset();
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

}  // namespace

struct HttpServer::Impl {
  Dispatch dispatch;
  HttpOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};

  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open_fds;  // every open connection
  int busy = 0;            // connections inside a request
  std::list<std::thread> threads;
  std::vector<std::thread::id> finished;

  // Connections still reading a request's headers, and when their time runs out. A blocking read
  // cannot time out by itself, so a watchdog shuts the socket down, which ends the read.
  std::map<int, std::chrono::steady_clock::time_point> header_deadlines;
  std::condition_variable_any watchdog_cv;
  uint64_t armed = 0;  // bumped by every Arm, so the watchdog looks at the new deadline
  std::jthread watchdog;

  void Arm(int fd) {
    {
      std::lock_guard lock(mu);
      header_deadlines[fd] = std::chrono::steady_clock::now() + options.header_timeout;
      ++armed;
    }
    watchdog_cv.notify_all();
  }
  void Disarm(int fd) {
    std::lock_guard lock(mu);
    header_deadlines.erase(fd);
  }
  void Watch(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      auto next = now + std::chrono::hours(1);
      for (auto it = header_deadlines.begin(); it != header_deadlines.end();) {
        if (it->second <= now) {
          ::shutdown(it->first, SHUT_RDWR);
          it = header_deadlines.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      const uint64_t seen = armed;
      watchdog_cv.wait_until(lock, stop, next, [&] { return armed != seen; });
    }
  }

  class ChunkStream : public Stream {
   public:
    ChunkStream(tcp::socket& s, std::atomic<bool>& stopping) : socket_(s), stopping_(stopping) {}
    bool Begin(const std::vector<std::pair<std::string, std::string>>& headers) override {
      std::string head = StatusLine(200);
      for (auto& [n, v] : headers) head += n + ": " + v + "\r\n";
      head += "Transfer-Encoding: chunked\r\n\r\n";
      return Send(head);
    }
    bool Write(std::string_view bytes) override {
      if (bytes.empty()) return true;
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      std::array<asio::const_buffer, 3> bufs = {asio::buffer(size, n), asio::buffer(bytes.data(), bytes.size()),
                                                asio::buffer("\r\n", 2)};
      beast::error_code ec;
      asio::write(socket_, bufs, ec);
      return !ec;
    }
    bool End() { return Send("0\r\n\r\n"); }
    bool Stopping() const override { return stopping_.load(); }

   private:
    bool Send(std::string_view s) {
      beast::error_code ec;
      asio::write(socket_, asio::buffer(s.data(), s.size()), ec);
      return !ec;
    }
    tcp::socket& socket_;
    std::atomic<bool>& stopping_;
  };

  void Connection(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    int fd = socket.native_handle();
    std::string remote;
    if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep.address().to_string();
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      Arm(fd);
      http::read_header(socket, buffer, parser, ec);
      Disarm(fd);
      if (ec) break;
      {
        std::lock_guard lock(mu);
        ++busy;
      }
      bool keep = Exchange(socket, buffer, parser, remote);
      {
        std::lock_guard lock(mu);
        --busy;
      }
      cv.notify_all();
      if (!keep) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    socket.close(ec);
  }

  // One request and its answer; returns whether the connection may carry another.
  bool Exchange(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                const std::string& remote) {
    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    auto q = req.target.find('?');
    req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (auto& f : head) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers.emplace(std::move(name), std::string(f.value()));
    }
    req.remote_ip = remote;
    bool keep = head.keep_alive();
    beast::error_code ec;
    if (!parser.is_done()) {
      parser.body_limit(dispatch.body_limit(req));
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        req.body_too_large = true;
        keep = false;  // the rest of the body is still on the wire
      } else if (ec) {
        return false;
      }
    }
    if (!req.body_too_large) req.body = std::move(parser.get().body());

    bool head_only = req.method == "HEAD";
    Response res;
    std::optional<StreamHandler> stream = dispatch.handle(req, res);
    if (stream) {
      ChunkStream s(socket, stopping);
      (*stream)(req, s);
      s.End();
      return false;
    }
    std::string_view body = res.body_view.data() ? res.body_view : std::string_view(res.body);
    std::string out = StatusLine(res.status);
    for (auto& [n, v] : res.headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size() + res.trailer.size()) + "\r\n";
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";
    std::array<asio::const_buffer, 3> bufs = {asio::buffer(out), asio::buffer(body.data(), head_only ? 0 : body.size()),
                                              asio::buffer(res.trailer.data(), head_only ? 0 : res.trailer.size())};
    asio::write(socket, bufs, ec);
    return keep && !ec;
  }

  void ReapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
          done.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }
};

HttpServer::HttpServer(Dispatch dispatch, HttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->options = options;
  impl_->watchdog = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Watch(stop); });
}

HttpServer::~HttpServer() { Shutdown(); }

Result<int> HttpServer::Listen(int first, int tries) {
  std::string last = "no port tried";
  for (int port = first; port < first + tries && port <= 65535; ++port) {
    beast::error_code ec;
    tcp::acceptor a(impl_->io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl_->acceptor = std::move(a);
      return port;
    }
    last = "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
  }
  return Fail(last);
}

Status HttpServer::Serve() {
  auto& s = *impl_;
  if (s.stopping) return {};
  if (!s.acceptor.is_open()) return Fail("serve: not listening");
  s.serving = true;
  while (!s.stopping) {
    beast::error_code ec;
    tcp::socket socket(s.io);
    s.acceptor.accept(socket, ec);
    if (s.stopping) break;
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) break;
      // Out of descriptors or a connection reset before accept: pause briefly and go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    s.ReapFinished();
    std::lock_guard lock(s.mu);
    if (s.stopping) {
      socket.close(ec);
      break;
    }
    s.open_fds.insert(socket.native_handle());
    s.threads.emplace_back([&s, sock = std::move(socket)]() mutable {
      s.Connection(std::move(sock));
      std::lock_guard lock(s.mu);
      s.finished.push_back(std::this_thread::get_id());
    });
  }
  return {};
}

void HttpServer::Shutdown() {
  auto& s = *impl_;
  if (s.stopping.exchange(true)) return;
  beast::error_code ec;
  if (s.acceptor.is_open()) {
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);  // wakes a blocked accept
    s.acceptor.close(ec);
  }
  {
    std::unique_lock lock(s.mu);
    // Idle keep-alive connections go at once; running requests get the grace time.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RD);
    s.cv.wait_for(lock, s.options.shutdown_grace, [&] { return s.busy == 0; });
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  std::list<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace qv::server
