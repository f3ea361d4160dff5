/*
 * Keeps a WebSocket connection to one of several servers open and carries messages both ways.
 * Start launches one I/O thread running Run, which tries the addresses in turn through Connect;
 * Connect opens the transport and hands it to Talk, which answers the server's challenge with a
 * signed hello, then reads into Dispatch while a second coroutine drains the send queue. Public
 * methods may come from other threads: they store the latest state under a mutex and queue
 * messages. Once the server's welcome arrives, the stored group, status and recent position are
 * sent again.
 */
#include "friends/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "netx/address.h"
#include "netx/pin.h"
#include "shared/auth.h"

namespace qv::friends {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kOpenTime = 8s;  // open, challenge and hello together
// A connection attempt that lasted longer than this puts the retry pause back to one second.
constexpr auto kLongConnection = 30s;
constexpr auto kMaxWait = 64s;
constexpr auto kStopWait = 2s;
// With this many messages waiting, new ones are dropped.
constexpr size_t kQueueSize = 32;
constexpr size_t kMaxMessage = 65536;
// 15 minutes; an older position is not repeated after a reconnect.
constexpr int64_t kRecentPosMillis = 900'000;

// The pointer has to be rethrown to learn its type. The system_error handler stands first because
// that type is also a std::exception, and its code gives the bare message.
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

// Tells an address literal from a host name without any lookup. IPv6 must come without brackets,
// as parseTarget stores it.
bool IsIp(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Splits a configured server address into what Connect needs. With https, "host:8443" gives host
// "host", port "8443" and a wss URL ending in /ws; without a port it is 443. Plain http is
// accepted only for the local machine and only with a colon after the host.
Result<Target> parseTarget(std::string_view address) {
  auto split = netx::Split(address);
  if (!split) return std::unexpected(split.error());
  std::string_view a = split->address;
  Target t;
  std::string_view rest;
  if (a.starts_with("https://")) {
    rest = a.substr(8);
    t.tls = true;
    t.pin = split->pin;
    t.url = "wss://" + std::string(rest) + "/ws";
  } else if (a.starts_with("http://127.0.0.1:") || a.starts_with("http://localhost:")) {
    rest = a.substr(7);
    t.url = "ws://" + std::string(rest) + "/ws";
  } else {
    return Fail("server address must be https");
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("server address must be https");
    // An IPv6 literal is kept without its brackets, as the resolver and the certificate check want
    // it; Talk puts them back for the Host header.
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    t.port = after.starts_with(':') ? std::string(after.substr(1)) : "443";
  } else {
    size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    t.port =
        colon == std::string_view::npos ? (t.tls ? "443" : "80") : std::string(authority.substr(colon + 1));
  }
  // Catches an empty host and a colon with no port after it.
  if (t.host.empty() || t.port.empty()) return Fail("server address must be https");
  return t;
}

// One open connection as the rest of the client sees it: a queue the writer drains and a way to end it.
struct Live {
  std::deque<std::string> queue;                       // guarded by Impl::mu
  // Refers to locals of the Talk coroutine, so it may be called only while that coroutine runs.
  // Talk withdraws Impl::live before it leaves, so a Live found there on the I/O thread can be
  // closed.
  std::function<void(std::string_view reason)> close;  // I/O thread only
  std::unique_ptr<asio::steady_timer> wake;            // I/O thread only
};

// State shared between the callers' threads and the I/O thread. Sockets and timers belong to the
// I/O thread alone and have no lock, so other threads reach them by posting to ioc.
struct Client::Impl {
  Client& owner;
  explicit Impl(Client& c) : owner(c) {}

  mutable std::mutex mu;
  // guarded by mu
  std::string name, color, name_hash;
  uint64_t profile_changes = 0;  // a hello carries the profile as of one count
  shared::Group group;
  std::optional<shared::Status> status;
  std::optional<shared::Pos> last_pos;
  std::shared_ptr<Live> live;
  bool online = false;
  std::string server_id;
  bool running = false;

  // Declared before pause, so that the timer is destroyed before the context it belongs to.
  asio::io_context ioc{1};
  std::thread thread;
  std::promise<void> finished;
  std::future<void> finished_future;
  bool stopping = false;                      // I/O thread only
  std::unique_ptr<asio::steady_timer> pause;  // I/O thread only

  void Send(std::string message) {
    std::shared_ptr<Live> l;
    {
      std::lock_guard lock(mu);
      // Drops the message instead of waiting. Group, status and position are also stored and go
      // out after the next welcome; requests such as a squad join are lost.
      if (!online || !live || live->queue.size() >= kQueueSize) return;
      live->queue.push_back(std::move(message));
      l = live;
    }
    // Timers must not be touched from another thread, hence the post. No wakeup is lost: if the
    // writer has just found the queue empty, this handler cannot run on the single I/O thread
    // until the writer is waiting. Holding l keeps the timer alive if the connection ends first.
    asio::post(ioc, [l] {
      if (l->wake) l->wake->cancel();
    });
  }
  template <class T>
  void Send(std::string_view type, const T& payload) {
    Send(shared::Encode(type, payload));
  }

  void Dispatch(const std::string& text);
  asio::awaitable<void> Run();
  asio::awaitable<std::optional<Error>> Connect(const Target& t);
  template <class Stream>
  asio::awaitable<void> Talk(websocket::stream<Stream>& ws, const Target& t);
};

// Runs on the I/O thread for each text message after the hello. Unknown types and data that does
// not decode are ignored, and the connection goes on. Handlers are called without mu held, so they
// may call the client's methods.
void Client::Impl::Dispatch(const std::string& text) {
  Handler* h = owner.handler;
  if (!h) return;
  auto m = shared::DecodeMsg(text);
  if (!m) return;
  if (m->T == "welcome") {
    auto w = shared::DecodeData<shared::Welcome>(*m);
    if (!w) return;
    shared::Group g;
    std::optional<shared::Status> s;
    std::optional<shared::Pos> p;
    {
      // online is set before Connected is called, so messages sent from that handler are queued.
      // The stored state is copied here and sent after the block because Send takes the same
      // mutex, which is not recursive.
      std::lock_guard lock(mu);
      online = true;
      server_id = w->ID;
      g = group;
      s = status;
      p = last_pos;
    }
    h->Connected(w->ID, w->Squads);
    Send("group", g);
    if (s) Send("status", *s);
    // TS is in milliseconds: a position 10 minutes old (600000) is sent, one 15 minutes old is
    // not.
    if (p && NowMillis() - p->TS < kRecentPosMillis) Send("pos", *p);
  } else if (m->T == "peer_request") {
    if (auto p = shared::DecodeData<shared::Peer>(*m)) h->PeerRequest(*p);
  } else if (m->T == "peer_on") {
    if (auto p = shared::DecodeData<shared::Peer>(*m)) h->PeerOn(*p);
  } else if (m->T == "peer_off") {
    if (auto p = shared::DecodeData<shared::PeerRef>(*m)) h->PeerOff(p->ID);
  } else if (m->T == "friend") {
    if (auto f = shared::DecodeData<shared::Friend>(*m)) h->Friend(*f);
  } else if (m->T == "squad") {
    if (auto s = shared::DecodeData<shared::SquadInfo>(*m)) h->Squad(*s);
  } else if (m->T == "error") {
    if (auto e = shared::DecodeData<shared::Error>(*m)) h->ServerError(*e);
  }
}

// Runs one connection from the WebSocket handshake to its end. It leaves only by throwing, and
// once the writer has started, only after the writer has finished, since both share the locals
// here.
template <class Stream>
asio::awaitable<void> Client::Impl::Talk(websocket::stream<Stream>& ws, const Target& t) {
  ws.set_option(websocket::stream_base::decorator([app = owner.App](websocket::request_type& r) {
    r.set(beast::http::field::user_agent, "QuarryVane/" + app);
  }));
  ws.read_message_max(kMaxMessage);
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  // Named locals, not temporaries: g++ 12 destroys temporaries inside a co_await expression wrongly.
  const std::string host_port = host + ":" + t.port;
  co_await ws.async_handshake(host_port, "/ws", asio::use_awaitable);

  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  auto m = shared::DecodeMsg(beast::buffers_to_string(buffer.data()));
  std::optional<shared::Challenge> c;
  if (m && m->T == "challenge") {
    if (auto d = shared::DecodeData<shared::Challenge>(*m)) c = *d;
  }
  // The nonce is signed only if the challenge names the expected server. A wrong first message,
  // another name and bad Base64 all end in the same error.
  auto nonce = c && c->Server == shared::kServerName ? shared::Base64Decode(c->Nonce) : Fail("");
  if (!nonce) throw std::runtime_error("server did not greet us");
  auto sig = owner.ID.Sign(shared::AuthMessage(*nonce));
  if (!sig) throw std::runtime_error(sig.error().message);
  shared::Hello hello{
      .Pub = shared::Base64Encode(owner.ID.Pub), .Sig = shared::Base64Encode(*sig), .App = owner.App};
  uint64_t profile_sent;
  {
    // The count and the fields are read under one lock, so profile_sent describes exactly the
    // profile in this hello.
    std::lock_guard lock(mu);
    profile_sent = profile_changes;
    hello.Name = name.empty() ? "Player" : name;
    hello.NameHash = name_hash;
    hello.Color = color;
  }
  ws.text(true);
  // The write refers to this string without copying it, so it must live until the write completes.
  const std::string hello_text = shared::Encode("hello", hello);
  co_await ws.async_write(asio::buffer(hello_text), asio::use_awaitable);
  // Lifts the opening limit set in Connect; left in place, it would end the connection after 8
  // seconds.
  beast::get_lowest_layer(ws).expires_never();

  auto l = std::make_shared<Live>();
  l->wake = std::make_unique<asio::steady_timer>(ioc);
  bool closed = false;
  // Starts the closing handshake at most once, since several callers may ask for it. The
  // completion handler has nothing to do: the read loop sees the end of the connection and cleans
  // up.
  l->close = [&ws, &closed](std::string_view reason) {
    if (closed) return;
    closed = true;
    ws.async_close(websocket::close_reason(websocket::close_code::normal,
                                           beast::string_view(reason.data(), reason.size())),
                   [](beast::error_code) {});
  };
  bool profile_stale;
  {
    // Publishing the connection and comparing the counts under one lock leaves no gap: a profile
    // change is either seen here or finds live set when its Reconnect runs.
    std::lock_guard lock(mu);
    live = l;
    profile_stale = profile_changes != profile_sent;
  }
  // A profile change while the hello was on its way found no connection to end: this one signed in
  // with the old profile, so it goes the same way now.
  if (profile_stale) l->close("profile changed");
  // Together these two let the end of Talk wait for the writer: the timer does not run out by
  // itself, and its cancellation is the signal.
  bool writer_done = false;
  asio::steady_timer writer_end(ioc, asio::steady_timer::time_point::max());
  // The write limit has a timer of its own. The stream's expiry is shared with the reader: set while
  // no read happened to be pending (a message already buffered, say), it stayed on every later read,
  // and the first quiet moment of that length ended a healthy connection.
  asio::steady_timer write_limit(ioc, asio::steady_timer::time_point::max());
  // The writer: one message at a time, each within its own limit; a failure ends the connection.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        try {
          for (;;) {
            std::optional<std::string> next;
            {
              // The message is taken out under the lock but written without it, so senders are not
              // held up by a slow network.
              std::lock_guard lock(mu);
              if (!l->queue.empty()) {
                next = std::move(l->queue.front());
                l->queue.pop_front();
              }
            }
            if (!next) {
              if (closed) break;
              l->wake->expires_at(asio::steady_timer::time_point::max());
              // Cancelling the timer is the normal wakeup, so its error is caught in ec instead of
              // being thrown.
              beast::error_code ec;
              co_await l->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
              if (closed) break;
              continue;
            }
            write_limit.expires_after(owner.write_limit);
            // Runs while this connection lives: a wait that was called off (the write ended, or the
            // connection did) touches nothing.
            write_limit.async_wait([&ws, &write_limit](beast::error_code ec) {
              // A handler already queued when the write finishes still reports no error; by then
              // the expiry is back in the far future, and this comparison turns it away.
              if (!ec && write_limit.expiry() <= std::chrono::steady_clock::now()) {
                beast::get_lowest_layer(ws).close();
              }
            });
            co_await ws.async_write(asio::buffer(*next), asio::use_awaitable);
            write_limit.expires_at(asio::steady_timer::time_point::max());
          }
        } catch (...) {
          // Closing the socket also fails the pending read, which brings Talk to its cleanup.
          beast::get_lowest_layer(ws).close();
        }
        writer_done = true;
        writer_end.cancel();
      },
      asio::detached);

  std::exception_ptr failure;
  try {
    for (;;) {
      // async_read appends to the buffer, so the previous message must be removed first.
      buffer.consume(buffer.size());
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (ws.got_text()) Dispatch(beast::buffers_to_string(buffer.data()));
    }
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the cleanup has to
    // wait.
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mu);
    if (live == l) live.reset();
    online = false;
  }
  // Set before the wakeup, so that a waiting writer leaves its loop; a write in progress fails
  // through the closed socket.
  closed = true;
  beast::get_lowest_layer(ws).close();
  l->wake->cancel();
  while (!writer_done) {
    beast::error_code ec;
    co_await writer_end.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::rethrow_exception(failure);
}

// Makes one attempt at one server and returns when that connection is over, however long it
// lasted. Since Talk ends by throwing, the result carries the reason even after a connection that
// worked.
asio::awaitable<std::optional<Error>> Client::Impl::Connect(const Target& t) {
  std::optional<Error> error;
  try {
    beast::tcp_stream stream(ioc);
    // Set once and not renewed, so connecting, TLS, the WebSocket handshake, the challenge and the
    // hello share the 8 seconds.
    stream.expires_after(kOpenTime);
    tcp::resolver resolver(ioc);
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
    if (!t.tls) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      co_await Talk(ws, t);
    } else {
      ssl::context ctx(ssl::context::tls_client);
      std::string pin = t.pin.value_or("");
      // With a pin, checking the certificate is left to PinContext; without one, the system's
      // trusted roots and the name check below apply.
      if (t.pin) {
        netx::PinContext(ctx.native_handle(), &pin);
      } else {
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(ssl::verify_peer);
      }
      websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(stream), ctx);
      SSL* native = ws.next_layer().native_handle();
      // The server name extension carries host names only, not address literals.
      if (!IsIp(t.host)) SSL_set_tlsext_host_name(native, t.host.c_str());
      if (!t.pin) {
        // Verifying the peer covers just the chain of trust. The host must be given as well, or a
        // valid certificate for another host would pass; addresses and names are matched by
        // different calls.
        if (IsIp(t.host)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
        } else {
          SSL_set1_host(native, t.host.c_str());
        }
      }
      netx::PinFailure();
      beast::error_code ec;
      co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // An empty pin message falls back to the handshake's own error.
        std::string why = t.pin ? netx::PinFailure() : std::string();
        throw std::runtime_error(why.empty() ? ec.message() : why);
      }
      co_await Talk(ws, t);
    }
  } catch (...) {
    error = Error{t.url + ": " + Describe(std::current_exception())};
  }
  co_return error;
}

// Goes through the addresses in order, reports Disconnected once per round with the last error,
// then pauses. When a connection ends, the next address is tried without a pause.
asio::awaitable<void> Client::Impl::Run() {
  auto wait = 1s;
  pause = std::make_unique<asio::steady_timer>(ioc);
  while (!stopping) {
    std::optional<Error> last;
    bool had_long = false;
    for (const auto& address : owner.URLs) {
      if (stopping) break;
      auto started = std::chrono::steady_clock::now();
      auto target = parseTarget(address);
      if (!target) {
        last = target.error();
        continue;
      }
      last = co_await Connect(*target);
      if (stopping) break;
      if (std::chrono::steady_clock::now() - started > kLongConnection) had_long = true;
    }
    if (stopping) break;
    if (owner.handler) owner.handler->Disconnected(last);
    if (had_long) wait = 1s;
    pause->expires_after(wait);
    beast::error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Rounds without a long connection pause 1, 2, 4, 8, 16, 32 and then 64 seconds each time.
    if (wait < 60s) wait = std::min<std::chrono::seconds>(wait * 2, kMaxWait);
  }
}

Client::Client() : impl_(std::make_unique<Impl>(*this)) {}

Client::~Client() { Stop(); }

// Does nothing if already running. URLs, ID, App and handler are read on the I/O thread without a
// lock, so they must be set before this call and left alone until Stop.
void Client::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return;
    s.running = true;
  }
  if (s.thread.joinable()) s.thread.join();
  // A stopped context returns from run at once until it is restarted, so a Start after Stop needs
  // this.
  s.ioc.restart();
  s.stopping = false;
  // A promise can be fulfilled only once, so each run gets a new one.
  s.finished = std::promise<void>();
  s.finished_future = s.finished.get_future();
  // Spawned before the thread starts: run returns immediately when there is no work.
  asio::co_spawn(s.ioc, s.Run(), [&s](std::exception_ptr) { s.finished.set_value(); });
  s.thread = std::thread([&s] { s.ioc.run(); });
}

// Asks for an orderly close, waits up to two seconds and then ends the I/O thread. Must not be
// called from a handler, since handlers run on the very thread that is joined here.
void Client::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
    s.running = false;
  }
  // Covers both places where Run may be waiting: an open connection gets a close message, a pause
  // between rounds is cut short. A connection still being opened has no Live yet and can use up
  // the whole wait.
  asio::post(s.ioc, [&s] {
    s.stopping = true;
    std::shared_ptr<Live> l;
    {
      std::lock_guard lock(s.mu);
      l = s.live;
    }
    if (l && l->close) l->close("bye");
    if (s.pause) s.pause->cancel();
  });
  if (s.finished_future.wait_for(kStopWait) != std::future_status::ready) {
    // The server did not let go in time; abandon the connection where it stands.
  }
  s.ioc.stop();
  s.thread.join();
  std::lock_guard lock(s.mu);
  // Its timer belongs to ioc, which is destroyed before this field, so it is released here.
  s.live.reset();
  s.online = false;
}

// Only ends the current connection; Run opens the next one, whose hello carries the new profile.
// Without a connection there is nothing to do.
void Client::Reconnect() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] {
    std::shared_ptr<Live> l;
    {
      std::lock_guard lock(s.mu);
      l = s.live;
    }
    if (l && l->close) l->close("profile changed");
  });
}

// The profile travels only in the hello, so a change needs a new connection, while setting the
// same values again leaves it alone. The group's Self changes too and is sent after the next
// welcome.
void Client::SetProfile(const std::string& name, const std::string& color, const std::string& name_hash) {
  bool changed;
  {
    std::lock_guard lock(impl_->mu);
    changed = impl_->name != name || impl_->color != color || impl_->name_hash != name_hash;
    if (changed) ++impl_->profile_changes;
    impl_->name = name;
    impl_->color = color;
    impl_->name_hash = name_hash;
    impl_->group.Self = name_hash;
  }
  if (changed) Reconnect();
}

// Stored before sending, so a call made while offline takes effect at the next welcome. The whole
// group is sent, not the difference.
void Client::SetGroup(std::vector<std::string> member_keys) {
  shared::Group g;
  {
    std::lock_guard lock(impl_->mu);
    impl_->group.Members = std::move(member_keys);
    g = impl_->group;
  }
  impl_->Send("group", g);
}

void Client::SendPos(const shared::Pos& pos) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->last_pos = pos;
  }
  impl_->Send("pos", pos);
}

void Client::SendStatus(const std::string& map, bool in_raid) {
  shared::Status s{map, in_raid};
  {
    std::lock_guard lock(impl_->mu);
    impl_->status = s;
    // Leaving a raid forgets the position, so a later reconnect does not send it again.
    if (!in_raid) impl_->last_pos.reset();
  }
  impl_->Send("status", s);
}

// The answer is not stored: given while offline, it is lost.
void Client::Accept(const std::string& peer_id, bool yes) {
  impl_->Send(yes ? "peer_accept" : "peer_decline", shared::PeerRef{peer_id});
}

void Client::CreateSquad() { impl_->Send(shared::Encode("squad_create")); }
void Client::JoinSquad(const std::string& code) { impl_->Send("squad_join", shared::SquadJoin{code}); }
void Client::LeaveSquad(const std::string& code) { impl_->Send("squad_leave", shared::SquadJoin{code}); }

bool Client::Online() const {
  std::lock_guard lock(impl_->mu);
  return impl_->online;
}

// The ID from the latest welcome: empty before the first one, and kept after the connection ends.
std::string Client::DeviceID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server_id;
}

}  // namespace qv::friends
