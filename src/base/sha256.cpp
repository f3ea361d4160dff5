/*
 * Computes SHA-256 digests with OpenSSL's EVP calls, fed in pieces or read from a file 256 KiB at
 * a time. The constructor starts the digest, so Update can follow at once, and HexDigest finishes
 * it; HashFile runs that same sequence over a descriptor.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/posix.h"

namespace qv {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Result<FileDigest> HashFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path.string() + ": " + std::strerror(errno));
  Sha256 hash;
  FileDigest out;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before close, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return Fail("read " + path.string() + ": " + why);
    }
    if (n == 0) break;
    hash.Update({buf.data(), static_cast<size_t>(n)});
    // An empty file leaves this at 0.
    out.size += n;
  }
  ::close(fd);
  out.sha256 = hash.HexDigest();
  return out;
}

}  // namespace qv
