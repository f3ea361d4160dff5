// From a screenshot landing in the watched folder to the "me" message on the page's event stream,
// through the real program, built for either system: natively against the Linux program, and for
// Windows run under Wine against QuarryVane.exe (bench/shots_wine.sh runs both in one go).
//
//   qv_shots_os <program> [shots]
//
// Prints one line: shots=N p50_ms=… p99_ms=… max_ms=… lost=N. Depends on nothing but the standard
// library and nlohmann json, so the script builds it with either compiler directly.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which must come first.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// Sets up a throwaway home with its own settings, starts the program on it and listens to its
// event stream over a raw socket. Then it drops one made-up screenshot at a time into the watched
// folder and waits for the message carrying that file's coordinate before going on. Sockets and
// process start differ by system behind the same few functions, and the rest is shared. At the end
// it asks the program to quit over HTTP, prints the figures and deletes the home.
extern char** environ;
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

#ifdef _WIN32
using Socket = SOCKET;
void CloseSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
// Borrows the Winsock name so that the shared code can test for failure in one way on both
// systems.
constexpr Socket INVALID_SOCKET = -1;
void CloseSocket(Socket s) { ::close(s); }
#endif

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The receive timeout set here is what keeps callers from hanging: a recv with nothing to read
// returns after 200 ms, and loops can check their deadlines.
Socket Connect(int port) {
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(s);
    return INVALID_SOCKET;
  }
#ifdef _WIN32
  // Winsock takes this timeout as a count of milliseconds, whereas POSIX wants a timeval; both
  // come to 200 ms.
  DWORD ms = 200;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{0, 200000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  return s;
}

void Post(int port, const std::string& target) {
  Socket s = Connect(port);
  if (s == INVALID_SOCKET) return;
  // The Content-Length of 2 is the size of the "{}" body at the end and has to change with it.
  std::string req = "POST " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n{}";
  ::send(s, req.data(), static_cast<int>(req.size()), 0);
  // The answer is not looked at; reading gives the program up to 200 ms to handle the request
  // before the socket closes.
  char b[4096];
  ::recv(s, b, sizeof b, 0);
  CloseSocket(s);
}

// Starts `program` with its data folder and returns once it serves; false when it never did.
bool StartProgram(const std::string& program, const fs::path& home) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"QUARRYVANE_HOME", home.c_str());
  std::wstring exe = fs::path(program).wstring();
  // The quotes keep a path with spaces in one argument. The string must be writable, as
  // CreateProcessW may modify its command line.
  std::wstring line = L"\"" + exe + L"\" --minimized";
  // The program's own output goes nowhere: this prints one line of results.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The three handles stay null from the zeroed struct, so the child gets no standard streams.
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
#else
  std::string env_home = "QUARRYVANE_HOME=" + home.string();
  // Placed ahead of the inherited variables so that a lookup taking the first match finds this
  // home even if the caller's environment names another.
  std::vector<char*> env = {env_home.data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::string arg0 = program, arg1 = "--minimized";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawn returns the error number itself, not -1 with errno.
  if (rc != 0) return false;
#endif
  // Serving once the instance record is there.
  for (int i = 0; i < 600; ++i) {
    // 600 tries 50 ms apart allow about 30 s for the start.
    if (fs::exists(home / "instance.json")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv_shots_os <program> [shots]\n");
    return 2;
  }
#ifdef _WIN32
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
#else
  // Sending on a connection the other side has closed would otherwise kill this process; now send
  // just returns an error.
  signal(SIGPIPE, SIG_IGN);
#endif
  const int shots = argc > 2 ? std::atoi(argv[2]) : 200;
  std::random_device rd;
  fs::path home = fs::temp_directory_path() / ("qv-bench-shots-" + std::to_string(rd() % 1000000));
  fs::path game = home / "game", folder = home / "screens";
  fs::create_directories(game / "Logs");
  fs::create_directories(folder);
  // One of 16 ports from 46000 to 46600 in steps of 40, so that runs rarely ask for the same one.
  int port = 46000 + static_cast<int>(rd() % 16) * 40;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program starts and reads it.
  std::ofstream(home / "settings.json") << json{
      {"port", port},
      {"gameFolder", game.string()},
      {"screensFolder", folder.string()},
      {"tidyScreens", false},
      {"wizardDone", true}}.dump();
  if (!StartProgram(argv[1], home)) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  // Read again because the file written above has no key, and the port is taken from the program's
  // copy instead of being assumed.
  auto settings = json::parse(Slurp(home / "settings.json"));
  std::string key = settings["key"];
  port = settings["port"];

  Socket events = Connect(port);
  std::string req = "GET /events?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(events, req.data(), static_cast<int>(req.size()), 0);
  std::string buf;
  // Appends whatever has arrived. On a timeout or a closed connection it leaves buf as it was.
  auto read_some = [&] {
    char b[65536];
    int n = static_cast<int>(::recv(events, b, sizeof b, 0));
    if (n > 0) buf.append(b, static_cast<size_t>(n));
  };
  // Let the watcher settle on the folder first.
  auto settle = Steady::now() + 4s;
  while (Steady::now() < settle) read_some();
  // Drops everything received while settling, so that only messages from the shots are searched.
  buf.clear();

  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < shots; ++i) {
    // The first coordinate differs for each shot and serves as its tag: shot 5 has x = 105, and
    // the message to wait for contains "x":105.
    std::string name = "2024-05-01[12-30]_" + std::to_string(100 + i) +
                       ", 2, -3.25_0, 0.7071, 0, 0.7071_12.34 (" + std::to_string(i) + ").png";
    std::string want = "\"x\":" + std::to_string(100 + i);
    {
      // The inner block closes the file before the clock is read, so the time to write it is not
      // counted.
      std::ofstream f(folder / name, std::ios::binary);
      // The length 8 is that of the PNG signature; the rest is filler, as the position is carried
      // by the file name.
      f << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(2048, 'p');
    }
    auto closed = Steady::now();
    bool seen = false;
    while (!seen && Steady::now() - closed < 10s) {
      size_t at;
      while ((at = buf.find("data: ")) != std::string::npos) {
        size_t end = buf.find("\n\n", at);
        // A message can arrive in pieces. Without its closing blank line it stays in buf until
        // more has been read.
        if (end == std::string::npos) break;
        // The 6 skips "data: ". The erase then removes the message with its blank line, so each
        // one is examined once.
        std::string msg = buf.substr(at + 6, end - at - 6);
        buf.erase(0, end + 2);
        if (msg.starts_with("{\"t\":\"me\"") && msg.find(want) != std::string::npos) seen = true;
      }
      if (!seen) read_some();
    }
    if (seen) {
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - closed).count());
    } else {
      ++lost;
    }
    std::this_thread::sleep_for(20ms);
  }
  CloseSocket(events);
  Post(port, "/api/instance/quit?k=" + key);
  std::sort(ms.begin(), ms.end());
  // The index is capped at the last element: 200 samples give 100 for the median and 198 for p99.
  // With no samples the result is 0.
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  std::printf("shots=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f lost=%d\n", ms.size(), pct(0.50), pct(0.99),
              ms.empty() ? 0.0 : ms.back(), lost);
  // Leaves the program time to shut down and let go of its files before the folder is removed.
  std::this_thread::sleep_for(2s);
  std::error_code ec;
  fs::remove_all(home, ec);
  // A lost shot makes the exit code 1, so a calling script can notice it without parsing the line.
  return lost == 0 ? 0 : 1;
}
