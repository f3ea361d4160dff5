#pragma once

// Addresses of the program's own server: "https://host[/]" optionally followed by "#pin=" and the
// SHA-256 of its certificate, or a plain "http://127.0.0.1:port" for a server on the same machine.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netx/http.h"

namespace qv::netx {

struct SplitAddress {
  std::string address;             // without the pin and trailing slashes
  std::optional<std::string> pin;  // 32 raw bytes
};

// Fails with "bad certificate pin" when the text after "#pin=" is not 64 hex digits.
Result<SplitAddress> Split(std::string_view address);

// An HTTP client for one server address, with the pin (if any) in place of the usual checks.
class Client {
 public:
  Client(std::string base, std::optional<std::string> pin, std::chrono::milliseconds timeout)
      : base_(std::move(base)), pin_(std::move(pin)), timeout_(timeout) {}

  // GET base + path.
  Result<Response> Get(std::string_view path, Headers headers = {}, std::stop_token stop = {}) const;

 private:
  std::string base_;
  std::optional<std::string> pin_;
  std::chrono::milliseconds timeout_;
};

// After Split, the address must be https or "http://127.0.0.1:"; anything else fails with
// "server address must be https". Returns the client and the address without its pin.
Result<std::pair<Client, std::string>> MakeClient(std::string_view address,
                                                  std::chrono::milliseconds timeout);

}  // namespace qv::netx
