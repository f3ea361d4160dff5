// The platform-neutral half of the single-instance service: the record's encoding and the hand-over
// request, which speaks plain HTTP to the running copy's local web server.
#include "sys/instance.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "netx/http.h"

namespace qv::sys {

std::string EncodeInstance(const InstanceInfo& info) {
  nlohmann::ordered_json j;
  j["pid"] = info.pid;
  j["port"] = info.port;
  j["key"] = info.key;
  j["exe"] = info.exe;
  j["started"] = info.started;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<InstanceInfo> DecodeInstance(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("instance record: not a JSON object");
  InstanceInfo info;
  auto pid = j.find("pid");
  auto port = j.find("port");
  auto key = j.find("key");
  if (pid == j.end() || !pid->is_number_integer() || port == j.end() || !port->is_number_integer() ||
      key == j.end() || !key->is_string()) {
    return Fail("instance record: missing pid, port or key");
  }
  info.pid = pid->get<int64_t>();
  int64_t p = port->get<int64_t>();
  if (p < 1 || p > 65535) return Fail("instance record: bad port");
  info.port = static_cast<int>(p);
  info.key = key->get<std::string>();
  if (auto exe = j.find("exe"); exe != j.end() && exe->is_string()) info.exe = exe->get<std::string>();
  if (auto started = j.find("started"); started != j.end() && started->is_number_integer()) {
    info.started = started->get<int64_t>();
  }
  return info;
}

Result<InstanceInfo> ReadInstance(const std::filesystem::path& dir) {
  auto bytes = ReadFile(dir / "instance.json");
  if (!bytes) return std::unexpected(bytes.error());
  return DecodeInstance(*bytes);
}

Status Activate(const InstanceInfo& info, std::chrono::milliseconds budget,
                const std::vector<std::string>& args) {
  using Clock = std::chrono::steady_clock;
  netx::Request req;
  // Only ever the loopback address: the record is a file anyone with access to the folder could
  // edit, and the key must not travel elsewhere.
  req.url = fmt::format("http://127.0.0.1:{}/api/instance/activate", info.port);
  req.headers = {{"X-QV-Key", info.key}, {"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"args", args}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = std::chrono::seconds(2);
  req.max_body = 4096;
  if (info.key.find_first_of("\r\n") != std::string::npos) return Fail("instance record: bad key");
  const auto until = Clock::now() + budget;
  Error last{"no time to hand over"};
  while (Clock::now() < until) {
    auto res = netx::Post(req);
    if (res && res->status == 200) return {};
    last = res ? Error{fmt::format("status {}", res->status)} : res.error();
    if (Clock::now() + std::chrono::milliseconds(400) >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return std::unexpected(last);
}

}  // namespace qv::sys
