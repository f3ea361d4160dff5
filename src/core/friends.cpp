// The core's side of friends: it feeds the friends client and receives its events, decides consent,
// and keeps friends, share requests, squads and a squad invite in the live record.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/settings.h"
#include "core/core_impl.h"
#include "friends/client.h"
#include "friends/invite.h"
#include "shared/namehash.h"

namespace qv::core {

using nlohmann::ordered_json;

namespace {

constexpr size_t kNameChars = 24;

// Accepts '#' and six hex digits: "#aBcDeF" passes, "red" fails on length, "#12345g" on its last
// character. isxdigit is undefined for a negative char, hence unsigned char.
bool HexColour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), [](unsigned char ch) { return std::isxdigit(ch) != 0; });
}

// The first `n` characters of UTF-8 text (a character starts at every byte that is not a
// continuation byte, so text that is not valid UTF-8 is still cut, never overrun).
std::string FirstChars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a byte that starts a character reaches chars++. With n = 24, the 25th such byte finds
    // chars at 24 and the cut falls just before it, so 30 two-byte letters keep 48 bytes and none
    // is split.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

// What the server says about a peer reaches the page's colours and text: keep only a plain colour
// and a name of bounded length. Everything else is kept as sent.
void Clean(shared::Peer& p) {
  if (!HexColour(p.Color)) p.Color.clear();
  p.Name = FirstChars(p.Name, kNameChars);
}

shared::Peer PeerOf(const shared::Friend& f) {
  return {.ID = f.ID, .Name = f.Name, .Color = f.Color, .Fingerprint = f.Fingerprint, .Via = f.Via};
}

shared::SquadInfo Cleaned(shared::SquadInfo s) {
  for (auto& m : s.Members) Clean(m);
  return s;
}

// Trims both ends: for "  Ann " first is 2 and the last non-blank is 4, so three characters are
// taken. A blank name becomes "Player", which also keeps npos out of the arithmetic.
std::string DisplayName(const config::Settings& s) {
  const char* ws = " \t\r\n\f\v";
  auto first = s.name.find_first_not_of(ws);
  if (first == std::string::npos) return "Player";
  return s.name.substr(first, s.name.find_last_not_of(ws) - first + 1);
}

}  // namespace

// Turns the client's callbacks into changes of st_ and events for the page. The methods hold mu_
// only while they touch st_ and release it before calling changed, publish, notify or
// friendsClient, which locks mu_ itself. The core is held by reference and must outlive this
// object.
class CoreImpl::FriendEvents final : public friends::Handler {
 public:
  explicit FriendEvents(CoreImpl& core) : c_(core) {}

  void Connected(const std::string&, const std::vector<shared::SquadInfo>& squads) override {
    bool asked;
    {
      MutexLock lock(c_.mu_);
      c_.st_.online = true;
      // The server's list replaces the old one, so a squad left while offline does not linger.
      c_.st_.squads.clear();
      for (auto& s : squads) c_.st_.squads[s.Code] = Cleaned(s);
      // exchange returns the old flag: false on the first sign-in, which posts the invite check,
      // and true on a later reconnect, which does not.
      asked = std::exchange(c_.st_.inviteChecked, true);
    }
    c_.changed();
    if (!asked) c_.invites_.Post([&core = c_](std::stop_token stop) { core.checkPendingInvite(stop); });
  }

  void Disconnected(const std::optional<Error>&) override {
    bool was;
    {
      MutexLock lock(c_.mu_);
      was = std::exchange(c_.st_.online, false);
      for (auto& [id, f] : c_.st_.friends) f.online = false;
    }
    if (was) c_.changed();
  }

  void PeerRequest(const shared::Peer& sent) override {
    shared::Peer p = sent;
    Clean(p);
    if (c_.auto_accept_ || c_.cfg_->Get().trusted.contains(p.ID)) {
      if (auto client = c_.friendsClient()) client->Accept(p.ID, true);
      return;
    }
    {
      MutexLock lock(c_.mu_);
      auto& reqs = c_.st_.requests;
      // One waiting request per ID; returning here also skips a second desktop notification.
      if (std::any_of(reqs.begin(), reqs.end(), [&](const shared::Peer& r) { return r.ID == p.ID; })) return;
      reqs.push_back(p);
    }
    c_.notify("Friend wants to share map spots",
              p.Name + " is in your Tarkov group. Open Quarry Vane to say yes.");
    c_.changed();
  }

  void PeerOn(const shared::Peer& sent) override {
    shared::Peer p = sent;
    Clean(p);
    {
      MutexLock lock(c_.mu_);
      FriendView& f = c_.st_.friends[p.ID];
      f.peer = p;
      f.online = true;
    }
    c_.changed();
  }

  void PeerOff(const std::string& id) override {
    {
      MutexLock lock(c_.mu_);
      c_.st_.friends.erase(id);
    }
    c_.changed();
  }

  void Friend(const shared::Friend& update) override {
    shared::Peer p = PeerOf(update);
    Clean(p);
    FriendView copy;
    {
      MutexLock lock(c_.mu_);
      // PeerOn may already have made this entry with a fingerprint and via. Those are taken from
      // the update only when the entry is new; otherwise just name and colour change, and only
      // together.
      auto [it, made] = c_.st_.friends.try_emplace(p.ID);
      FriendView& f = it->second;
      if (made) f.peer = p;
      // An update without a name says nothing about who the friend is.
      if (!p.Name.empty()) {
        f.peer.Name = p.Name;
        f.peer.Color = p.Color;
      }
      f.map = update.Map;
      f.raid = update.Raid;
      f.pos = update.Pos;
      f.online = true;
      f.seen = UnixMillis(c_.now());
      copy = f;
    }
    ordered_json d = copy;
    c_.publish("friend", &d);
    c_.changed();
  }

  void Squad(const shared::SquadInfo& sent) override {
    shared::SquadInfo s = Cleaned(sent);
    auto client = c_.friendsClient();
    std::string me = client ? client->DeviceID() : std::string();
    // A member list without this device means it is out of the squad, so the entry is erased
    // below. With no client, me is empty and the result is the same.
    bool in = !me.empty() && std::any_of(s.Members.begin(), s.Members.end(),
                                         [&](const shared::Peer& m) { return m.ID == me; });
    {
      MutexLock lock(c_.mu_);
      if (in) {
        c_.st_.squads[s.Code] = s;
      } else {
        c_.st_.squads.erase(s.Code);
      }
    }
    c_.changed();
  }

  void ServerError(const shared::Error& e) override {
    ordered_json d = {{"kind", "bad"}, {"text", e.Msg}};
    c_.publish("toast", &d);
  }

 private:
  CoreImpl& c_;
};

std::unique_ptr<friends::Handler> CoreImpl::makeFriendEvents() {
  return std::make_unique<FriendEvents>(*this);
}

void CoreImpl::SetIdentity(friends::Identity id) { identity_ = std::move(id); }

// Returns a shared copy, so a caller can use the client without holding mu_ and it stays alive
// meanwhile.
std::shared_ptr<friends::Client> CoreImpl::friendsClient() {
  MutexLock lock(mu_);
  return friends_;
}

void CoreImpl::startFriends() {
  auto s = cfg_->Get();
  std::string url = s.serverUrl;
  if (!identity_ || url.empty()) return;
  auto client = std::make_shared<friends::Client>();
  client->ID = *identity_;
  client->URLs = {url};
  std::string fallback = QV_FALLBACK_SERVER_URL;
  auto lower = [](std::string t) {
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  if (!fallback.empty() && lower(fallback) != lower(url)) client->URLs.push_back(fallback);
  client->handler = friend_events_.get();
  client->App = version_;
  client->SetProfile(DisplayName(s), s.color, "");
  {
    MutexLock lock(mu_);
    // Stored before Start, because Squad and PeerRequest fetch the client through friendsClient
    // and could find null if an event came first.
    friends_ = client;
  }
  client->Start();
}

void CoreImpl::stopFriends() {
  invites_.Stop();
  if (auto client = friendsClient()) client->Stop();
}

void CoreImpl::sendProfile() {
  auto s = cfg_->Get();
  std::string key;
  {
    MutexLock lock(mu_);
    if (!st_.account.empty()) key = st_.profile;
  }
  if (auto client = friendsClient()) client->SetProfile(DisplayName(s), s.color, key);
}

void CoreImpl::sendGroup() {
  std::vector<std::string> keys;
  {
    MutexLock lock(mu_);
    for (auto& [aid, nick] : st_.group) keys.push_back(shared::NameHash("aid:" + aid));
  }
  std::sort(keys.begin(), keys.end());
  if (auto client = friendsClient()) client->SetGroup(std::move(keys));
  changed();
}

void CoreImpl::sendStatus(bool in_raid) {
  std::string map;
  {
    MutexLock lock(mu_);
    map = st_.mapName;
  }
  if (auto client = friendsClient()) client->SendStatus(map, in_raid);
}

// Posted to invites_ by Connected. The server is asked without mu_ held, so a slow answer blocks
// no reader of st_. Membership is checked afterwards under the lock, and an invite to a squad
// already joined is dropped without raising the window.
void CoreImpl::checkPendingInvite(std::stop_token stop) {
  auto got = friends::PendingInvite(stop, cfg_->Get().serverUrl);
  // A question that fails is as good as no invite; the next run asks again.
  if (!got || got->code.empty()) return;
  bool set = false;
  {
    MutexLock lock(mu_);
    if (!st_.squads.contains(got->code)) {
      st_.invite = InviteView{got->code, got->members};
      set = true;
    }
  }
  if (set && win_) win_->Show("full");
  changed();
}

// Removes the waiting request, then passes the yes or no to the client. Only a yes is saved as
// trust, which lets PeerRequest accept this ID unasked next time.
void CoreImpl::answerPeer(const std::string& id, bool yes) {
  std::string name;
  // Tells a first answer from a repeat: on a second yes the request is gone and name is empty, so
  // waiting stays false and a stored "Bob" is kept.
  bool waiting = false;
  {
    MutexLock lock(mu_);
    auto& reqs = st_.requests;
    for (auto it = reqs.begin(); it != reqs.end();) {
      if (it->ID == id) {
        name = it->Name;
        waiting = true;
        it = reqs.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (auto client = friendsClient()) client->Accept(id, yes);
  if (yes) {
    auto [s, saved] = cfg_->Update([&](config::Settings& s) {
      // A second yes from a page that had not yet seen the first must not wipe the name kept then.
      if (waiting || !s.trusted.contains(id)) s.trusted[id] = name;
    });
    if (!saved) log::Write("save trusted: {}", saved.error().message);
  }
  changed();
}

void CoreImpl::squadAction(std::string_view what, const std::string& code) {
  auto client = friendsClient();
  if (!client) return;
  if (what == "create") {
    client->CreateSquad();
  } else if (what == "join") {
    client->JoinSquad(code);
  } else if (what == "leave") {
    client->LeaveSquad(code);
  }
}

void CoreImpl::answerInvite(bool yes) {
  std::optional<InviteView> invite;
  {
    MutexLock lock(mu_);
    // Taken and cleared in one step under the lock, so of two quick answers only the first can
    // join.
    invite = std::exchange(st_.invite, std::nullopt);
  }
  if (invite && yes) {
    if (auto client = friendsClient()) client->JoinSquad(invite->code);
  }
  changed();
}

void CoreImpl::friendsProfileChanged() { sendProfile(); }

void CoreImpl::friendsSharingOff() { sendStatus(false); }

void CoreImpl::HandleArgs(const std::vector<std::string>& args) {
  // Matches anywhere in an argument, in either case. The 4 to 12 characters include dashes:
  // "ab-cd-12" counts as eight and becomes "ABCD12" below, the form looked up in st_.squads.
  static const RE2 kJoin("(?i)quarryvane://join/([A-Za-z0-9-]{4,12})");
  for (const auto& arg : args) {
    std::string raw;
    if (!RE2::PartialMatch(arg, kJoin, &raw)) continue;
    std::string code;
    for (char ch : raw) {
      if (ch != '-') code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    }
    bool member;
    {
      MutexLock lock(mu_);
      member = st_.squads.contains(code);
      // With several links in one call, the last one to a squad not yet joined wins.
      if (!member) st_.invite = InviteView{code, {}};
    }
    if (member) {
      ordered_json d = {{"kind", "good"}, {"text", "You're already in that squad"}};
      publish("toast", &d);
    }
    changed();
  }
  // Outside the loop, so the window comes forward once per call, even when no argument held a
  // link.
  if (win_) win_->Show("full");
}

}  // namespace qv::core
