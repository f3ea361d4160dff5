/*
 * Fetches the pending invite over HTTP and checks each JSON field's type before copying it, so a
 * malformed record gives an error and not a partly filled Invite.
 */
#include "friends/invite.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "netx/address.h"

namespace qv::friends {

Result<Invite> PendingInvite(std::stop_token stop, std::string_view server) {
  // One exchange of at most 6 s; the caller's overall 10 s budget holds it with room to spare.
  auto made = netx::MakeClient(server, std::chrono::seconds(6));
  if (!made) return std::unexpected(made.error());
  auto r = made->first.Get("/api/pending-invite", {}, stop);
  if (!r) return Fail("pending invite: " + r.error().message);
  if (r->status != 200) return Invite{};
  // With exceptions off, a body that doesn't parse becomes a discarded value, which is_object
  // rejects as well.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return Fail("pending invite: not a JSON object");
  Invite inv;
  // A missing or null code leaves the field empty, which callers read as no invite.
  if (auto c = j.find("code"); c != j.end() && !c->is_null()) {
    if (!c->is_string()) return Fail("pending invite: code is not text");
    inv.code = c->get<std::string>();
  }
  if (auto m = j.find("members"); m != j.end() && !m->is_null()) {
    if (!m->is_array()) return Fail("pending invite: members is not a list");
    for (auto& name : *m) {
      if (!name.is_string()) return Fail("pending invite: a member is not text");
      inv.members.push_back(name.get<std::string>());
    }
  }
  return inv;
}

}  // namespace qv::friends
