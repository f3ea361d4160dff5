// qv-server under many devices: 2,000 signed-in simulated devices in groups of 4 (every member
// consents to the other three), each sending a position every 3 s. The server is its own process,
// so its resident memory and CPU time are read from /proc; the devices are coroutines on one
// io_context in this process. Goals: resident memory per device <= 20 KB, relay p99 <= 20 ms.
// QV_LOAD_SECONDS sets the relaying time (default 60), QV_LOAD_DEVICES the devices (default 2000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/auth.h"
#include "shared/namehash.h"
#include "shared/wire.h"

// Starts the server binary as a child process, drives it from coroutines on one io_context and
// samples /proc before, at the start of and at the end of a timed window. Each Device signs in,
// names its group, accepts the peer requests it receives and, at its third peer_on, spawns a
// Sender on its own socket. Devices, Senders and the benchmark body share one Load without locks,
// because the body itself runs the io_context on its own thread. The flags follow a fixed order:
// relaying is raised once the wait for ready devices ends, and stopping after the last sample.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// Steady ticks carry no calendar meaning, so only the difference between two calls is useful.
// Sender and receiver live in this process, which is why their values can be subtracted directly.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch()).count();
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 6 is the length of "VmRSS:"; stol then skips the blanks and stops before the unit. A
    // process whose status cannot be read gives 0.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// User plus system CPU time of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so splitting starts after the last ')'. The +2 also skips the following space, making the next
  // token field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The counter i is the field's number in the stat line, counted from 1, hence the start at 3;
  // fields 14 and 15 are user and system time in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int FreePort() {
  asio::io_context ioc;
  // Port 0 lets the kernel choose. The acceptor closes on return, which leaves the number for the
  // server to bind.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct Load {
  int port = 0;
  int devices = 0;
  // Raised once per device and never lowered, so it can be compared with the requested number of
  // devices.
  int ready = 0;          // devices with their three friends on
  bool relaying = false;  // counting latencies
  bool stopping = false;
  std::vector<double> latency_ms;
  // Devices ended by an exception before stopping was raised; the first one also cuts the wait for
  // readiness short.
  int64_t failures = 0;
};

// The Device's frame owns ws and may end while this coroutine sleeps. The shared flag outlives
// that frame, so it can still be read after waking, before ws is touched.
asio::awaitable<void> Sender(websocket::stream<tcp::socket>& ws, Load& load, std::shared_ptr<bool> alive) {
  asio::steady_timer timer(ws.get_executor());
  static thread_local std::mt19937 rng(7);
  // Random first delays spread the devices over the 3 s period instead of letting them send in
  // bursts. With 2,000 devices that is about 667 positions a second, or 2,000 deliveries to
  // friends.
  timer.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2999)(rng)));
  while (!load.stopping && *alive) {
    co_await timer.async_wait(asio::use_awaitable);
    if (load.stopping || !*alive) break;
    // The send time rides in the position's timestamp: the same clock reads it at the other end.
    const std::string pos = qv::shared::Encode(
        "pos",
        qv::shared::Pos{.Map = "woods", .X = 100, .Y = 2, .Z = -50, .Yaw = 45, .TS = NowUs(), .Raid = true});
    co_await ws.async_write(asio::buffer(pos), asio::use_awaitable);
    // Counted from the end of the write, so the real period is 3 s plus the time the write took.
    timer.expires_after(3s);
  }
}

asio::awaitable<void> Device(Load& load, int n) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(ex);
  auto alive = std::make_shared<bool>(true);
  try {
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(load.port)),
        asio::use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    ws.text(true);
    beast::flat_buffer b;
    auto read = [&]() -> asio::awaitable<json> {
      // async_read appends to the buffer, so the previous message must go first or the two would
      // be parsed as one text.
      b.consume(b.size());
      co_await ws.async_read(b, asio::use_awaitable);
      co_return json::parse(beast::buffers_to_string(b.data()));
    };
    json c = co_await read();
    const std::string seed = *qv::shared::SecureRandom(32);
    const std::string nonce = *qv::shared::Base64Decode(c["d"]["nonce"].get<std::string>());
    // Integer division makes the groups: n = 6 gives group 1, whose members are the keys of 4, 5,
    // 6 and 7.
    const int group = n / 4;
    std::vector<std::string> members;
    for (int k = 0; k < 4; ++k) members.push_back(qv::shared::ProfileKey(std::to_string(group * 4 + k)));
    std::sort(members.begin(), members.end());
    const std::string self = qv::shared::ProfileKey(std::to_string(n));
    const std::string hello = qv::shared::Encode(
        "hello", qv::shared::Hello{
                     .Pub = qv::shared::Base64Encode(*qv::shared::PublicKeyOf(seed)),
                     .Sig = qv::shared::Base64Encode(*qv::shared::Sign(seed, qv::shared::AuthMessage(nonce))),
                     .Name = "Dev" + std::to_string(n),
                     .NameHash = self});
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    const std::string group_msg =
        qv::shared::Encode("group", qv::shared::Group{.Self = self, .Members = members});
    co_await ws.async_write(asio::buffer(group_msg), asio::use_awaitable);
    // Grows only on peer_on, as the type is tested before the increment. The third one completes a
    // group of 4 and starts the Sender.
    int on = 0;
    bool sending = false;
    for (;;) {
      json m = co_await read();
      const std::string t = m["t"];
      if (t == "peer_request") {
        const std::string accept = qv::shared::Encode("peer_accept", qv::shared::PeerRef{m["d"]["id"]});
        co_await ws.async_write(asio::buffer(accept), asio::use_awaitable);
      } else if (t == "peer_on" && ++on == 3 && !sending) {
        sending = true;
        ++load.ready;
        asio::co_spawn(ex, Sender(ws, load, alive), asio::detached);
      } else if (t == "friend" && load.relaying && m["d"].contains("pos")) {
        // Both times are in microseconds, so a difference of 1500 is stored as 1.5 ms.
        load.latency_ms.push_back(static_cast<double>(NowUs() - m["d"]["pos"]["ts"].get<int64_t>()) / 1000.0);
      }
      if (load.stopping) break;
    }
  } catch (const std::exception&) {
    if (!load.stopping) ++load.failures;
  }
  *alive = false;
}

void BM_ServerUnderDevices(benchmark::State& state) {
  const char* secs = std::getenv("QV_LOAD_SECONDS");
  const char* devs = std::getenv("QV_LOAD_DEVICES");
  const int seconds = secs ? std::atoi(secs) : 60;
  Load load;
  load.devices = devs ? std::atoi(devs) : 2000;
  load.port = FreePort();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string listen = "127.0.0.1:" + std::to_string(load.port);
  // These pointers reach into listen, which must stay alive and unchanged until posix_spawn has
  // returned.
  std::vector<char*> argv = {const_cast<char*>(QV_SERVER_BIN), const_cast<char*>("--listen"), listen.data(),
                             nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, QV_SERVER_BIN, &fa, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start qv-server");
    return;
  }
  // Gives the server time to start listening and settle, since the next reading is the baseline
  // subtracted from later ones.
  std::this_thread::sleep_for(500ms);
  const long rss_idle = RssKb(pid);

  for (auto _ : state) {
    asio::io_context ioc{1};
    for (int n = 0; n < load.devices; ++n) asio::co_spawn(ioc, Device(load, n), asio::detached);
    // Running in 100 ms slices lets the loop recheck its conditions: it ends when all devices are
    // ready, at the first failure, or after 120 s.
    auto deadline = Steady::now() + 120s;
    while (load.ready < load.devices && Steady::now() < deadline && load.failures == 0) ioc.run_for(100ms);
    const long rss_ready = RssKb(pid);
    const double cpu0 = CpuSeconds(pid);
    // Senders are already at work by now; the flag only starts the recording, so the latencies and
    // the CPU time cover the same window.
    load.relaying = true;
    ioc.run_for(std::chrono::seconds(seconds));
    load.relaying = false;
    const double cpu1 = CpuSeconds(pid);
    const long rss_end = RssKb(pid);
    load.stopping = true;
    // Nothing runs the context after this, so suspended coroutines are destroyed with it at the
    // end of the iteration, while load still exists.
    ioc.stop();

    std::sort(load.latency_ms.begin(), load.latency_ms.end());
    const auto& l = load.latency_ms;
    state.counters["devices_ready"] = load.ready;
    state.counters["failures"] = static_cast<double>(load.failures);
    state.counters["rss_idle_kb"] = rss_idle;
    state.counters["rss_per_device_kb"] = static_cast<double>(rss_ready - rss_idle) / load.devices;
    state.counters["rss_per_device_end_kb"] = static_cast<double>(rss_end - rss_idle) / load.devices;
    state.counters["relayed"] = static_cast<double>(l.size());
    if (!l.empty()) {
      state.counters["relay_p50_ms"] = l[l.size() / 2];
      // The index stays below the size for any non-empty list: 2000 samples give 1980.
      state.counters["relay_p99_ms"] = l[l.size() * 99 / 100];
      // A position reaching three friends counts three times here, so this is the cost per
      // delivery: 1.5 s of CPU over 100,000 deliveries is 15 us.
      state.counters["cpu_us_per_relayed"] = (cpu1 - cpu0) * 1e6 / static_cast<double>(l.size());
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
// One iteration is a whole run, and the flags and counts in Load are not reset for another. Real
// time is used because the work is mostly waiting and happens in another process.
BENCHMARK(BM_ServerUnderDevices)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
