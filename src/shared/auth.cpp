/*
 * Builds the messages, signatures, text encodings and key-derived names used to sign a device in.
 * A 32-byte seed is the whole private key: signing and public key extraction each rebuild an
 * OpenSSL key from it and drop that key on return, so no state is kept between calls. A sign-in
 * runs from a random nonce through the prefixed message to a signature, which is checked with the
 * public key alone. Keys, signatures and nonces travel as raw bytes in strings, and base64 is a
 * separate step for the caller.
 */
#include "shared/auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

namespace qv::shared {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";

// Lets unique_ptr release OpenSSL objects, so the early error returns below need no cleanup of
// their own.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length check comes first, so a seed of another size fails with its own message before
// OpenSSL sees it.
Result<Key> PrivateKey(std::string_view seed) {
  if (seed.size() != kSeedBytes) return Fail("device key: wrong length");
  Key k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!k) return Fail("device key: unusable");
  return k;
}

// Hashes prefix and bytes as one string. Different prefixes give unrelated digests for the same
// key, so a fingerprint is not a piece of the device id.
std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view prefix, std::string_view bytes) {
  std::string input(prefix);
  input.append(bytes);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(Bytes(input), input.size(), d.data());
  return d;
}

}  // namespace

std::string AuthMessage(std::string_view nonce) {
  std::string m(kAuthPrefix);
  m.append(nonce);
  return m;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xff would otherwise
    // sign-extend and overwrite the neighbouring bits.
    uint32_t v =
        uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over. "f" becomes 0x660000, whose top two sextets are 25 and 32,
  // giving "Zg" and then two pads.
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("bad base64");
  // Gives the six-bit value, or -1 for anything else. '=' is also -1, which rejects padding
  // anywhere but the end of the last group.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places count as zero bits, so v is always a full 24-bit group.
      int x = k >= 4 - pad ? 0 : value(text[i + k]);
      if (x < 0) return Fail("bad base64");
      v = v << 6 | uint32_t(x);
    }
    // Bits under the padding must be zero, so each byte string has exactly one encoding.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return Fail("bad base64");
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char(v >> 8 & 0xff));
    if (pad < 1) out.push_back(char(v & 0xff));
  }
  return out;
}

Result<std::string> SecureRandom(size_t n) {
  std::string out(n, '\0');
  // Zero bytes skips the generator and succeeds with an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("no secure random source");
  }
  return out;
}

Result<std::string> PublicKeyOf(std::string_view seed) {
  auto key = PrivateKey(seed);
  if (!key) return std::unexpected(key.error());
  std::string pub(kPublicKeyBytes, '\0');
  size_t len = pub.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second check.
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kPublicKeyBytes) {
    return Fail("device key: no public key");
  }
  return pub;
}

Result<std::string> Sign(std::string_view seed, std::string_view message) {
  auto key = PrivateKey(seed);
  if (!key) return std::unexpected(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureBytes, '\0');
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the message must go
  // in through a single EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != kSignatureBytes) {
    return Fail("sign failed");
  }
  return sig;
}

bool Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL may return 0 or a negative value on failure, so only a comparison with 1 is correct.
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

std::string DeviceID(std::string_view public_key) {
  auto d = Digest("quarryvane:v1:device:", public_key);
  std::string out;
  // The first 12 digest bytes become 24 lowercase hex digits.
  for (int i = 0; i < 12; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::string Fingerprint(std::string_view public_key) {
  auto d = Digest("quarryvane:v1:fingerprint:", public_key);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // A hyphen goes before bytes 2, 4 and 6, making four groups of four digits.
    if (i && i % 2 == 0) out.push_back('-');
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

}  // namespace qv::shared
