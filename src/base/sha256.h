#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// SHA-256 fed piece by piece, so a file is hashed while it streams past.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; call once.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FileDigest {
  std::string sha256;  // lower-case hexadecimal
  int64_t size = 0;
};

// Streams the file through SHA-256 in fixed-size pieces.
Result<FileDigest> HashFile(const std::filesystem::path& path);

}  // namespace qv
