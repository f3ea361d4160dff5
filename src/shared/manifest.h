#pragma once

// Release manifests: the exact bytes each signature covers, checking them against the release key
// built into the program, and version order. The server signs with the same functions it is checked
// with, so the two sides cannot drift apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/wire.h"

namespace qv::shared {

inline constexpr int64_t kMaxAppSize = 209715200;  // 200 MiB
inline constexpr std::string_view kAppPrefix = "QuarryVane-";

// The release key built into this program (the build setting QV_RELEASE_KEY), or none.
std::optional<std::string> PublicKey();
// The 32 key bytes of base64 text (white space around it ignored), or none.
std::optional<std::string> PublicKey(std::string_view base64_text);

// "quarryvane\n<version>\n<file>\n<sha256>", what `sig` signs.
std::string SigningBytes(const Manifest& m);
// "quarryvane\napp\n<version>\n<app>\n<appSha256>\n<appSize>\n<notes>", what `appSig` signs.
std::string AppSigningBytes(const Manifest& m);

// The installer's signature and file name.
qv::Status Verify(const std::optional<std::string>& key, const Manifest& m);
// The self-update file's presence, signature, name, size and hash form.
qv::Status VerifyApp(const std::optional<std::string>& key, const Manifest& m);

// True when version `a` is newer than version `b`.
bool Newer(std::string_view a, std::string_view b);

// The manifest as the program and its server write it, keys in the documented order; `indent` as
// for nlohmann::json::dump.
std::string ManifestText(const Manifest& m, int indent = -1);
Result<Manifest> ParseManifest(std::string_view text);

// Fills `sig` (and `appSig` when the release carries a self-update file) with the key made from `seed`.
qv::Status SignManifest(std::string_view seed, Manifest& m);

}  // namespace qv::shared
