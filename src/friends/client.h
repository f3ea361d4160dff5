#pragma once

// The friends client: one WebSocket to the program's own server at a time, signed in with the
// device key, with a bounded send queue and a growing wait between attempts. Boost-free header:
// the network code sits in client.cpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "friends/identity.h"
#include "shared/wire.h"

namespace qv::friends {

// Where the friends connection goes: "wss://host/ws" (optionally pinned) or, for a server on this
// machine only, "ws://127.0.0.1:port/ws".
struct Target {
  std::string url;
  std::string host, port;
  bool tls = false;
  std::optional<std::string> pin;  // 32 raw bytes
};

// Fails with "server address must be https" or "bad certificate pin".
Result<Target> parseTarget(std::string_view address);

// Receives the server's events, one at a time, from the client's own thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Connected(const std::string& device_id, const std::vector<shared::SquadInfo>& squads) = 0;
  virtual void Disconnected(const std::optional<Error>& error) = 0;
  virtual void PeerRequest(const shared::Peer& peer) = 0;
  virtual void PeerOn(const shared::Peer& peer) = 0;
  virtual void PeerOff(const std::string& peer_id) = 0;
  virtual void Friend(const shared::Friend& update) = 0;
  virtual void Squad(const shared::SquadInfo& squad) = 0;
  virtual void ServerError(const shared::Error& error) = 0;
};

class Client {
 public:
  // Set before Start.
  Identity ID;
  std::vector<std::string> URLs;
  Handler* handler = nullptr;
  std::string App;
  // A message that takes longer than this to write ends the connection; tests shorten it.
  std::chrono::milliseconds write_limit = std::chrono::seconds(10);

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start();
  // Closes the connection with 1000 "bye" and waits for the run task at most 2 seconds.
  void Stop();
  // Closes the current connection with 1000 "profile changed"; the next address is tried.
  void Reconnect();
  void SetProfile(const std::string& name, const std::string& color, const std::string& name_hash);
  void SetGroup(std::vector<std::string> member_keys);
  void SendPos(const shared::Pos& pos);
  void SendStatus(const std::string& map, bool in_raid);
  void Accept(const std::string& peer_id, bool yes);
  void CreateSquad();
  void JoinSquad(const std::string& code);
  void LeaveSquad(const std::string& code);
  bool Online() const;
  std::string DeviceID() const;

  struct Impl;  // opaque; public only so the connection code can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::friends
