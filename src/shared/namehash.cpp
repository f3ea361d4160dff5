/*
 * Derives stable hex keys: ProfileKey tags the account id and passes it to NameHash, which
 * normalises the text before hashing.
 */
#include "shared/namehash.h"

#include <openssl/sha.h>

namespace qv::shared {

namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string NameHash(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string input = "quarryvane:v1:name:";
  input.reserve(input.size() + text.size());
  // Folds ASCII letters only; bytes of other letters pass unchanged, so "É" and "é" get different
  // hashes.
  for (unsigned char c : text) input.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  // Uses half of the 32 digest bytes, high four bits first, so 0x0c becomes "0c".
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string ProfileKey(std::string_view account) {
  if (account.empty()) return "default";
  return NameHash("aid:" + std::string(account));
}

}  // namespace qv::shared
