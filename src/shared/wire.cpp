#include "shared/wire.h"

#include <nlohmann/json.hpp>

namespace qv::shared {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const Peer& p) {
  j = ordered_json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  if (!p.Color.empty()) j["color"] = p.Color;
  if (!p.Fingerprint.empty()) j["fp"] = p.Fingerprint;
  if (!p.Via.empty()) j["via"] = p.Via;
}

void to_json(ordered_json& j, const Pos& p) {
  j = ordered_json::object();
  j["map"] = p.Map;
  j["x"] = p.X;
  j["y"] = p.Y;
  j["z"] = p.Z;
  j["yaw"] = p.Yaw;
  if (!p.Floor.empty()) j["floor"] = p.Floor;
  j["ts"] = p.TS;
  j["raid"] = p.Raid;
}

void to_json(ordered_json& j, const SquadInfo& s) {
  j = ordered_json::object();
  j["code"] = s.Code;
  j["members"] = ordered_json::array();
  for (auto& m : s.Members) j["members"].push_back(m);
}

void to_json(ordered_json& j, const Manifest& m) {
  j = ordered_json::object();
  j["version"] = m.Version;
  j["file"] = m.File;
  j["size"] = m.Size;
  j["sha256"] = m.SHA256;
  j["notes"] = m.Notes;
  j["date"] = m.Date;
  j["sig"] = m.Sig;
  if (!m.App.empty()) j["app"] = m.App;
  if (m.AppSize) j["appSize"] = m.AppSize;
  if (!m.AppSHA256.empty()) j["appSha256"] = m.AppSHA256;
  if (!m.AppSig.empty()) j["appSig"] = m.AppSig;
}

std::string Encode(std::string_view type, const ordered_json* data) {
  ordered_json j = ordered_json::object();
  j["t"] = type;
  if (data) j["d"] = *data;
  // Invalid UTF-8 from outside is replaced rather than failing the whole message.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace qv::shared
