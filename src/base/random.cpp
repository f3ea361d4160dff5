#include "base/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace qv {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // Without a working random source no key can be made safely; that is not recoverable.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no secure random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace qv
