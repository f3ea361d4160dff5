#include "netx/http.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <thread>

#include "netx/test_server.h"

namespace qv::netx {
namespace {

using qv::testing::HttpReply;
using qv::testing::TestServer;
using namespace std::chrono_literals;

TEST(HttpGetTest, StatusHeadersAndBody) {
  TestServer server([](const std::string& req) {
    if (req.starts_with("GET /missing ")) return HttpReply(404, "nope");
    return HttpReply(200, "{\"a\":1}", "ETag: \"v1\"\r\n");
  });
  auto ok = Get({.url = server.Url("/data/x?y=1"), .headers = {{"User-Agent", "Probe/1"}}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"a\":1}");
  EXPECT_EQ(ok->Header("etag"), "\"v1\"");
  EXPECT_FALSE(ok->truncated);
  std::string sent = server.received().at(0);
  EXPECT_TRUE(sent.starts_with("GET /data/x?y=1 HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("User-Agent: Probe/1\r\n"), std::string::npos) << sent;

  auto missing = Get({.url = server.Url("/missing")});
  ASSERT_TRUE(missing) << "a status is a reply, not a transport error";
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpGetTest, BodyIsCutAtTheCap) {
  TestServer server([](const std::string&) { return HttpReply(200, std::string(300000, 'x')); });
  auto r = Get({.url = server.Url("/big"), .max_body = 100000});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_TRUE(r->truncated);
}

TEST(HttpGetTest, TransportFailures) {
  TestServer hanging([](const std::string&) { return qv::testing::Reply(""); });
  auto start = std::chrono::steady_clock::now();
  auto slow = Get({.url = hanging.Url("/"), .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto cancelled = Get({.url = hanging.Url("/"), .timeout = 5s}, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos);

  int closed_port = 0;
  {
    TestServer gone([](const std::string&) { return HttpReply(200, ""); });
    closed_port = gone.port();
  }
  EXPECT_FALSE(Get({.url = fmt::format("http://127.0.0.1:{}/", closed_port)}));
  EXPECT_FALSE(Get({.url = "ftp://example.com/x"}));
  EXPECT_FALSE(Get({.url = hanging.Url("/"), .headers = {{"X", "a\r\nInjected: 1"}}}));
}

// A moved service answers with a redirect: followed up to the limit, only on https or to this machine,
// and credentials stay with the host they were meant for.
TEST(HttpGetTest, FollowsRedirectsWithinTheRules) {
  TestServer server([](const std::string& req) {
    auto hop = [](std::string_view to) { return HttpReply(302, "", fmt::format("Location: {}\r\n", to)); };
    if (req.starts_with("GET /chain/")) {
      int n = std::stoi(req.substr(11));
      return n == 0 ? HttpReply(200, "end of chain") : hop(fmt::format("/chain/{}", n - 1));
    }
    if (req.starts_with("GET /old/a ")) return hop("new?x=1");  // relative to the folder
    if (req.starts_with("GET /old/new?x=1 ")) return HttpReply(200, "moved");
    if (req.starts_with("GET /off-tls ")) return hop("http://example.invalid/x");
    return HttpReply(200, "landed");
  });
  const std::string other_host = fmt::format("http://localhost:{}/landed", server.port());
  TestServer relay(
      [&](const std::string&) { return HttpReply(301, "", fmt::format("Location: {}\r\n", other_host)); });
  struct Case {
    std::string url;
    int redirects;
    int status;          // 0: an error
    std::string result;  // the body, or part of the error
  };
  const Case cases[] = {
      {server.Url("/old/a"), 5, 200, "moved"},
      {server.Url("/chain/5"), 5, 200, "end of chain"},
      {server.Url("/chain/6"), 5, 0, "too many redirects"},
      {server.Url("/chain/1"), 0, 302, ""},
      {server.Url("/off-tls"), 5, 0, "refused"},
      {relay.Url("/"), 5, 200, "landed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Get({.url = c.url,
                  .headers = {{"Authorization", "secret"}, {"User-Agent", "Probe/1"}},
                  .max_redirects = c.redirects});
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.result), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.result);
  }
  // The hop to another host kept the user agent and dropped the credential.
  std::string last = server.received().back();
  EXPECT_TRUE(last.starts_with("GET /landed ")) << last;
  EXPECT_NE(last.find("User-Agent: Probe/1"), std::string::npos);
  EXPECT_EQ(last.find("Authorization"), std::string::npos) << last;
}

TEST(ResolveUrlTest, LocationForms) {
  const std::string base = "https://a.example:8443/dir/file?q=1";
  const std::pair<const char*, const char*> cases[] = {
      {"https://b.example/x", "https://b.example/x"},
      {"//c.example/y", "https://c.example/y"},
      {"/root", "https://a.example:8443/root"},
      {"sibling", "https://a.example:8443/dir/sibling"},
      {"?p=2", "https://a.example:8443/dir/file?p=2"},
      {"/path?next=http://x", "https://a.example:8443/path?next=http://x"},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(ResolveUrl(base, location).value(), want) << location;
}

TEST(ParseUrlTest, Forms) {
  struct Case {
    const char* url;
    bool ok;
    const char *scheme, *host, *port, *target;
  };
  const Case cases[] = {
      {"https://json.example.dev/regular/maps", true, "https", "json.example.dev", "443", "/regular/maps"},
      {"http://127.0.0.1:8080", true, "http", "127.0.0.1", "8080", "/"},
      {"HTTP://h/a?b=c#frag", true, "http", "h", "80", "/a?b=c"},
      {"http://[::1]:9/x", true, "http", "::1", "9", "/x"},
      {"http://h?q", true, "http", "h", "80", "/?q"},
      {"h/x", false},
      {"http://:80/x", false},
      {"http://h:99999999/", false},
      {"http://user@h/", false},
      {"http://h/a b", false},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// A self-signed certificate for 127.0.0.1, made fresh for each run.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  explicit SelfSigned(const char* san = "IP:127.0.0.1") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loopback"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, {NID_basic_constraints, "CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Serves one TLS connection per accepted socket on a loopback port.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          char buf[4096];
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
          }
          std::string reply = HttpReply(200, "secure");
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string Url() const { return fmt::format("https://127.0.0.1:{}/x", port_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpGetTest, HttpsVerifiesThePeer) {
  SelfSigned id;
  TlsServer server(id);
  auto untrusted = Get({.url = server.Url(), .timeout = 3s});
  EXPECT_FALSE(untrusted) << "a certificate outside the trust store must be refused";

  auto trusted = Get({.url = server.Url(), .timeout = 3s, .ca_pem = id.pem});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "secure");

  SelfSigned other;
  auto wrong = Get({.url = server.Url(), .timeout = 3s, .ca_pem = other.pem});
  EXPECT_FALSE(wrong);
}

std::string Digest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

TEST(HttpGetTest, APinReplacesTheUsualChecks) {
  // Issued for another host and trusted by nobody: only the pin can vouch for it.
  SelfSigned elsewhere("DNS:elsewhere.example");
  TlsServer server(elsewhere);
  EXPECT_FALSE(Get({.url = server.Url(), .timeout = 3s, .ca_pem = elsewhere.pem}))
      << "wrong host without a pin";

  auto pinned = Get({.url = server.Url(), .timeout = 3s, .pin = Digest(elsewhere.cert)});
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ(pinned->body, "secure");

  SelfSigned other;
  auto wrong = Get({.url = server.Url(), .timeout = 3s, .pin = Digest(other.cert)});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("server certificate does not match the pinned one"), std::string::npos)
      << wrong.error().message;
}

}  // namespace
}  // namespace qv::netx
