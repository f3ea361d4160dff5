/*
 * Turns a server address as typed into a client bound to it. Split separates the optional pin from
 * the address, MakeClient then applies the scheme rule, and Get puts the path behind the stored
 * base and passes the pin and timeout on with each request.
 */
#include "netx/address.h"

namespace qv::netx {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and get trimmed like
// spaces.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<SplitAddress> Split(std::string_view address) {
  address = Trim(address);
  SplitAddress out;
  if (size_t at = address.find("#pin="); at != std::string_view::npos) {
    std::string_view hex = address.substr(at + 5);
    if (hex.size() != 64) return Fail("bad certificate pin");
    std::string pin;
    for (size_t i = 0; i < 64; i += 2) {
      int hi = Hex(hex[i]), lo = Hex(hex[i + 1]);
      if (hi < 0 || lo < 0) return Fail("bad certificate pin");
      // Two digits make one byte: "a1" gives 10 << 4 | 1, which is 0xa1, so 64 digits become 32
      // raw bytes.
      pin.push_back(static_cast<char>(hi << 4 | lo));
    }
    out.pin = std::move(pin);
    address = address.substr(0, at);
  }
  while (address.ends_with('/')) address.remove_suffix(1);
  out.address = std::string(address);
  return out;
}

Result<Response> Client::Get(std::string_view path, Headers headers, std::stop_token stop) const {
  Request req{.url = base_ + std::string(path), .headers = std::move(headers), .timeout = timeout_};
  if (pin_) req.pin = *pin_;
  return netx::Get(req, stop);
}

Result<std::pair<Client, std::string>> MakeClient(std::string_view address,
                                                  std::chrono::milliseconds timeout) {
  auto split = Split(address);
  if (!split) return std::unexpected(split.error());
  if (!split->address.starts_with("https://") && !split->address.starts_with("http://127.0.0.1:")) {
    return Fail("server address must be https");
  }
  std::optional<std::string> pin = split->address.starts_with("https://") ? split->pin : std::nullopt;
  return std::pair{Client(split->address, std::move(pin), timeout), split->address};
}

}  // namespace qv::netx
