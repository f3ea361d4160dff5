// A position's trip device -> qv-server -> device on loopback, beside a bare WebSocket echo through
// the same stack (Beast coroutines over one io_context on the server side, a blocking Beast client
// on the device side) measured in the same run. Goals: trip p50 <= 2 ms, p99 <= 10 ms, and at most
// twice the echo. Counters are in microseconds; "ratio_p50"/"ratio_p99" are trip over echo.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service.h"
#include "shared/auth.h"
#include "shared/namehash.h"
#include "shared/wire.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

// Runs the service on one thread and a plain echo server on another, while the benchmark thread
// drives three blocking clients. Two of them sign in, name the same pair as their group, accept
// each other and wait until both are told the peer is on. Every iteration then times one position
// from the first to the second and, straight after, the same bytes to the echo and back. The
// clients live in an inner block, so they are gone before either server is stopped and joined.
struct Client {
  asio::io_context ioc;
  // Must be declared after ioc: the stream is built on the context and has to be destroyed before
  // it.
  websocket::stream<tcp::socket> ws{ioc};
  explicit Client(int port) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Without this, Nagle's algorithm could hold back small messages and its delay would show up
    // in the timings.
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
  }
  json Read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // Messages of other types are read and dropped, so waits must follow the order in which the
  // server sends. It blocks for as long as the wanted type does not come.
  json Expect(const std::string& t) {
    for (;;) {
      json m = Read();
      if (m["t"] == t) return m;
    }
  }
  void Write(const std::string& s) { ws.write(asio::buffer(s)); }
  void SignIn(const std::string& seed, const std::string& key) {
    // The server speaks first: the signature covers its nonce, so hello cannot be built before
    // this message is read.
    json c = Read();
    std::string nonce = *qv::shared::Base64Decode(c["d"]["nonce"].get<std::string>());
    Write(qv::shared::Encode(
        "hello", qv::shared::Hello{
                     .Pub = qv::shared::Base64Encode(*qv::shared::PublicKeyOf(seed)),
                     .Sig = qv::shared::Base64Encode(*qv::shared::Sign(seed, qv::shared::AuthMessage(nonce))),
                     .Name = "Dev",
                     .NameHash = key}));
    Expect("welcome");
  }
};

// Taking the socket by value lets the coroutine frame own it. The loop has no exit of its own; a
// closed connection makes the read throw, which ends the detached coroutine.
asio::awaitable<void> Echo(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(s));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer b;
  for (;;) {
    co_await ws.async_read(b, asio::use_awaitable);
    ws.text(ws.got_text());
    co_await ws.async_write(b.data(), asio::use_awaitable);
    // Only after the write has finished, since async_write sends straight from this buffer.
    b.consume(b.size());
  }
}

asio::awaitable<void> EchoAccept(tcp::acceptor& a) {
  for (;;) {
    tcp::socket s = co_await a.async_accept(asio::use_awaitable);
    asio::co_spawn(a.get_executor(), Echo(std::move(s)), asio::detached);
  }
}

// Sorts the caller's samples in place and needs at least one. With 5000 samples the percentiles
// are elements 2500 and 4950.
void Report(benchmark::State& state, std::vector<double>& us, const char* prefix) {
  std::sort(us.begin(), us.end());
  state.counters[std::string(prefix) + "p50_us"] = us[us.size() / 2];
  state.counters[std::string(prefix) + "p99_us"] = us[us.size() * 99 / 100];
}

void BM_TripBesideEcho(benchmark::State& state) {
  auto service = std::move(*qv::qvs::Service::Make({.host = "127.0.0.1", .port = 0}));
  std::string addr = service->Address();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread server([&] { service->Run(false); });

  asio::io_context echo_ioc{1};
  tcp::acceptor acceptor(echo_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Queued before the thread starts, because run() returns at once when a context has no work.
  asio::co_spawn(echo_ioc, EchoAccept(acceptor), asio::detached);
  std::thread echo_thread([&] { echo_ioc.run(); });

  {
    std::string sa = *qv::shared::SecureRandom(32), sb = *qv::shared::SecureRandom(32);
    std::string ka = qv::shared::ProfileKey("1"), kb = qv::shared::ProfileKey("2");
    std::vector<std::string> both = {std::min(ka, kb), std::max(ka, kb)};
    Client a(port), b(port), echo(acceptor.local_endpoint().port());
    a.SignIn(sa, ka);
    b.SignIn(sb, kb);
    a.Write(qv::shared::Encode("group", qv::shared::Group{.Self = ka, .Members = both}));
    b.Write(qv::shared::Encode("group", qv::shared::Group{.Self = kb, .Members = both}));
    // The id in a request names the other side: what a receives is b's id, and a must send that
    // one back to accept.
    std::string id_b = a.Expect("peer_request")["d"]["id"], id_a = b.Expect("peer_request")["d"]["id"];
    a.Write(qv::shared::Encode("peer_accept", qv::shared::PeerRef{id_b}));
    b.Write(qv::shared::Encode("peer_accept", qv::shared::PeerRef{id_a}));
    // Both sides have to be on before timing starts, or the first positions could be sent before
    // the pair is linked.
    a.Expect("peer_on");
    b.Expect("peer_on");

    std::vector<double> trip, bare;
    int64_t ts = 1;
    for (auto _ : state) {
      const std::string pos = qv::shared::Encode(
          "pos",
          qv::shared::Pos{.Map = "woods", .X = 1.5, .Y = 2, .Z = -3, .Yaw = 90, .TS = ts++, .Raid = true});
      auto t0 = Steady::now();
      a.Write(pos);
      b.Expect("friend");
      // One reading closes the trip and opens the echo, so the two measurements follow each other
      // under nearly the same conditions. Both include the client's write, read and JSON parsing.
      auto t1 = Steady::now();
      echo.Write(pos);
      echo.Read();
      auto t2 = Steady::now();
      trip.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    Report(state, trip, "trip_");
    Report(state, bare, "echo_");
    // Reads counters that the two Report calls have just set. It divides percentile by percentile;
    // it is not the percentile of per-iteration ratios.
    state.counters["ratio_p50"] = state.counters["trip_p50_us"] / state.counters["echo_p50_us"];
    state.counters["ratio_p99"] = state.counters["trip_p99_us"] / state.counters["echo_p99_us"];
  }
  service->Stop();
  server.join();
  echo_ioc.stop();
  echo_thread.join();
}
// The fixed count also guarantees that Report gets samples to index.
BENCHMARK(BM_TripBesideEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
