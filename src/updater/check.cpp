#include "updater/check.h"

#include <algorithm>
#include <cctype>

#include "updater/client.h"
#include "updater/state.h"

namespace qv::updater {

Result<Server> ParseServer(std::string_view address) {
  Server s;
  std::string_view base = address;
  if (size_t hash = address.find("#pin="); hash != std::string_view::npos) {
    std::string_view pin = address.substr(hash + 5);
    if (pin.size() != 64 || !std::ranges::all_of(pin, [](char c) { return std::isxdigit(uint8_t(c)); })) {
      return Fail("bad certificate pin");
    }
    s.pin.resize(64);
    std::ranges::transform(pin, s.pin.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
    base = address.substr(0, hash);
  }
  if (!base.starts_with("https://") && !base.starts_with("http://127.0.0.1:")) {
    return Fail("server address must be https");
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  s.base = std::string(base);
  return s;
}

// A pinned address trusts exactly the certificate with that digest, in place of the usual chain
// and host-name checks; plain loopback http has no certificate to pin.
netx::Request ServerRequest(const Server& server, std::string path, std::string_view version,
                            std::chrono::milliseconds timeout) {
  netx::Request r;
  r.url = server.base + path;
  r.timeout = timeout;
  r.headers = {{"User-Agent", "QuarryVane/" + std::string(version)}};
  if (!server.pin.empty() && server.base.starts_with("https://")) {
    for (size_t i = 0; i + 1 < server.pin.size(); i += 2) {
      r.pin.push_back(char(std::stoi(server.pin.substr(i, 2), nullptr, 16)));
    }
  }
  return r;
}

Result<CheckResult> Check(std::string_view address, std::string_view current_version, std::stop_token stop,
                          const std::optional<std::string>& key) {
  auto server = ParseServer(address);
  if (!server) return std::unexpected(server.error());
  netx::Request req = ServerRequest(*server, "/api/update", current_version, std::chrono::seconds(15));
  req.max_body = 1048576;
  auto res = netx::Get(req, stop);
  if (!res) return std::unexpected(res.error());
  if (res->status == 204) return CheckResult{};
  if (res->status != 200) return Fail("update check: " + std::to_string(res->status));
  auto m = shared::ParseManifest(res->body);
  if (!m) return std::unexpected(m.error());
  if (auto v = shared::Verify(key, *m); !v) return std::unexpected(v.error());
  bool newer = shared::Newer(m->Version, current_version);
  return CheckResult{std::move(*m), newer};
}

bool Wanted(const std::filesystem::path& data_dir, std::string_view current_version,
            const shared::Manifest& m, const std::optional<std::string>& key) {
  if (!shared::Newer(m.Version, current_version)) return false;
  if (!shared::VerifyApp(key, m)) return false;
  State s = LoadState(data_dir);
  if (s.Skip == m.Version) return false;
  if (s.FailOf == m.Version && s.Fails >= 3) return false;
  return true;
}

}  // namespace qv::updater
