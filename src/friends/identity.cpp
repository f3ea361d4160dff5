#include "friends/identity.h"

#include "base/files.h"
#include "base/posix.h"
#include "shared/auth.h"

namespace qv::friends {
namespace {

Result<Identity> FromSeed(const std::string& seed) {
  auto pub = shared::PublicKeyOf(seed);
  if (!pub) return std::unexpected(pub.error());
  return Identity{.Pub = *pub, .Priv = seed + *pub};
}

}  // namespace

Result<std::string> Identity::Sign(std::string_view message) const {
  if (Priv.size() != 64) return Fail("device key: missing");
  return shared::Sign(std::string_view(Priv).substr(0, shared::kSeedBytes), message);
}

Result<Identity> LoadIdentity(const std::filesystem::path& data_folder) {
  const auto file = data_folder / "device.key";
  if (auto seed = ReadFile(file); seed && seed->size() == shared::kSeedBytes) {
    if (auto id = FromSeed(*seed)) return id;
  }
  // Missing, unreadable or of another length: a new identity, whose friends must consent again.
  auto seed = shared::SecureRandom(shared::kSeedBytes);
  if (!seed) return std::unexpected(seed.error());
  auto id = FromSeed(*seed);
  if (!id) return std::unexpected(id.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(data_folder, ec)) {
    if (auto made = MakeDirs(data_folder); !made) return std::unexpected(made.error());
    // Only the folder we made is narrowed; a folder the user chose keeps its permissions.
    if (::chmod(data_folder.c_str(), 0700) != 0) return Fail("chmod " + data_folder.string());
  }
  // The helper writes the temporary file owner-only, so the seed is never readable by others.
  if (auto written = WriteFileAtomic(file, *seed); !written) return std::unexpected(written.error());
  return id;
}

}  // namespace qv::friends
