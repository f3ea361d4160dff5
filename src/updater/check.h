#pragma once

// Asking the server for its current release, and deciding whether a release is for self-install.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/manifest.h"
#include "shared/wire.h"

namespace qv::updater {

// A server address as the settings hold it: "https://host[:port][/path]" or, on this PC only,
// "http://127.0.0.1:port", optionally followed by "#pin=" and the certificate's SHA-256 in hex.
struct Server {
  std::string base;  // without the pin and without trailing "/"
  std::string pin;   // 64 lower-case hex digits, or empty
};
Result<Server> ParseServer(std::string_view address);

struct CheckResult {
  shared::Manifest manifest;  // empty when the server publishes nothing
  bool newer = false;
};

// GET base + "/api/update", verified with `key` (the built-in release key unless given).
Result<CheckResult> Check(std::string_view address, std::string_view current_version,
                          std::stop_token stop = {},
                          const std::optional<std::string>& key = shared::PublicKey());

// Newer, valid for self-update, not rolled back before and not failed three times.
bool Wanted(const std::filesystem::path& data_dir, std::string_view current_version,
            const shared::Manifest& m, const std::optional<std::string>& key = shared::PublicKey());

}  // namespace qv::updater
