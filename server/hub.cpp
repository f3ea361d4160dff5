/*
 * Tracks which devices are online, who is friends with whom and who shares a squad, and turns each
 * device's messages into messages for others. SignIn starts a device's live state, Handle applies
 * its messages and SignOut ends it; friendships, pair answers and squads outlast the connection.
 * Methods ending in Locked need mu_ held, and those given an Out list only queue into it. SignIn,
 * SignOut and Handle pass that list to Deliver after releasing the lock. Friendship takes two
 * steps: MatchLocked offers a pair, and ConsentLocked records each side's answer.
 */
#include "hub.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/log.h"
#include "shared/auth.h"

namespace qv::qvs {
namespace {

using Message = std::shared_ptr<const std::string>;

// Encodes once into an immutable shared string, so one message can go to many devices without
// copying its text.
template <class T>
Message Make(std::string_view type, const T& payload) {
  return std::make_shared<const std::string>(shared::Encode(type, payload));
}

Message Refusal(std::string code, std::string text) {
  return Make("error", shared::Error{std::move(code), std::move(text)});
}

// Exactly 32 lowercase hex digits; uppercase is refused, since keys are later compared as plain
// text.
bool IsKey(std::string_view s) {
  return s.size() == 32 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsColor(std::string_view s) {
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The first `n` characters of UTF-8 text, never splitting one.
std::string CutChars(std::string_view s, size_t n) {
  // Each pass takes one lead byte and the continuation bytes (10xxxxxx) after it. For "aéb" and n
  // = 2 it stops at i = 3, because é takes two bytes.
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

// The unsigned casts matter: where char is signed, UTF-8 bytes from 0x80 up would be negative and
// get trimmed as blanks.
std::string Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// A map key is a short normalized name; anything else is not relayed.
bool IsMapName(std::string_view s) {
  // An empty name passes too, as all_of holds for no characters.
  return s.size() <= 64 && std::ranges::all_of(s, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool Finite(const shared::Pos& p) {
  return std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z) && std::isfinite(p.Yaw);
}

// Readable without ambiguity when typed from a screen: no 0/O or 1/I.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

// Turns the claims of a hello into the device record the hub keeps. A malformed color or key is
// left empty rather than refusing the device.
Device CleanDevice(std::string id, std::string fp, const shared::Hello& hello) {
  Device d{.id = std::move(id), .fp = std::move(fp)};
  std::string name = Trim(hello.Name);
  // Control characters would let a name forge lines in a log or a page.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; });
  // Cut after the control characters are gone, so they do not use up the 24 characters.
  d.name = CutChars(name, 24);
  if (d.name.empty()) d.name = "Player";
  if (IsColor(hello.Color)) d.color = hello.Color;
  // Without a key the device is never matched: MatchLocked returns at once, and no valid group
  // member equals an empty key.
  if (IsKey(hello.NameHash)) d.key = hello.NameHash;
  return d;
}

// Makes typed codes comparable: "ab-cd 2" becomes "ABCD2". Any other character, or a length
// outside 4 to 12, gives an empty string.
std::string Hub::NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
    out.push_back(c);
  }
  return out.size() >= 4 && out.size() <= 12 ? out : std::string();
}

// Orders the two ids so that both devices reach the same pairs_ entry. The order also fixes which
// yes slot belongs to whom: 0 for the first id, 1 for the second.
std::pair<std::string, std::string> Hub::PairKey(const std::string& a, const std::string& b) {
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

// An id not in known_ still gives a peer, with only its ID and Via filled in.
shared::Peer Hub::PeerOfLocked(const std::string& id, const char* via) const {
  shared::Peer p{.ID = id};
  if (auto it = known_.find(id); it != known_.end()) {
    p.Name = it->second.name;
    p.Color = it->second.color;
    p.Fingerprint = it->second.fp;
  }
  p.Via = via;
  return p;
}

std::vector<std::string> Hub::OnlineFriendsLocked(const std::string& id) const {
  std::vector<std::string> out;
  if (auto it = friends_.find(id); it != friends_.end()) {
    for (const auto& other : it->second) {
      if (live_.contains(other)) out.push_back(other);
    }
  }
  return out;
}

// Builds what friends see of a device, or nothing while it is offline or has sent neither a status
// nor a position.
std::optional<std::string> Hub::FriendMessageLocked(const std::string& id) const {
  auto it = live_.find(id);
  if (it == live_.end() || (!it->second.status && !it->second.pos)) return std::nullopt;
  shared::Peer p = PeerOfLocked(id, "group");
  shared::Friend f{.ID = p.ID,
                   .Name = p.Name,
                   .Color = p.Color,
                   .Fingerprint = p.Fingerprint,
                   .Via = p.Via,
                   .Since = it->second.since};
  const Live& l = it->second;
  if (l.status) {
    f.Map = l.status->Map;
    f.Raid = l.status->Raid;
  }
  // A status outside a raid hides a stored position; a position with no status yet counts as being
  // in a raid. After a status for customs with Raid false, a position on woods leaves the map at
  // customs and sends no Pos.
  if (l.pos && (!l.status || l.status->Raid)) {
    f.Map = l.pos->Map;
    f.Raid = true;
    f.Pos = l.pos;
  }
  return shared::Encode("friend", f);
}

// An unknown code gives a squad with no members, which is what a leaver is sent once the squad is
// gone.
shared::SquadInfo Hub::SquadInfoLocked(const std::string& code) const {
  shared::SquadInfo s{.Code = code};
  if (auto it = squads_.find(code); it != squads_.end()) {
    for (const auto& id : it->second) s.Members.push_back(PeerOfLocked(id, ""));
  }
  return s;
}

void Hub::SendSquadLocked(const std::string& code, Out& out) const {
  auto msg = Make("squad", SquadInfoLocked(code));
  if (auto it = squads_.find(code); it != squads_.end()) {
    for (const auto& id : it->second) out.emplace_back(id, msg);
  }
}

void Hub::Deliver(Out& out) {
  for (auto& [id, msg] : out) presence_.Deliver(id, std::move(msg));
  out.clear();
}

void Hub::SignIn(const Device& device, std::shared_ptr<Link> link) {
  Out out;
  std::shared_ptr<Link> replaced;
  {
    std::lock_guard lock(mu_);
    known_[device.id] = device;
    // Signing in again starts afresh: an earlier status and position are dropped.
    live_[device.id] = Live{.since = NowMillis()};
    replaced = presence_.Attach(device, link);
    shared::Welcome w{.ID = device.id};
    for (const auto& [code, members] : squads_) {
      if (std::ranges::find(members, device.id) != members.end()) w.Squads.push_back(SquadInfoLocked(code));
    }
    // Queued ahead of the peer messages, so the welcome comes first in the list.
    out.emplace_back(device.id, Make("welcome", w));
    for (const auto& other : OnlineFriendsLocked(device.id)) {
      if (other == device.id) continue;
      out.emplace_back(device.id, Make("peer_on", PeerOfLocked(other, "group")));
      if (auto f = FriendMessageLocked(other))
        out.emplace_back(device.id, std::make_shared<const std::string>(*f));
      out.emplace_back(other, Make("peer_on", PeerOfLocked(device.id, "group")));
    }
  }
  // Closed only once mu_ is released.
  if (replaced && replaced != link) replaced->Close();
  Deliver(out);
}

void Hub::SignOut(const std::string& id, const Link* link) {
  Out out;
  {
    std::lock_guard lock(mu_);
    // When Detach answers false, nothing changes: the live state stays and no friend hears
    // peer_off.
    if (!presence_.Detach(id, link)) return;
    live_.erase(id);
    auto gone = Make("peer_off", shared::PeerRef{id});
    for (const auto& other : OnlineFriendsLocked(id)) out.emplace_back(other, gone);
  }
  Deliver(out);
}

// Each side is told that the other is present before it gets the other's status or position.
void Hub::MeetLocked(const std::string& a, const std::string& b, Out& out) {
  out.emplace_back(a, Make("peer_on", PeerOfLocked(b, "group")));
  out.emplace_back(b, Make("peer_on", PeerOfLocked(a, "group")));
  if (auto f = FriendMessageLocked(b)) out.emplace_back(a, std::make_shared<const std::string>(*f));
  if (auto f = FriendMessageLocked(a)) out.emplace_back(b, std::make_shared<const std::string>(*f));
}

// Offers friendship between this device and each device whose key its group names, provided that
// device's group names this one's key in return.
void Hub::MatchLocked(const std::string& id, Out& out) {
  const std::string& key = known_[id].key;
  if (key.empty()) return;
  for (const auto& member : presence_.Members(id)) {
    if (member == key) continue;
    for (const Device& other : presence_.WithKey(member)) {
      if (other.id == id) continue;
      auto theirs = presence_.Members(other.id);
      if (std::ranges::find(theirs, key) == theirs.end()) continue;  // both groups must name each other
      auto pk = PairKey(id, other.id);
      Pair& pair = pairs_[pk];
      // ConsentLocked accepts answers only for pairs marked here, so a device cannot befriend an
      // id it was never offered.
      pair.asked = true;
      if (pair.yes[0] && pair.yes[1]) continue;  // friends already
      for (int side = 0; side < 2; ++side) {
        // A side that has said yes is not asked again; one that declined or has not answered is
        // asked at each new match.
        if (pair.yes[side]) continue;
        const std::string& to = side == 0 ? pk.first : pk.second;
        const std::string& from = side == 0 ? pk.second : pk.first;
        out.emplace_back(to, Make("peer_request", PeerOfLocked(from, "group")));
      }
    }
  }
}

void Hub::ConsentLocked(const std::string& id, const std::string& other, bool yes, Out& out) {
  if (other == id) return;
  auto pk = PairKey(id, other);
  auto it = pairs_.find(pk);
  if (it == pairs_.end() || !it->second.asked) {
    log::Write("consent for a peer never offered, ignored");
    return;
  }
  Pair& pair = it->second;
  bool were = pair.yes[0] && pair.yes[1];
  // Only the sender's own slot changes. If a friend declines, the other side's yes stays, so a
  // later accept from the decliner alone restores the friendship.
  pair.yes[pk.first == id ? 0 : 1] = yes;
  bool are = pair.yes[0] && pair.yes[1];
  if (are) {
    friends_[id].insert(other);
    friends_[other].insert(id);
  } else {
    friends_[id].erase(other);
    friends_[other].erase(id);
  }
  const bool both_online = live_.contains(id) && live_.contains(other);
  // Only a change is announced, so a repeated accept sends nothing. If one side is offline, SignIn
  // introduces them when it returns.
  if (!were && are && both_online) MeetLocked(id, other, out);
  if (were && !are && both_online) {
    out.emplace_back(id, Make("peer_off", shared::PeerRef{other}));
    out.emplace_back(other, Make("peer_off", shared::PeerRef{id}));
  }
}

// Online friends all share one encoded message; with nothing to show, none is sent.
void Hub::RelayLocked(const std::string& id, Out& out) {
  auto f = FriendMessageLocked(id);
  if (!f) return;
  auto msg = std::make_shared<const std::string>(std::move(*f));
  for (const auto& other : OnlineFriendsLocked(id)) out.emplace_back(other, msg);
}

void Hub::SquadLocked(const std::string& id, const shared::Msg& m, Out& out) {
  if (m.T == "squad_create") {
    // Squads are stored by code only, so a device's own are counted by searching every member
    // list.
    size_t mine = std::ranges::count_if(
        squads_, [&](const auto& s) { return std::ranges::find(s.second, id) != s.second.end(); });
    if (mine >= kSquadsPerDevice) {
      out.emplace_back(id, Refusal("squad_limit", "You are in too many squads. Leave one first."));
      return;
    }
    std::string code;
    do {
      auto bytes = shared::SecureRandom(8);
      if (!bytes) {
        out.emplace_back(id, Refusal("internal", "The server could not make a squad. Try again."));
        return;
      }
      code.clear();
      // The alphabet has 32 characters and 256 is a multiple of 32, so each is equally likely.
      // Byte 35 gives index 3, "D". Eight bytes make an eight-character code, within the lengths
      // NormalizeCode accepts.
      for (unsigned char b : *bytes) code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
    } while (squads_.contains(code));
    squads_[code] = {id};
    SendSquadLocked(code, out);
    return;
  }
  auto join = shared::DecodeData<shared::SquadJoin>(m);
  if (!join) return;
  // A malformed code becomes empty, matches no squad and takes the same path as an unknown one.
  std::string code = NormalizeCode(join->Code);
  auto it = squads_.find(code);
  if (m.T == "squad_join") {
    if (it == squads_.end()) {
      out.emplace_back(id, Refusal("squad_unknown", "There is no squad with that code."));
      return;
    }
    auto& members = it->second;
    // Joining again adds no second entry and skips the size check, so a member of a full squad
    // simply gets the squad sent again.
    if (std::ranges::find(members, id) == members.end()) {
      if (members.size() >= kSquadSize) {
        out.emplace_back(id, Refusal("squad_full", "That squad is full (5 players)."));
        return;
      }
      members.push_back(id);
    }
    SendSquadLocked(code, out);
    return;
  }
  // squad_leave: the leaver hears the squad without itself, so it drops the squad even if the code
  // was already gone.
  if (it != squads_.end()) {
    std::erase(it->second, id);
    SendSquadLocked(code, out);
  }
  shared::SquadInfo left = SquadInfoLocked(code);
  // A code that could not be normalized goes back as it was typed, so the leaver can recognize it.
  left.Code = code.empty() ? join->Code : code;
  out.emplace_back(id, Make("squad", left));
  // Erased last, since the iterator is used until here; a squad ends with its last member.
  if (it != squads_.end() && it->second.empty()) squads_.erase(it);
}

// Applies one message from a signed-in device. Undecodable or invalid messages and unknown types
// are dropped without an answer.
void Hub::Handle(const std::string& id, std::string_view text) {
  auto m = shared::DecodeMsg(text);
  if (!m) return;
  Out out;
  {
    std::lock_guard lock(mu_);
    // Also ensures that live_[id] below finds an existing entry and does not bring a signed-out
    // device back.
    if (!live_.contains(id)) return;
    if (m->T == "group") {
      auto g = shared::DecodeData<shared::Group>(*m);
      if (!g) return;
      // The device's own key comes from its signed hello, never from this message.
      std::vector<std::string> keys;
      for (auto& k : g->Members) {
        // Malformed keys and repeats are skipped, and at most 32 are kept, in the order sent.
        if (IsKey(k) && keys.size() < 32 && std::ranges::find(keys, k) == keys.end()) keys.push_back(k);
      }
      presence_.SetMembers(id, std::move(keys));
      MatchLocked(id, out);
    } else if (m->T == "status") {
      auto s = shared::DecodeData<shared::Status>(*m);
      if (!s || !IsMapName(s->Map)) return;
      Live& l = live_[id];
      l.status = *s;
      // Leaving the raid forgets the position, so the next raid does not start by showing the old
      // one.
      if (!s->Raid) l.pos.reset();
      RelayLocked(id, out);
    } else if (m->T == "pos") {
      auto p = shared::DecodeData<shared::Pos>(*m);
      if (!p || !IsMapName(p->Map) || !Finite(*p) || p->Floor.size() > 64) return;
      // Set here whatever the sender claimed.
      p->Raid = true;
      live_[id].pos = *p;
      RelayLocked(id, out);
    } else if (m->T == "peer_accept" || m->T == "peer_decline") {
      auto ref = shared::DecodeData<shared::PeerRef>(*m);
      if (!ref) return;
      ConsentLocked(id, ref->ID, m->T == "peer_accept", out);
    } else if (m->T == "squad_create" || m->T == "squad_join" || m->T == "squad_leave") {
      SquadLocked(id, *m, out);
    }
  }
  Deliver(out);
}

std::optional<shared::SquadInfo> Hub::Squad(const std::string& code) const {
  std::lock_guard lock(mu_);
  if (!squads_.contains(code)) return std::nullopt;
  return SquadInfoLocked(code);
}

// Remembers one squad code per address; a newer invite replaces the older one and restarts its
// time.
void Hub::NoteInvite(const std::string& address, const std::string& code) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Expired invites are cleared on each new one, so those never taken do not pile up.
  std::erase_if(invites_, [&](const auto& i) { return now - i.second.second > kInviteLife; });
  invites_[address] = {code, now};
}

// Gives the squad noted for an address, once.
std::optional<shared::SquadInfo> Hub::TakeInvite(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = invites_.find(address);
  if (it == invites_.end()) return std::nullopt;
  // Copied out because the erase below invalidates the iterator. The entry is used up even when it
  // has expired or its squad is gone.
  auto [code, when] = it->second;
  invites_.erase(it);
  if (std::chrono::steady_clock::now() - when > kInviteLife || !squads_.contains(code)) return std::nullopt;
  return SquadInfoLocked(code);
}

}  // namespace qv::qvs
