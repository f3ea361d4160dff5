// The real QuarryVane.exe in a data folder of its own: its page and API over loopback, the hand-over
// of a second start through the named mutex and the instance record, and a screenshot landing in
// the watched folder moving the player's arrow.
#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which must come first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "sys/instance.h"
#include "sys/windows/win.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

// A started copy of the program, its output going to files beside its data folder.
struct Program {
  PROCESS_INFORMATION pi{};
  fs::path out, err;

  ~Program() {
    if (pi.hProcess) {
      if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi.hProcess, 9);
      ::WaitForSingleObject(pi.hProcess, 5000);
      ::CloseHandle(pi.hProcess);
    }
  }
  // The exit status, or -1 when it has not ended within `limit`.
  int Wait(std::chrono::milliseconds limit = 20s) {
    if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
  }
  std::string Out() const { return qv::ReadFile(out).value_or(""); }
  std::string Err() const { return qv::ReadFile(err).value_or(""); }
};

HANDLE Inheritable(const fs::path& file) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

using Env = std::vector<std::pair<std::wstring, std::wstring>>;

// Starts the program with QUARRYVANE_HOME = `home`, `env` and `args`; output goes to
// `<home>.<tag>.out/err`.
std::unique_ptr<Program> Start(const fs::path& home, const std::vector<std::wstring>& args,
                               const std::string& tag = "1", const Env& env = {}) {
  auto p = std::make_unique<Program>();
  p->out = home.wstring() + L"." + qv::sys::win::Wide(tag) + L".out";
  p->err = home.wstring() + L"." + qv::sys::win::Wide(tag) + L".err";
  HANDLE out = Inheritable(p->out), err = Inheritable(p->err);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = err;
  si.hStdInput = nullptr;
  std::wstring exe = fs::path(QV_PROGRAM).wstring();
  std::wstring line = Quote(exe);
  for (const auto& a : args) line += L" " + Quote(a);
  ::SetEnvironmentVariableW(L"QUARRYVANE_HOME", home.c_str());
  for (const auto& [name, value] : env) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             nullptr, nullptr, &si, &p->pi);
  ::SetEnvironmentVariableW(L"QUARRYVANE_HOME", nullptr);
  for (const auto& [name, value] : env) ::SetEnvironmentVariableW(name.c_str(), nullptr);
  ::CloseHandle(out);
  ::CloseHandle(err);
  EXPECT_TRUE(ok) << qv::sys::win::LastErrorText();
  if (ok) ::CloseHandle(p->pi.hThread);
  return p;
}

bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

struct Net {
  Net() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Net() { ::WSACleanup(); }
};

SOCKET Connect(int port, DWORD timeout_ms = 10000) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer Http(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  Answer a;
  SOCKET s = Connect(port);
  if (s == INVALID_SOCKET) return a;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  ::send(s, req.data(), static_cast<int>(req.size()), 0);
  std::string all;
  char b[65536];
  int n;
  while ((n = ::recv(s, b, sizeof b, 0)) > 0) all.append(b, n);
  ::closesocket(s);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.body = all.substr(end + 4);
  return a;
}

// The page's event stream: the data of each message as it arrives.
class Events {
 public:
  Events(int port, const std::string& key) : s_(Connect(port, 200)) {
    std::string req = "GET /events?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(s_, req.data(), static_cast<int>(req.size()), 0);
  }
  ~Events() { ::closesocket(s_); }
  // The next message whose JSON starts with `prefix`, within `limit`.
  std::string Next(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      size_t at;
      while ((at = buf_.find("data: ")) != std::string::npos) {
        auto end = buf_.find("\n\n", at);
        if (end == std::string::npos) break;
        std::string msg = buf_.substr(at + 6, end - at - 6);
        buf_.erase(0, end + 2);
        if (msg.starts_with(prefix)) return msg;
      }
      char b[65536];
      int n = ::recv(s_, b, sizeof b, 0);
      if (n == 0) break;
      if (n > 0) buf_.append(b, n);
    }
    return "";
  }

 private:
  SOCKET s_;
  std::string buf_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("qv-win-" + qv::RandomHex(6));
    game_ = home_ / "game";
    shots_ = home_ / "screens";
    fs::create_directories(game_ / "Logs");
    fs::create_directories(shots_);
    // Ports apart from other copies of this test running at the same time.
    port_ = 44000 + static_cast<int>(::GetCurrentProcessId() % 600) * 25;
  }
  void TearDown() override {
    if (key_.size() && program_ && program_->Wait(0ms) < 0) {
      Http(port_, "POST", "/api/instance/quit?k=" + key_, "{}");
      EXPECT_EQ(program_->Wait(), 0) << program_->Err() << Log();
    }
    program_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
    for (auto& e : fs::directory_iterator(home_.parent_path(), ec)) {
      if (e.path().filename().string().starts_with(home_.filename().string() + ".")) fs::remove(e.path(), ec);
    }
  }
  // In the tray unless `shown`: a test has no use for the browser the page would open in.
  void StartProgram(bool shown = false, const Env& env = {}) {
    json s = {{"port", port_},
              {"gameFolder", game_.string()},
              {"screensFolder", shots_.string()},
              {"tidyScreens", false},
              {"wizardDone", true}};
    std::ofstream(home_ / "settings.json") << s.dump();
    program_ = Start(home_, shown ? std::vector<std::wstring>{} : std::vector<std::wstring>{L"--minimized"},
                     "1", env);
    ASSERT_TRUE(Eventually([&] { return program_->Out().find("open the map at") != std::string::npos; }))
        << program_->Out() << program_->Err();
    auto stored = json::parse(*qv::ReadFile(home_ / "settings.json"));
    key_ = stored["key"];
    port_ = stored["port"];
  }
  std::string Log() { return qv::ReadFile(home_ / "quarryvane.log").value_or(""); }

  Net net_;
  fs::path home_, game_, shots_;
  int port_ = 0;
  std::string key_;
  std::unique_ptr<Program> program_;
};

TEST_F(ProgramTest, ServesItsPageAndStateAndQuitsCleanly) {
  StartProgram();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/?k=" + key_ + "&v=desktop";
  EXPECT_NE(program_->Out().find(url), std::string::npos) << program_->Out();

  auto state = Http(port_, "GET", "/api/state?k=" + key_);
  ASSERT_EQ(state.status, 200) << state.body;
  auto v = json::parse(state.body);
  EXPECT_EQ(v["setup"]["shotsFolder"], shots_.string()) << state.body;
  EXPECT_EQ(Http(port_, "GET", "/api/state?k=wrong").status, 401);
  auto page = Http(port_, "GET", "/?k=" + key_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  // The record a second start reads: this process, its port and key, its program file.
  auto info = qv::sys::ReadInstance(home_);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->pid, static_cast<int64_t>(program_->pi.dwProcessId));
  EXPECT_EQ(info->port, port_);
  EXPECT_EQ(info->key, key_);
  EXPECT_TRUE(fs::equivalent(fs::path(info->exe), fs::path(QV_PROGRAM))) << info->exe;

  // No WebView2 runtime here: the page is for the browser.
  EXPECT_TRUE(Eventually([&] {
    return Log().find("window: no web view (no WebView2 runtime installed); the map opens in the browser") !=
           std::string::npos;
  })) << Log();

  EXPECT_EQ(Http(port_, "POST", "/api/instance/quit?k=" + key_, "{}").status, 200);
  EXPECT_EQ(program_->Wait(), 0) << program_->Err();
  EXPECT_NE(Log().find("stopped"), std::string::npos) << Log();
}

TEST_F(ProgramTest, AWindowWhoseEngineFailsGivesWayToTheBrowser) {
  // A runtime that accepts the start and fails a moment later, as a broken installation does.
  fs::path runtime = home_ / "runtime";
  fs::create_directories(runtime / "EBWebView" / "x64");
  fs::copy_file(QV_FAKE_RUNTIME, runtime / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  StartProgram(true, {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime.wstring()}});
  ASSERT_TRUE(Eventually([&] {
    return Log().find(
               "window: no web view (the engine did not start: 0x80070005); the map opens in the browser") !=
           std::string::npos;
  })) << Log();
  // The window the user was shown is hidden again, the page sent to the browser (none here: the
  // test's Wine opens none, so that attempt fails and says so).
  HWND window = ::FindWindowW(L"QuarryVaneWindow", nullptr);
  ASSERT_TRUE(window);
  EXPECT_TRUE(Eventually([&] { return !::IsWindowVisible(window); }));
  EXPECT_TRUE(Eventually([&] { return Log().find("open the map in the browser") != std::string::npos; }))
      << Log();
  // The program goes on as before.
  EXPECT_EQ(Http(port_, "GET", "/api/state?k=" + key_).status, 200);
}

TEST_F(ProgramTest, SecondStartHandsItsLinkToTheRunningCopy) {
  StartProgram();
  // The same folder spelt another way: the lock is the same.
  std::wstring other = home_.wstring();
  for (auto& c : other) c = static_cast<wchar_t>(std::towupper(c));
  auto second = Start(fs::path(other + L"\\"), {L"quarryvane://join/ABCD-12"}, "2");
  EXPECT_EQ(second->Wait(), 0) << second->Err();
  EXPECT_TRUE(Eventually([&] { return Log().find("link: join squad ABCD12") != std::string::npos; }))
      << Log();
  EXPECT_NE(Log().find(fmt::format("handed over to running copy (pid {})", program_->pi.dwProcessId)),
            std::string::npos)
      << Log();
  // The first copy still serves.
  EXPECT_EQ(Http(port_, "GET", "/api/state?k=" + key_).status, 200);
}

TEST_F(ProgramTest, SecondStartEndsACopyThatDoesNotAnswer) {
  StartProgram();
  // A record whose port answers nothing: the second start gives up on the hand-over, checks that the
  // process is this program, ends it and runs itself.
  auto info = qv::sys::ReadInstance(home_);
  ASSERT_TRUE(info);
  info->port = 1;
  ASSERT_TRUE(qv::WriteFileAtomic(home_ / "instance.json", qv::sys::EncodeInstance(*info)));
  auto second = Start(home_, {L"--minimized"}, "2");
  EXPECT_EQ(program_->Wait(), 1) << "the stuck copy is ended with status 1";
  EXPECT_TRUE(Eventually([&] { return second->Out().find("open the map at") != std::string::npos; }))
      << second->Err() << Log();
  EXPECT_NE(Log().find(fmt::format("running copy did not answer; ending it (pid {})", info->pid)),
            std::string::npos);
  program_ = std::move(second);
  key_ = json::parse(*qv::ReadFile(home_ / "settings.json"))["key"];
  port_ = json::parse(*qv::ReadFile(home_ / "settings.json"))["port"];
}

TEST_F(ProgramTest, ScreenshotInTheWatchedFolderMovesTheArrow) {
  StartProgram();
  Events events(port_, key_);
  // The stream has subscribed once its first picture of the state is here.
  ASSERT_FALSE(events.Next(R"({"t":"state")").empty()) << Log();
  // Directory change notifications are set up for the folder.
  ASSERT_TRUE(Eventually([&] {
    auto s = Http(port_, "GET", "/api/state?k=" + key_);
    return s.status == 200 && json::parse(s.body)["setup"]["shotsWatching"] == true;
  }));
  const std::string name = "2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34 (1).png";
  std::ofstream(shots_ / name, std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(2048, 'p');
  auto me_msg = events.Next(R"({"t":"me")");
  ASSERT_FALSE(me_msg.empty()) << Log();
  auto me = json::parse(me_msg)["d"];
  EXPECT_EQ(me["x"], 1.5);
  EXPECT_EQ(me["z"], -3.25);
  EXPECT_NEAR(me["yaw"].get<double>(), 90, 0.5);
}

}  // namespace
