#include "server/http.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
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
  file.clear();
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

using Parser = http::request_parser<http::string_body>;
constexpr size_t kHeaderLimit = 64 * 1024;

// A body of bytes kept elsewhere, sent as they lie together with the header in one write: the
// shared view encoding and its line break, or a carried file.
struct BytesBody {
  struct value_type {
    std::string_view bytes, trailer;
  };
  static std::uint64_t size(const value_type& v) { return v.bytes.size() + v.trailer.size(); }
  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return {{const_buffers_type{asio::buffer(v_.bytes.data(), v_.bytes.size()),
                                  asio::buffer(v_.trailer.data(), v_.trailer.size())},
               false}};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

Request MakeRequest(const Parser& parser, std::string remote) {
  const auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  auto q = req.target.find('?');
  req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : head) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace(std::move(name), std::string(f.value()));
  }
  req.remote_ip = std::move(remote);
  return req;
}

// Plans a request whose headers are in. Nothing a client sends may end the program, so a fault in
// the layer above becomes an answer.
Plan Decide(const Dispatch& dispatch, const Parser& parser, Request& req, Response& res) {
  // With two Host headers the checks and the answer could each look at a different one.
  if (parser.get().count(http::field::host) > 1) {
    res.Text(400, "bad request");
    return {};
  }
  try {
    return dispatch.route(req, res);
  } catch (const std::exception& e) {
    log::Write("route: {}", e.what());
    res = Response();
    res.Text(500, "internal error");
    return {};
  } catch (...) {
    res = Response();
    res.Text(500, "internal error");
    return {};
  }
}

void Run(const Handler& h, const Request& req, Response& res) {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    log::Write("handle: {}", e.what());
    res = Response();
    res.Text(500, "internal error");
  } catch (...) {
    res = Response();
    res.Text(500, "internal error");
  }
}

template <class Body>
void Head(http::response<Body>& out, const Response& res, bool keep) {
  out.result(static_cast<unsigned>(res.status));
  out.version(11);
  for (const auto& [n, v] : res.headers) out.set(n, v);
  out.keep_alive(keep);
}

// Opens a file answer; only a regular file is sent, and anything else answers 404.
bool OpenFile(Response& res, http::file_body::value_type& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(res.file, ec)) {
    res.Text(404, "404 page not found");
    return false;
  }
  beast::error_code bec;
  file.open(res.file.string().c_str(), beast::file_mode::scan, bec);
  if (bec) {
    res.Text(404, "404 page not found");
    return false;
  }
  return true;
}

struct Wake;

}  // namespace

std::string AnswerRaw(const Dispatch& dispatch, std::string_view raw) {
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.eager(false);
  beast::error_code ec;
  size_t used = 0;
  while (!parser.is_header_done()) {
    size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
    used += n;
    if (ec || n == 0) return {};
  }
  Request req = MakeRequest(parser, "127.0.0.1");
  Response res;
  Plan plan = Decide(dispatch, parser, req, res);
  if (plan.run || plan.stream) {
    parser.body_limit(plan.body_limit);
    parser.eager(true);
    while (!parser.is_done() && used < raw.size()) {
      size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
      used += n;
      if (ec == http::error::body_limit) req.body_too_large = true;
      if (ec || n == 0) break;
    }
    if (!parser.is_done() && !req.body_too_large) return {};
    if (!req.body_too_large) req.body = std::move(parser.get().body());
  }
  std::ostringstream out;
  if (plan.stream) {
    Stream st;
    try {
      st = plan.stream(req);
    } catch (...) {
      return {};
    }
    http::response<http::string_body> head;
    Head(head, Response{.headers = st.headers}, true);
    head.body() = st.first;
    head.prepare_payload();
    out << head;
    if (st.close) st.close();
    return out.str();
  }
  if (plan.run) Run(plan.run, req, res);
  if (!res.file.empty()) {
    http::response<http::file_body> msg;
    if (OpenFile(res, msg.body())) {
      Head(msg, res, true);
      msg.prepare_payload();
      out << msg.base();
      return out.str();
    }
  }
  http::response<BytesBody> msg;
  Head(msg, res, true);
  msg.body().bytes = res.body_view.data() ? res.body_view : std::string_view(res.body);
  msg.body().trailer = res.trailer;
  msg.prepare_payload();
  out << msg;
  return out.str();
}

namespace {

// One connection. Its coroutine and every handler touching it run on its own strand.
struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::string remote;
  enum class Phase { kWaiting, kBusy, kStreaming } phase = Phase::kWaiting;  // on the strand
  std::shared_ptr<Wake> wake;                                                // while streaming; on the strand
};

// Wakes a sleeping event stream. The feed may call it from any thread at any time, even after the
// stream ended, so it posts to the stream's strand only while the stream lives.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;  // on the strand
  bool gone = false;         // the page went away; on the strand
  std::mutex mu;
  bool alive = true;  // guarded by mu

  static void Fire(const std::shared_ptr<Wake>& w) {
    std::lock_guard lock(w->mu);
    if (!w->alive) return;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  void End() {
    std::lock_guard lock(mu);
    alive = false;
  }
};

}  // namespace

struct HttpServer::Impl {
  Dispatch dispatch;
  HttpOptions options;
  std::atomic<bool> stopping{false};
  std::stop_source stop;
  std::atomic<size_t> queued{0};

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  uint64_t next_id = 0;                                 // guarded by mu
  size_t busy = 0;       // requests being answered, event streams aside; guarded by mu
  bool serving = false;  // guarded by mu

  // Last, in this order: coroutines that never finished are destroyed with io and still use the
  // fields above; the pool's unfinished work resumes coroutines that io holds.
  asio::io_context io{2};
  tcp::acceptor acceptor{io};
  asio::thread_pool pool;

  explicit Impl(int workers) : pool(static_cast<size_t>(std::max(1, workers))) {}

  template <class F>
  void EachSession(F f) {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, w] : sessions) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) asio::post(s->stream.get_executor(), [s, f] { f(*s); });
  }

  void Busy(int delta) {
    {
      std::lock_guard lock(mu);
      busy += delta;
    }
    cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (stopping || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors, or a connection reset before it was taken: pause briefly and go on.
        asio::steady_timer pause(io, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto s = std::make_shared<Session>(std::move(socket));
      uint64_t id;
      {
        std::lock_guard lock(mu);
        if (sessions.size() >= options.max_connections) {
          s->stream.close();
          continue;
        }
        id = next_id++;
        sessions.emplace(id, s);
      }
      asio::co_spawn(s->stream.get_executor(), Connection(s, id), asio::detached);
    }
  }

  asio::awaitable<void> Connection(std::shared_ptr<Session> s, uint64_t id) {
    try {
      co_await Requests(*s);
    } catch (const std::exception& e) {
      log::Write("connection: {}", e.what());
    } catch (...) {
      log::Line("connection: unknown failure");
    }
    beast::error_code ec;
    s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    s->stream.close();
    {
      std::lock_guard lock(mu);
      sessions.erase(id);
    }
    cv.notify_all();
  }

  asio::awaitable<void> Requests(Session& s) {
    beast::error_code ec;
    s.stream.socket().set_option(tcp::no_delay(true), ec);
    if (auto ep = s.stream.socket().remote_endpoint(ec); !ec) s.remote = ep.address().to_string();
    beast::flat_buffer buffer;
    std::optional<Stream> stream;
    for (bool first = true; !stopping && !stream; first = false) {
      if (!first && buffer.size() == 0) {
        // Between requests a kept-alive connection may idle as long as the page likes; the header
        // time limit starts with the next request's first byte.
        size_t n = co_await s.stream.socket().async_read_some(buffer.prepare(4096),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      Parser parser;
      parser.header_limit(kHeaderLimit);
      s.stream.expires_after(options.header_timeout);
      co_await http::async_read_header(s.stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      s.stream.expires_never();
      if (ec) co_return;
      s.phase = Session::Phase::kBusy;
      Busy(1);
      bool keep = false;
      try {
        keep = co_await Exchange(s, buffer, parser, stream);
      } catch (...) {
        Busy(-1);
        throw;
      }
      // A stream is no running request: it ends at once on shutdown.
      Busy(-1);
      s.phase = Session::Phase::kWaiting;
      if (!keep && !stream) co_return;
    }
    if (stream) {
      // An open page may stay for hours: keep nothing of its request.
      buffer = beast::flat_buffer();
      co_await EventStream(s, *stream);
    }
  }

  // One request and its answer; returns whether the connection may carry another. For the event
  // stream, subscribes and hands the stream back in `stream` instead of answering.
  asio::awaitable<bool> Exchange(Session& s, beast::flat_buffer& buffer, Parser& parser,
                                 std::optional<Stream>& stream) {
    Request req = MakeRequest(parser, s.remote);
    req.stop = stop.get_token();
    bool keep = parser.get().keep_alive() && !stopping;
    Response res;
    Plan plan = Decide(dispatch, parser, req, res);
    beast::error_code ec;
    if (plan.run || plan.stream) {
      if (!parser.is_done()) {
        parser.body_limit(plan.body_limit);
        s.stream.expires_after(options.body_timeout);
        co_await http::async_read(s.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        s.stream.expires_never();
        if (ec == http::error::body_limit) {
          req.body_too_large = true;
          keep = false;  // the rest of the body is still on the wire
        } else if (ec) {
          co_return false;
        }
      }
      if (!req.body_too_large) req.body = std::move(parser.get().body());
    } else if (!parser.is_done()) {
      keep = false;  // answered before its body was read
    }

    if (plan.stream) {
      stream.emplace(plan.stream(req));
      co_return false;
    }
    if (plan.run && !plan.blocking) {
      Run(plan.run, req, res);
    } else if (plan.run) {
      if (queued.fetch_add(1) >= options.max_queued) {
        res.Text(503, "busy");
      } else {
        co_await asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
              Run(plan.run, req, res);
              co_return;
            },
            asio::use_awaitable);
      }
      queued.fetch_sub(1);
    }
    co_await Write(s, req, res, keep, ec);
    co_return keep && !ec;
  }

  asio::awaitable<void> Write(Session& s, const Request& req, Response& res, bool keep,
                              beast::error_code& ec) {
    const bool head_only = req.method == "HEAD";
    if (!res.file.empty()) {
      http::response<http::file_body> msg;
      if (OpenFile(res, msg.body())) {
        Head(msg, res, keep);
        msg.prepare_payload();
        http::response_serializer<http::file_body> sr(msg);
        if (head_only) {
          co_await http::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        } else {
          co_await http::async_write(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
      }
    }
    http::response<BytesBody> msg;
    Head(msg, res, keep);
    msg.body().bytes = res.body_view.data() ? res.body_view : std::string_view(res.body);
    msg.body().trailer = res.trailer;
    msg.prepare_payload();
    http::response_serializer<BytesBody> sr(msg);
    if (head_only) {
      co_await http::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // The event stream: subscribed before anything is sent, then asleep on a timer that a waiting
  // message, the page going away or the shutdown cuts short.
  asio::awaitable<void> EventStream(Session& s, Stream& st) {
    auto wake = std::make_shared<Wake>(s.stream.get_executor());
    struct Leave {
      Stream& st;
      std::shared_ptr<Wake>& wake;
      ~Leave() {
        wake->End();
        if (st.set_waker) st.set_waker(nullptr);
        if (st.close) st.close();
      }
    } leave{st, wake};
    if (st.set_waker)
      st.set_waker([w = std::weak_ptr<Wake>(wake)] {
        if (auto p = w.lock()) Wake::Fire(p);
      });
    s.phase = Session::Phase::kStreaming;
    s.wake = wake;

    beast::error_code ec;
    {
      auto head = std::make_unique<http::response<http::empty_body>>();
      Head(*head, Response{.headers = std::move(st.headers)}, true);
      head->chunked(true);
      auto sr = std::make_unique<http::response_serializer<http::empty_body>>(*head);
      co_await http::async_write_header(s.stream, *sr, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
    co_await asio::async_write(s.stream, http::make_chunk(asio::buffer(st.first)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    st.first = std::string();
    st.headers = {};

    // The page sends nothing more; a read ends only when it goes away, and then the stream ends
    // at once instead of at the next ping.
    auto scratch = std::make_shared<std::array<char, 256>>();
    auto reader = std::make_shared<std::function<void()>>();
    *reader = [&sock = s.stream.socket(), scratch, w = std::weak_ptr<Wake>(wake),
               r = std::weak_ptr<std::function<void()>>(reader)] {
      sock.async_read_some(asio::buffer(*scratch), [w, r](beast::error_code e, size_t) {
        auto wk = w.lock();
        if (!wk) return;
        if (e) {
          wk->gone = true;
          wk->timer.cancel();
        } else if (auto again = r.lock()) {
          (*again)();
        }
      });
    };
    (*reader)();

    auto next_ping = std::chrono::steady_clock::now() + st.ping_period;
    while (!stopping && !wake->gone) {
      while (auto m = st.next ? st.next() : nullptr) {
        std::array<asio::const_buffer, 3> frame = {asio::buffer(st.prefix), asio::buffer(*m),
                                                   asio::buffer(st.suffix)};
        co_await asio::async_write(s.stream, http::make_chunk(frame),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (stopping || wake->gone) break;
      if (std::chrono::steady_clock::now() >= next_ping) {
        co_await asio::async_write(s.stream, http::make_chunk(asio::buffer(st.ping)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        next_ping = std::chrono::steady_clock::now() + st.ping_period;
        continue;
      }
      wake->timer.expires_at(next_ping);
      co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!wake->gone) {
      co_await asio::async_write(s.stream, http::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

HttpServer::HttpServer(Dispatch dispatch, HttpOptions options)
    : impl_(std::make_unique<Impl>(options.workers)) {
  impl_->dispatch = std::move(dispatch);
  impl_->options = options;
}

HttpServer::~HttpServer() {
  Shutdown();
  impl_->pool.join();
}

Result<int> HttpServer::Listen(int first, int tries) {
  std::string last = "no port tried";
  for (int port = first; port < first + tries && port <= 65535; ++port) {
    beast::error_code ec;
    tcp::acceptor a(impl_->io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    // Windows lets a socket that shares the address bind a port another program is listening on,
    // and the next-port search would never happen: there the port is claimed exclusively. Linux
    // never lets two listeners share a port; sharing the address there only lets a restart take
    // its port back while the last run's closed connections linger.
#ifdef _WIN32
    using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    if (!ec) a.set_option(exclusive(true), ec);
#else
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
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
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return {};
    if (!s.acceptor.is_open()) return Fail("serve: not listening");
    s.serving = true;
  }
  asio::co_spawn(s.io, s.Accept(), asio::detached);
  std::thread second([&s] { s.io.run(); });
  s.io.run();
  second.join();
  return {};
}

void HttpServer::Shutdown() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.exchange(true)) return;
    if (!s.serving) {
      beast::error_code ec;
      s.acceptor.close(ec);
      return;
    }
  }
  asio::post(s.io, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  // Idle connections and event streams end at once; running requests get the grace time.
  s.EachSession([](Session& c) {
    if (c.phase == Session::Phase::kWaiting) c.stream.close();
    if (c.wake) c.wake->timer.cancel();
  });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, s.options.shutdown_grace, [&] { return s.busy == 0; });
  }
  s.stop.request_stop();
  s.EachSession([](Session& c) { c.stream.close(); });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return s.sessions.empty(); });
  }
  s.io.stop();
  // Blocking work saw the stop token; it must be done before the layer above goes away.
  s.pool.join();
}

}  // namespace qv::server
