#pragma once

// Certificate pinning for TLS clients: the server's own certificate must hash to the pin.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::netx {

// Makes every connection from `ctx` accept exactly the servers whose first certificate's DER bytes
// hash (SHA-256) to `pin` (32 bytes), compared in constant time. This replaces the chain and
// host-name checks, so a self-signed server can be trusted by its digest. Also requires TLS 1.2.
// `pin` must outlive `ctx`.
void PinContext(SSL_CTX* ctx, const std::string* pin);

// The failure text of the last pin check on this thread (empty when it passed), and forgets it.
std::string PinFailure();

}  // namespace qv::netx
