#include "netx/pin.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

namespace qv::netx {
namespace {

thread_local std::string g_failure;

int CheckPin(X509_STORE_CTX* store, void* arg) {
  const std::string& pin = *static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    g_failure = "no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &n) != 1 || n != pin.size() ||
      CRYPTO_memcmp(digest, pin.data(), n) != 0) {
    g_failure = "server certificate does not match the pinned one";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  g_failure.clear();
  return 1;
}

}  // namespace

void PinContext(SSL_CTX* ctx, const std::string* pin) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With verification off the callback's answer would be ignored; it must stay on.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, CheckPin, const_cast<std::string*>(pin));
}

std::string PinFailure() { return std::exchange(g_failure, {}); }

}  // namespace qv::netx
