#pragma once

// The sign-in's cryptography, shared by the program and its server: Ed25519 keys and signatures over
// "quarryvane-auth-v1:" followed by the server's nonce, standard base64, and the ids the server
// derives from a public key.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::shared {

inline constexpr std::string_view kServerName = "quarryvane";
inline constexpr std::string_view kAuthPrefix = "quarryvane-auth-v1:";
inline constexpr size_t kSeedBytes = 32, kPublicKeyBytes = 32, kSignatureBytes = 64;

// The bytes a device signs for a nonce (the raw nonce bytes, not their base64).
std::string AuthMessage(std::string_view nonce);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, padding required, no white space. Empty text is no bytes.
Result<std::string> Base64Decode(std::string_view text);

// `n` bytes from the system's secure random source.
Result<std::string> SecureRandom(size_t n);

// The 32-byte public key of a 32-byte seed.
Result<std::string> PublicKeyOf(std::string_view seed);
// A pure Ed25519 signature (RFC 8032) of `message` with the key made from `seed`.
Result<std::string> Sign(std::string_view seed, std::string_view message);
// True exactly when `signature` is a valid signature of `message` by `public_key`.
bool Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// What the server calls a device: stable for a public key, and revealing nothing usable about it.
std::string DeviceID(std::string_view public_key);
// A short text a person can compare between two screens ("3f2a-91c0-5d7e-b814").
std::string Fingerprint(std::string_view public_key);

}  // namespace qv::shared
