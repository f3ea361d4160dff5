#pragma once

// Records the program shares with its own server: friends' wire records and the release manifest.
// Writers emit keys in the documented order and leave out the documented empty fields; readers are
// strict about types (a wrong type is an error value, never an exception) and lenient about keys
// they do not know or that are missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qv::shared {

struct Peer {
  std::string ID;
  std::string Name;
  std::string Color;        // left out when empty
  std::string Fingerprint;  // "fp", left out when empty
  std::string Via;          // left out when empty
  bool operator==(const Peer&) const = default;
};

struct Pos {
  std::string Map;
  double X = 0, Y = 0, Z = 0;
  double Yaw = 0;
  std::string Floor;  // left out when empty
  int64_t TS = 0;
  bool Raid = false;
  bool operator==(const Pos&) const = default;
};

// A friend's update: the peer's fields at the same level, then what it shares.
struct Friend {
  std::string ID, Name, Color, Fingerprint, Via;
  std::string Map;
  bool Raid = false;
  std::optional<shared::Pos> Pos;  // left out when none
  int64_t Since = 0;               // left out when 0
  std::vector<std::string> Tags;   // left out when empty
  bool operator==(const Friend&) const = default;
};

struct Status {
  std::string Map;
  bool Raid = false;
  bool operator==(const Status&) const = default;
};

struct Group {
  std::string Self;                  // the own profile key, empty until known
  std::vector<std::string> Members;  // ascending; JSON null when empty
  bool operator==(const Group&) const = default;
};

struct SquadInfo {
  std::string Code;
  std::vector<Peer> Members;
  bool operator==(const SquadInfo&) const = default;
};

struct SquadJoin {
  std::string Code;
  bool operator==(const SquadJoin&) const = default;
};

struct PeerRef {
  std::string ID;
  bool operator==(const PeerRef&) const = default;
};

struct Hello {
  int V = 1;
  std::string Pub;  // base64 of the 32-byte public key
  std::string Sig;  // base64 of the 64-byte signature
  std::string Name;
  std::string NameHash;  // left out when empty
  std::string Color;     // left out when empty
  std::string App;       // left out when empty
  bool operator==(const Hello&) const = default;
};

struct Challenge {
  std::string Nonce;  // base64 of the nonce bytes
  std::string Server;
  bool operator==(const Challenge&) const = default;
};

struct Welcome {
  std::string ID;
  std::vector<SquadInfo> Squads;
  bool operator==(const Welcome&) const = default;
};

// The server's refusal or report; `Msg` is shown to the user as is.
struct Error {
  std::string Code;
  std::string Msg;
  bool operator==(const Error&) const = default;
};

struct Manifest {
  std::string Version, File;
  int64_t Size = 0;
  std::string SHA256, Notes, Date, Sig;
  std::string App;  // the app* fields are left out when empty
  int64_t AppSize = 0;
  std::string AppSHA256, AppSig;
  bool operator==(const Manifest&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Peer& p);
void to_json(nlohmann::ordered_json& j, const Pos& p);
void to_json(nlohmann::ordered_json& j, const Friend& f);
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const Group& g);
void to_json(nlohmann::ordered_json& j, const SquadInfo& s);
void to_json(nlohmann::ordered_json& j, const SquadJoin& s);
void to_json(nlohmann::ordered_json& j, const PeerRef& p);
void to_json(nlohmann::ordered_json& j, const Hello& h);
void to_json(nlohmann::ordered_json& j, const Challenge& c);
void to_json(nlohmann::ordered_json& j, const Welcome& w);
void to_json(nlohmann::ordered_json& j, const Error& e);
void to_json(nlohmann::ordered_json& j, const Manifest& m);

// Reads a record from a parsed JSON value. Missing keys keep their defaults; a key of the wrong
// type, or a value that is not an object, is an error. Defined for every wire record above.
template <class T>
Result<T> FromJson(const nlohmann::json& j);

// The message envelope shared by the change feed and the friends wire: {"t": type, "d": data},
// "d" left out when there is no data.
std::string Encode(std::string_view type, const nlohmann::ordered_json* data);
std::string Encode(std::string_view type);
template <class T>
requires(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>) std::string
    Encode(std::string_view type, const T& payload);

// A received envelope: its type and the compact JSON text of `d` (empty when there is none).
struct Msg {
  std::string T;
  std::string D;
};

// Fails for text that is not a JSON object with a text `t`.
Result<Msg> DecodeMsg(std::string_view text);

// The record in a message's `d`; a missing `d` reads as an empty object.
template <class T>
Result<T> DecodeData(const Msg& m);

}  // namespace qv::shared
