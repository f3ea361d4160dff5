#pragma once

// The service's plain HTTP answers, apart from the network.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub.h"

namespace qv::qvs {

// An open file whose bytes are the body, read piece by piece while it is sent, so a large download
// never sits in memory whole.
struct FileBody {
  int fd = -1;
  int64_t size = 0;
  FileBody(int f, int64_t n) : fd(f), size(n) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
};

struct HttpAnswer {
  int status = 200;
  std::string type;  // Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const FileBody> file;  // when set, the body in place of `body`
};

struct Site {
  std::filesystem::path gamedata;  // empty: no mirror
  std::filesystem::path releases;  // empty: nothing published
  Hub* hub = nullptr;
};

// `client` identifies the caller's machine (its address) for the pending invite.
HttpAnswer Answer(const Site& site, std::string_view method, std::string_view target,
                  std::string_view if_none_match, const std::string& client);

// The first message of a connection must be a hello signed over this connection's nonce.
Result<Device> CheckHello(std::string_view nonce, std::string_view text);

}  // namespace qv::qvs
