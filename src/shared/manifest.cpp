/*
 * Builds the two texts that release signatures cover, signs them, and checks a manifest against a
 * public key. ParseManifest looks at JSON shape and field types alone, so its result still has to
 * pass Verify for the installer fields and VerifyApp for the self-update fields. Neither check
 * calls the other. Changing the output of SigningBytes or AppSigningBytes makes signatures issued
 * earlier fail.
 */
#include "shared/manifest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "shared/auth.h"

#ifndef QV_RELEASE_KEY
#define QV_RELEASE_KEY ""
#endif

namespace qv::shared {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

bool BadName(std::string_view name) {
  return name.find_first_of("/\\:") != std::string_view::npos || !name.ends_with(".exe");
}

bool SignatureMatches(const std::string& key, std::string_view sig, std::string_view message) {
  auto bytes = Base64Decode(sig);
  return bytes && Verify(key, message, *bytes);
}

// Strips non-digits at the two ends, so "3-beta" gives 3, while "1rc2" keeps letters in its middle
// and gives 0. A number too large for int64_t gives 0 as well.
int64_t VersionPart(std::string_view part) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!part.empty() && !digit(part.front())) part.remove_prefix(1);
  while (!part.empty() && !digit(part.back())) part.remove_suffix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // "3.4" (a third part keeps the further dots) does not read as a number as a whole.
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

std::array<int64_t, 3> VersionParts(std::string_view v) {
  v = Trim(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = VersionPart(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> PublicKey(std::string_view base64_text) {
  auto bytes = Base64Decode(Trim(base64_text));
  if (!bytes || bytes->size() != kPublicKeyBytes) return std::nullopt;
  return *bytes;
}

std::optional<std::string> PublicKey() { return PublicKey(QV_RELEASE_KEY); }

std::string SigningBytes(const Manifest& m) {
  return std::string(kServerName) + "\n" + m.Version + "\n" + m.File + "\n" + m.SHA256;
}

// Notes can hold line breaks, so they stand last, where a break cannot shift another field.
std::string AppSigningBytes(const Manifest& m) {
  return std::string(kServerName) + "\napp\n" + m.Version + "\n" + m.App + "\n" + m.AppSHA256 + "\n" +
         std::to_string(m.AppSize) + "\n" + m.Notes;
}

qv::Status Verify(const std::optional<std::string>& key, const Manifest& m) {
  if (!key) return Fail("no release key in this build");
  if (!SignatureMatches(*key, m.Sig, SigningBytes(m))) return Fail("update signature is not valid");
  if (BadName(m.File)) return Fail("bad update file name");
  return {};
}

qv::Status VerifyApp(const std::optional<std::string>& key, const Manifest& m) {
  // Comes before the key check, so a release without this file is reported as such even when no
  // key is given.
  if (m.App.empty()) return Fail("this release has no self-update file");
  if (!key) return Fail("no release key in this build");
  if (!SignatureMatches(*key, m.AppSig, AppSigningBytes(m))) return Fail("update signature is not valid");
  if (BadName(m.App) || !m.App.starts_with(kAppPrefix)) return Fail("bad update file name");
  if (m.AppSize < 1 || m.AppSize > kMaxAppSize || m.AppSHA256.size() != 64) {
    return Fail("bad update file size");
  }
  return {};
}

// Arrays compare from the first part on and as numbers, so 10.0.0 beats 9.99.99.
bool Newer(std::string_view a, std::string_view b) { return VersionParts(a) > VersionParts(b); }

std::string ManifestText(const Manifest& m, int indent) {
  nlohmann::ordered_json j = m;
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Manifest> ParseManifest(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("manifest: not JSON");
  auto m = FromJson<Manifest>(j);
  if (!m) return Wrap("manifest", m.error());
  return m;
}

qv::Status SignManifest(std::string_view seed, Manifest& m) {
  auto sig = Sign(seed, SigningBytes(m));
  if (!sig) return std::unexpected(sig.error());
  m.Sig = Base64Encode(*sig);
  // Clears an old signature first, so none stays behind when App is empty. If the second Sign
  // fails, Sig is already replaced and AppSig stays empty.
  m.AppSig.clear();
  if (!m.App.empty()) {
    auto app_sig = Sign(seed, AppSigningBytes(m));
    if (!app_sig) return std::unexpected(app_sig.error());
    m.AppSig = Base64Encode(*app_sig);
  }
  return {};
}

}  // namespace qv::shared
