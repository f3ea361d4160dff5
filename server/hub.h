#pragma once

// The friends service's rules, apart from the network: who is matched with whom, consent per pair,
// what is relayed to whom, and squads. Boost-free, so it is tested without sockets.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/wire.h"

namespace qv::qvs {

// One signed-in connection as the service sees it.
class Link {
 public:
  virtual ~Link() = default;
  // Queues a message without waiting; a link that cannot keep up closes itself.
  virtual void Send(std::shared_ptr<const std::string> message) = 0;
  // Ends the connection (a newer sign-in of the same device took over).
  virtual void Close() = 0;
};

// What a verified hello tells about a device.
struct Device {
  std::string id, name, color, fp;
  std::string key;  // profile key, empty until the game account is known
};

// Who is online and how to reach them. The in-memory form serves one process; several servers
// behind a load balancer would share this through a message bus, and nothing above it changes.
class Presence {
 public:
  virtual ~Presence() = default;
  // Registers the device's link and returns the link it replaces, if any.
  virtual std::shared_ptr<Link> Attach(const Device& device, std::shared_ptr<Link> link) = 0;
  // Forgets the device if `link` is still its link; false when a newer link took over.
  virtual bool Detach(const std::string& id, const Link* link) = 0;
  virtual void SetMembers(const std::string& id, std::vector<std::string> keys) = 0;
  virtual std::vector<std::string> Members(const std::string& id) const = 0;
  // Online devices with this profile key.
  virtual std::vector<Device> WithKey(const std::string& key) const = 0;
  virtual bool Online(const std::string& id) const = 0;
  virtual void Deliver(const std::string& id, std::shared_ptr<const std::string> message) = 0;
  // Drops every link (at shutdown, before the network goes away).
  virtual void Clear() = 0;
};

std::unique_ptr<Presence> MakeLocalPresence();

// Cleans what a device says about itself: a name of at most 24 characters ("Player" when empty), a
// colour only in "#rrggbb" form, a profile key only as 32 lowercase hex digits.
Device CleanDevice(std::string id, std::string fp, const shared::Hello& hello);

class Hub {
 public:
  static constexpr size_t kSquadSize = 5;
  static constexpr size_t kSquadsPerDevice = 8;

  explicit Hub(Presence& presence) : presence_(presence) {}

  // After a verified hello: registers the link and sends "welcome", then tells the device and its
  // online friends about each other.
  void SignIn(const Device& device, std::shared_ptr<Link> link);
  void SignOut(const std::string& id, const Link* link);
  // A message from a signed-in device. Anything malformed is ignored.
  void Handle(const std::string& id, std::string_view text);

  // For the join page and the pending-invite route: a squad's members, if the squad exists.
  std::optional<shared::SquadInfo> Squad(const std::string& code) const;
  // Remembers that a browser at `address` opened the join page of `code`; the program on the same
  // machine asks for it within `kInviteLife`.
  void NoteInvite(const std::string& address, const std::string& code);
  std::optional<shared::SquadInfo> TakeInvite(const std::string& address);
  static constexpr std::chrono::minutes kInviteLife{30};

  // Upper case without dashes or blanks; empty when it cannot be a code.
  static std::string NormalizeCode(std::string_view code);

 private:
  struct Pair {
    bool asked = false;            // a request went out, so an answer counts
    bool yes[2] = {false, false};  // consent of first, second (ids in ascending order)
  };
  struct Live {
    std::optional<shared::Status> status;
    std::optional<shared::Pos> pos;
    int64_t since = 0;
  };
  using Out = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;

  static std::pair<std::string, std::string> PairKey(const std::string& a, const std::string& b);
  shared::Peer PeerOfLocked(const std::string& id, const char* via) const;
  std::vector<std::string> OnlineFriendsLocked(const std::string& id) const;
  std::optional<std::string> FriendMessageLocked(const std::string& id) const;
  shared::SquadInfo SquadInfoLocked(const std::string& code) const;
  void SendSquadLocked(const std::string& code, Out& out) const;
  void MatchLocked(const std::string& id, Out& out);
  void ConsentLocked(const std::string& id, const std::string& other, bool yes, Out& out);
  void MeetLocked(const std::string& a, const std::string& b, Out& out);
  void RelayLocked(const std::string& id, Out& out);
  void SquadLocked(const std::string& id, const shared::Msg& m, Out& out);
  void Deliver(Out& out);

  Presence& presence_;
  mutable std::mutex mu_;
  // guarded by mu_
  std::map<std::string, Device> known_;  // last sign-in of every device seen
  std::map<std::string, Live> live_;     // signed-in devices only
  std::map<std::pair<std::string, std::string>, Pair> pairs_;
  std::map<std::string, std::set<std::string>> friends_;    // both consented, kept from pairs_
  std::map<std::string, std::vector<std::string>> squads_;  // code -> device ids in joining order
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> invites_;
};

}  // namespace qv::qvs
