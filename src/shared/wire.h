#pragma once

// Records the program shares with its own server: friends' wire records and the release manifest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::shared {

struct Peer {
  std::string ID;
  std::string Name;
  std::string Color;        // left out when empty
  std::string Fingerprint;  // "fp", left out when empty
  std::string Via;          // left out when empty
};

struct Pos {
  std::string Map;
  double X = 0, Y = 0, Z = 0;
  double Yaw = 0;
  std::string Floor;  // left out when empty
  int64_t TS = 0;
  bool Raid = false;
};

struct SquadInfo {
  std::string Code;
  std::vector<Peer> Members;
};

struct Manifest {
  std::string Version, File;
  int64_t Size = 0;
  std::string SHA256, Notes, Date, Sig;
  std::string App;  // the app* fields are left out when empty
  int64_t AppSize = 0;
  std::string AppSHA256, AppSig;
};

void to_json(nlohmann::ordered_json& j, const Peer& p);
void to_json(nlohmann::ordered_json& j, const Pos& p);
void to_json(nlohmann::ordered_json& j, const SquadInfo& s);
void to_json(nlohmann::ordered_json& j, const Manifest& m);

// The message envelope shared by the change feed and the friends wire: {"t": type, "d": data},
// "d" left out when there is no data.
std::string Encode(std::string_view type, const nlohmann::ordered_json* data);

}  // namespace qv::shared
