#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::friends {

// The device's Ed25519 key pair, made from the 32-byte seed in "device.key".
struct Identity {
  std::string Pub;   // 32 bytes
  std::string Priv;  // 64 bytes: the seed followed by the public key

  // A signature of `message` (64 bytes).
  Result<std::string> Sign(std::string_view message) const;
};

// Reads "device.key" from the data folder; when it is missing, unreadable or not exactly 32 bytes,
// makes a new key pair and writes its seed there (folder 0700, file 0600), replacing the old file.
// Program start reports a failure as "Quarry Vane can't create its device key: " + the message.
Result<Identity> LoadIdentity(const std::filesystem::path& data_folder);

}  // namespace qv::friends
