// Runs the real program for a test: its own data folder, its output in files beside it, and the
// plain loopback HTTP and event-stream exchanges a browser would make.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/random.h"

extern char** environ;

namespace qvtest {


namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  pid_t pid = -1;
  fs::path out, err;
  int Wait() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Out() { return qv::ReadFile(out).value_or(""); }
  std::string Err() { return qv::ReadFile(err).value_or(""); }
};

inline Proc Start(const fs::path& home, std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
  Proc p;
  p.out = home.string() + ".out";
  p.err = home.string() + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_store = {"QUARRYVANE_HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                        "HOME=" + home.string()};
  if (const char* a = std::getenv("ASAN_OPTIONS")) env_store.push_back(std::string("ASAN_OPTIONS=") + a);
  for (auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  args.insert(args.begin(), QV_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&p.pid, QV_PROGRAM, &fa, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// Waits until the program has printed its page address.
inline bool WaitServing(Proc& p) {
  for (int i = 0; i < 200; ++i) {
    if (p.Out().find("open the map at") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline int HoldPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A closed connection's TIME_WAIT on the port does not keep it from being held; a listener does.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}


// One HTTP/1.1 exchange over loopback; the answer's status and body.
struct Answer {
  int status = 0;
  std::string head, body;
};

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request on a connection of its own and reads the answer to its end.
inline Answer Exchange(int port, const std::string& request) {
  Answer a;
  int fd = Connect(port);
  if (fd < 0) return a;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char b[65536];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) all.append(b, n);
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

inline Answer HttpGet(int port, const std::string& target) {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// One POST with a JSON body, with the access key in its header when one is given.
inline Answer HttpPost(int port, const std::string& target, const std::string& key, const std::string& body) {
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!key.empty()) req += "X-QV-Key: " + key + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Exchange(port, req);
}

// The page's event stream: "data:" lines as they arrive.
class EventStream {
 public:
  EventStream(int port, const std::string& key) : fd_(Connect(port)) {
    std::string req = "GET /events?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~EventStream() { ::close(fd_); }
  // The next message whose JSON starts with `prefix` (e.g. {"t":"me"), within `timeout`.
  std::string Next(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + timeout;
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
      timeval tv{0, 200000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) break;
      if (n > 0) buf_.append(b, n);
    }
    return "";
  }

 private:
  int fd_;
  std::string buf_;
};

inline std::string UrlEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qvtest
