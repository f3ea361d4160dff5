#pragma once

// Tests only: a self-signed certificate made fresh for a run, written as PEM files for a server to
// load, with its text and its pin (the SHA-256 of its DER form, in hex) for clients to trust.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace qv::testing {

struct CertificateFiles {
  std::filesystem::path cert, key;
  std::string pem;
  std::string der_digest;

  explicit CertificateFiles(const std::filesystem::path& dir, const char* san = "IP:127.0.0.1") {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qv test"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, pkey, EVP_sha256());
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    pem = ReadFile(cert).value_or("");
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) der_digest += {kHex[md[i] >> 4], kHex[md[i] & 15]};
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
};

}  // namespace qv::testing
