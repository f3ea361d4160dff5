#pragma once

// The network side of qv-server: one io_context, Beast coroutines, plain or TLS on one port.
// Boost-free header: the Beast users are service.cpp, connection.cpp and the websocket_*.cpp files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace qv::qvs {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::filesystem::path tls_cert, tls_key;
  std::filesystem::path gamedata, releases;
};

// Reads the command line; "help" is set for --help. Errors name the option.
struct Command {
  Options options;
  bool help = false;
};
Result<Command> ParseCommandLine(int argc, const char* const* argv);
extern const char kUsage[];

class Service {
 public:
  // Binds the address and loads the certificate. Without TLS only a loopback address is accepted.
  static Result<std::unique_ptr<Service>> Make(const Options& options);
  ~Service();

  // "HOST:PORT" as bound (the real port when 0 was asked for).
  std::string Address() const;
  // Serves until Stop() or, when `signals`, until SIGINT or SIGTERM.
  void Run(bool signals);
  // From any thread.
  void Stop();

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::qvs
