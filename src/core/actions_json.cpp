// The page's action and settings bodies read from JSON, and the check list written to it.
#include <limits>

#include <nlohmann/json.hpp>

#include "core/actions.h"

namespace qv::core {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reads one known key of the body; an absent key or null leaves `out` as it is.
class Reader {
 public:
  explicit Reader(const json& j) : j_(j) {}

  void Text(const char* key, std::string& out) {
    if (auto* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        wrong(key, "text");
      }
    }
  }
  void Text(const char* key, std::optional<std::string>& out) {
    std::string s;
    if (find(key)) {
      Text(key, s);
      out = std::move(s);
    }
  }
  void Switch(const char* key, bool& out) {
    if (auto* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        wrong(key, "true or false");
      }
    }
  }
  void Switch(const char* key, std::optional<bool>& out) {
    bool b = false;
    if (find(key)) {
      Switch(key, b);
      out = b;
    }
  }
  void Whole(const char* key, std::optional<int64_t>& out) {
    auto* v = find(key);
    if (!v) return;
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      out = v->get<int64_t>();
    } else {
      wrong(key, "a whole number");
    }
  }

  // The first wrong value met, if any.
  qv::Status result() const {
    if (error_.empty()) return {};
    return Fail(error_);
  }

 private:
  const json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(const char* key, const char* kind) {
    if (error_.empty()) error_ = std::string("bad request: ") + key + " must be " + kind;
  }

  const json& j_;
  std::string error_;
};

Result<json> Object(std::string_view body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("bad request: not JSON");
  if (!j.is_object()) return Fail("bad request: not a JSON object");
  return j;
}

}  // namespace

Result<Action> DecodeAction(std::string_view body) {
  auto j = Object(body);
  if (!j) return std::unexpected(j.error());
  Action a;
  Reader r(*j);
  r.Text("do", a.do_);
  r.Text("id", a.id);
  r.Switch("yes", a.yes);
  r.Text("code", a.code);
  r.Text("status", a.status);
  r.Text("quest", a.quest);
  r.Text("obj", a.obj);
  r.Switch("done", a.done);
  r.Text("mode", a.mode);
  r.Text("name", a.name);
  r.Text("side", a.side);
  r.Switch("on", a.on);
  if (auto ok = r.result(); !ok) return std::unexpected(ok.error());
  return a;
}

Result<SettingsPatch> DecodePatch(std::string_view body) {
  auto j = Object(body);
  if (!j) return std::unexpected(j.error());
  SettingsPatch p;
  Reader r(*j);
  r.Text("name", p.name);
  r.Text("color", p.color);
  r.Switch("shareLocation", p.shareLocation);
  r.Switch("autoStart", p.autoStart);
  r.Switch("openOnGame", p.openOnGame);
  r.Text("openMode", p.openMode);
  r.Switch("tidyScreens", p.tidyScreens);
  r.Whole("reminderSec", p.reminderSec);
  r.Switch("hotkeys", p.hotkeys);
  r.Switch("notifications", p.notifications);
  r.Switch("acceptedOnly", p.acceptedOnly);
  r.Text("side", p.side);
  r.Text("gameMode", p.gameMode);
  r.Text("gameFolder", p.gameFolder);
  r.Text("screensFolder", p.screensFolder);
  r.Text("serverUrl", p.serverUrl);
  r.Switch("wizardDone", p.wizardDone);
  if (auto ok = r.result(); !ok) return std::unexpected(ok.error());
  return p;
}

void to_json(ordered_json& j, const Check& c) {
  j = ordered_json::object();
  j["id"] = c.id;
  j["label"] = c.label;
  j["state"] = c.state;
  j["detail"] = c.detail;
  if (!c.fix.empty()) j["fix"] = c.fix;
  if (!c.fixLabel.empty()) j["fixLabel"] = c.fixLabel;
}

ordered_json ChecksJson(const std::vector<Check>& checks) {
  ordered_json list = ordered_json::array();
  for (const auto& c : checks) list.push_back(c);
  return list;
}

}  // namespace qv::core
