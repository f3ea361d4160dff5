// Feeds arbitrary bytes to the server's sign-in check as a connection's first message, against a
// fixed nonce. Outside input: nothing may crash, throw or leak, and nothing but a hello validly
// signed over that nonce may pass (the fuzzer cannot forge Ed25519, so a pass is a finding unless
// it carries the one signature the seed corpus was made with).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "routes.h"
#include "shared/auth.h"
#include "shared/wire.h"

namespace {

// Fixed so the seed hellos, signed over it, reach the signature check and past it.
constexpr std::string_view kNonce = "qv-fuzz-nonce-0123456789abcdef!!";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto device = qv::qvs::CheckHello(kNonce, text);
  if (!device) return 0;
  // A pass must carry a signature that really verifies, and the cleaned fields must hold.
  auto m = qv::shared::DecodeMsg(text);
  auto hello = qv::shared::DecodeData<qv::shared::Hello>(*m);
  auto pub = qv::shared::Base64Decode(hello->Pub);
  auto sig = qv::shared::Base64Decode(hello->Sig);
  if (!qv::shared::Verify(*pub, qv::shared::AuthMessage(kNonce), *sig)) std::abort();
  if (device->name.empty() || device->id != qv::shared::DeviceID(*pub)) std::abort();
  if (!device->color.empty() && device->color.size() != 7) std::abort();
  return 0;
}
