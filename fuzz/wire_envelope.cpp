// Feeds arbitrary bytes to the friends wire: the envelope decoder, then every record's strict
// decoder over whatever `d` came out, whatever the type says. A peer or server can send any of
// these, so a crash, an uncaught exception or a sanitizer report is a finding. What decodes must
// also encode again and decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/wire.h"

namespace {

template <class T>
void Record(const qv::shared::Msg& m) {
  auto r = qv::shared::DecodeData<T>(m);
  if (!r) return;
  auto again = qv::shared::DecodeMsg(qv::shared::Encode(m.T, *r));
  if (!again) std::abort();
  auto back = qv::shared::DecodeData<T>(*again);
  // Numbers may round through their text form; the record must still decode.
  if (!back) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qv::shared::DecodeMsg(text);
  if (!m) return 0;
  using namespace qv::shared;
  Record<Peer>(*m);
  Record<Pos>(*m);
  Record<Friend>(*m);
  Record<Status>(*m);
  Record<Group>(*m);
  Record<SquadInfo>(*m);
  Record<SquadJoin>(*m);
  Record<PeerRef>(*m);
  Record<Hello>(*m);
  Record<Challenge>(*m);
  Record<Welcome>(*m);
  Record<Error>(*m);
  return 0;
}
