/*
 * Converts the wire records to and from JSON. Writing goes through a to_json overload for the
 * record, into ordered_json because it keeps insertion order, and Encode wraps the result in the
 * envelope. Reading runs the other way: DecodeMsg opens the envelope and keeps the data as text,
 * then DecodeData parses that text and hands it to FromJson for the type the caller picks. The
 * FromJson functions drive a Reader, which remembers the first error and returns it from Done. A
 * new record needs a to_json, a FromJson and, when it travels in a message, instantiation lines
 * for Encode and DecodeData.
 */
#include "shared/wire.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace qv::shared {

using nlohmann::json;
using nlohmann::ordered_json;

// Assigning a new object first drops whatever `j` held; keys then come out in the order of these
// lines.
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

void to_json(ordered_json& j, const Friend& f) {
  // Assigning a Peer runs its to_json, which starts a new object, so this has to come before the
  // other keys. The peer's keys end up at the same level as `map`, not nested.
  j = Peer{f.ID, f.Name, f.Color, f.Fingerprint, f.Via};
  j["map"] = f.Map;
  j["raid"] = f.Raid;
  if (f.Pos) j["pos"] = *f.Pos;
  if (f.Since) j["since"] = f.Since;
  if (!f.Tags.empty()) j["tags"] = f.Tags;
}

void to_json(ordered_json& j, const Status& s) {
  j = ordered_json::object();
  j["map"] = s.Map;
  j["raid"] = s.Raid;
}

void to_json(ordered_json& j, const Group& g) {
  j = ordered_json::object();
  j["self"] = g.Self;
  // An empty group goes out as null, as peers written in other languages send it.
  j["members"] = g.Members.empty() ? ordered_json(nullptr) : ordered_json(g.Members);
}

void to_json(ordered_json& j, const SquadInfo& s) {
  j = ordered_json::object();
  j["code"] = s.Code;
  // Starts as an empty array so that a squad without members is written as [], where Group writes
  // null.
  j["members"] = ordered_json::array();
  for (auto& m : s.Members) j["members"].push_back(m);
}

// The library takes a braced list of pairs that begin with a string as an object, so this is
// {"code": ...} and not an array.
void to_json(ordered_json& j, const SquadJoin& s) { j = ordered_json{{"code", s.Code}}; }

void to_json(ordered_json& j, const PeerRef& p) { j = ordered_json{{"id", p.ID}}; }

void to_json(ordered_json& j, const Hello& h) {
  j = ordered_json::object();
  j["v"] = h.V;
  j["pub"] = h.Pub;
  j["sig"] = h.Sig;
  j["name"] = h.Name;
  if (!h.NameHash.empty()) j["nameHash"] = h.NameHash;
  if (!h.Color.empty()) j["color"] = h.Color;
  if (!h.App.empty()) j["app"] = h.App;
}

void to_json(ordered_json& j, const Challenge& c) {
  j = ordered_json::object();
  j["nonce"] = c.Nonce;
  j["server"] = c.Server;
}

void to_json(ordered_json& j, const Welcome& w) {
  j = ordered_json::object();
  j["id"] = w.ID;
  j["squads"] = ordered_json::array();
  for (auto& s : w.Squads) j["squads"].push_back(s);
}

void to_json(ordered_json& j, const Error& e) {
  j = ordered_json::object();
  j["code"] = e.Code;
  j["msg"] = e.Msg;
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

namespace {

// Field readers: a missing key or null keeps the default; any other wrong type fails with the key's name.
class Reader {
 public:
  explicit Reader(const json& j) : j_(j) {}

  // Call this before the field readers: it records the error for a value that is not an object,
  // and Done reports it.
  bool Object() {
    if (!j_.is_object()) bad_ = "not an object";
    return bad_.empty();
  }
  void Text(const char* key, std::string& out) {
    if (const json* v = Find(key)) {
      if (v->is_string())
        out = v->get_ref<const std::string&>();
      else
        Bad(key);
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = Find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Bad(key);
    }
  }
  void Number(const char* key, double& out) {
    if (const json* v = Find(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        Bad(key);
    }
  }
  // Non-negative integers parse as unsigned and negative ones as signed, so each is compared in
  // its own type; reading -1 as unsigned would give a huge value. For the int field `v`,
  // 4294967297 is refused instead of becoming 1.
  template <class I>
  void Integer(const char* key, I& out) {
    if (const json* v = Find(key)) {
      if (v->is_number_integer()) {
        // Out-of-range integers would wrap silently.
        if (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(std::numeric_limits<I>::max())
                                    : v->get<int64_t>() < int64_t(std::numeric_limits<I>::min()) ||
                                          v->get<int64_t>() > int64_t(std::numeric_limits<I>::max())) {
          Bad(key);
        } else {
          out = v->get<I>();
        }
      } else if (v->is_number_float() && std::isfinite(v->get<double>()) &&
                 v->get<double>() == std::floor(v->get<double>()) &&
                 std::fabs(v->get<double>()) < 9007199254740992.0) {
        out = static_cast<I>(v->get<double>());  // 1.0 from a writer that only knows doubles
      } else {
        Bad(key);
      }
    }
  }
  // A null field keeps the list as it was, but a null inside the list fails. After a bad element
  // `out` is half filled, which goes unseen because Done returns the error instead of the record.
  void Texts(const char* key, std::vector<std::string>& out) {
    if (const json* v = Find(key)) {
      if (!v->is_array()) return Bad(key);
      out.clear();
      for (const json& e : *v) {
        if (!e.is_string()) return Bad(key);
        out.push_back(e.get<std::string>());
      }
    }
  }
  // An element's own error is replaced by the list's key: a peer with a numeric `id` is reported
  // as "bad members".
  template <class T>
  void Records(const char* key, std::vector<T>& out) {
    if (const json* v = Find(key)) {
      if (!v->is_array()) return Bad(key);
      out.clear();
      for (const json& e : *v) {
        auto r = FromJson<T>(e);
        if (!r) return Bad(key);
        out.push_back(std::move(*r));
      }
    }
  }
  template <class T>
  void Record(const char* key, std::optional<T>& out) {
    if (const json* v = Find(key)) {
      auto r = FromJson<T>(*v);
      if (!r) return Bad(key);
      out = std::move(*r);
    }
  }

  // Drops the value when a read failed, so callers get the first error and not a partly read
  // record.
  template <class T>
  Result<T> Done(T value) {
    if (!bad_.empty()) return Fail(bad_);
    return value;
  }

 private:
  const json* Find(const char* key) {
    // After the first error each later read finds nothing, so the FromJson functions need no check
    // between fields.
    if (!bad_.empty()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key) {
    if (bad_.empty()) bad_ = std::string("bad ") + key;
  }

  const json& j_;
  std::string bad_;
};

}  // namespace

// Specialisations have to be declared before the first use that would instantiate them, so Pos
// stands before Friend, Peer before SquadInfo, and SquadInfo before Welcome. Keep that order when
// adding nested records.
template <>
Result<Peer> FromJson<Peer>(const json& j) {
  Reader r(j);
  Peer p;
  if (r.Object()) {
    r.Text("id", p.ID);
    r.Text("name", p.Name);
    r.Text("color", p.Color);
    r.Text("fp", p.Fingerprint);
    r.Text("via", p.Via);
  }
  return r.Done(std::move(p));
}

template <>
Result<Pos> FromJson<Pos>(const json& j) {
  Reader r(j);
  Pos p;
  if (r.Object()) {
    r.Text("map", p.Map);
    r.Number("x", p.X);
    r.Number("y", p.Y);
    r.Number("z", p.Z);
    r.Number("yaw", p.Yaw);
    r.Text("floor", p.Floor);
    r.Integer("ts", p.TS);
    r.Bool("raid", p.Raid);
  }
  return r.Done(std::move(p));
}

template <>
Result<Friend> FromJson<Friend>(const json& j) {
  Reader r(j);
  Friend f;
  if (r.Object()) {
    r.Text("id", f.ID);
    r.Text("name", f.Name);
    r.Text("color", f.Color);
    r.Text("fp", f.Fingerprint);
    r.Text("via", f.Via);
    r.Text("map", f.Map);
    r.Bool("raid", f.Raid);
    r.Record("pos", f.Pos);
    r.Integer("since", f.Since);
    r.Texts("tags", f.Tags);
  }
  return r.Done(std::move(f));
}

template <>
Result<Status> FromJson<Status>(const json& j) {
  Reader r(j);
  Status s;
  if (r.Object()) {
    r.Text("map", s.Map);
    r.Bool("raid", s.Raid);
  }
  return r.Done(std::move(s));
}

template <>
Result<Group> FromJson<Group>(const json& j) {
  Reader r(j);
  Group g;
  if (r.Object()) {
    r.Text("self", g.Self);
    r.Texts("members", g.Members);
  }
  return r.Done(std::move(g));
}

template <>
Result<SquadInfo> FromJson<SquadInfo>(const json& j) {
  Reader r(j);
  SquadInfo s;
  if (r.Object()) {
    r.Text("code", s.Code);
    r.Records("members", s.Members);
  }
  return r.Done(std::move(s));
}

template <>
Result<SquadJoin> FromJson<SquadJoin>(const json& j) {
  Reader r(j);
  SquadJoin s;
  if (r.Object()) r.Text("code", s.Code);
  return r.Done(std::move(s));
}

template <>
Result<PeerRef> FromJson<PeerRef>(const json& j) {
  Reader r(j);
  PeerRef p;
  if (r.Object()) r.Text("id", p.ID);
  return r.Done(std::move(p));
}

template <>
Result<Hello> FromJson<Hello>(const json& j) {
  Reader r(j);
  Hello h;
  h.V = 0;  // a hello that does not say its version is not version 1
  if (r.Object()) {
    r.Integer("v", h.V);
    r.Text("pub", h.Pub);
    r.Text("sig", h.Sig);
    r.Text("name", h.Name);
    r.Text("nameHash", h.NameHash);
    r.Text("color", h.Color);
    r.Text("app", h.App);
  }
  return r.Done(std::move(h));
}

template <>
Result<Challenge> FromJson<Challenge>(const json& j) {
  Reader r(j);
  Challenge c;
  if (r.Object()) {
    r.Text("nonce", c.Nonce);
    r.Text("server", c.Server);
  }
  return r.Done(std::move(c));
}

template <>
Result<Welcome> FromJson<Welcome>(const json& j) {
  Reader r(j);
  Welcome w;
  if (r.Object()) {
    r.Text("id", w.ID);
    r.Records("squads", w.Squads);
  }
  return r.Done(std::move(w));
}

template <>
Result<Error> FromJson<Error>(const json& j) {
  Reader r(j);
  Error e;
  if (r.Object()) {
    r.Text("code", e.Code);
    r.Text("msg", e.Msg);
  }
  return r.Done(std::move(e));
}

// Checks types and integer range alone; a negative `appSize` gets through here and is refused
// later by VerifyApp.
template <>
Result<Manifest> FromJson<Manifest>(const json& j) {
  Reader r(j);
  Manifest m;
  if (r.Object()) {
    r.Text("version", m.Version);
    r.Text("file", m.File);
    r.Integer("size", m.Size);
    r.Text("sha256", m.SHA256);
    r.Text("notes", m.Notes);
    r.Text("date", m.Date);
    r.Text("sig", m.Sig);
    r.Text("app", m.App);
    r.Integer("appSize", m.AppSize);
    r.Text("appSha256", m.AppSHA256);
    r.Text("appSig", m.AppSig);
  }
  return r.Done(std::move(m));
}

std::string Encode(std::string_view type, const ordered_json* data) {
  ordered_json j = ordered_json::object();
  j["t"] = type;
  // A null pointer leaves `d` out. A payload that is JSON null is written, but DecodeMsg treats
  // the two alike.
  if (data) j["d"] = *data;
  // Invalid UTF-8 from outside is replaced rather than failing the whole message.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string Encode(std::string_view type) { return Encode(type, static_cast<const ordered_json*>(nullptr)); }

// Without the constraint, the call below with `&d`, a pointer to non-const, would match this
// template better than the pointer overload, and the envelope code would not be reached.
template <class T>
requires(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>) std::string
    Encode(std::string_view type, const T& payload) {
  ordered_json d = payload;
  return Encode(type, &d);
}

// The template body is in this source file, so other files can link only against the types listed
// here. Manifest is not among them; ManifestText writes it without an envelope.
template std::string Encode(std::string_view, const Peer&);
template std::string Encode(std::string_view, const Pos&);
template std::string Encode(std::string_view, const Friend&);
template std::string Encode(std::string_view, const Status&);
template std::string Encode(std::string_view, const Group&);
template std::string Encode(std::string_view, const SquadInfo&);
template std::string Encode(std::string_view, const SquadJoin&);
template std::string Encode(std::string_view, const PeerRef&);
template std::string Encode(std::string_view, const Hello&);
template std::string Encode(std::string_view, const Challenge&);
template std::string Encode(std::string_view, const Welcome&);
template std::string Encode(std::string_view, const Error&);

namespace {

// Deep nesting costs recursion when the value is written out again; no record nests past a few levels.
bool NestsTooDeep(std::string_view text) {
  // Depth counts the envelope: a welcome reaches 6 with envelope, data, squads list, squad,
  // members list and peer.
  constexpr int kMaxDepth = 16;
  int depth = 0;
  // Brackets inside strings are text and must not count; `escaped` keeps a quote after a backslash
  // from ending the string early.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      // Stray closers can take this below zero; the parse in DecodeMsg then refuses the text.
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Msg> DecodeMsg(std::string_view text) {
  if (NestsTooDeep(text)) return Fail("not a message");
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is not an object either, so one test covers
  // both.
  if (!j.is_object()) return Fail("not a message");
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return Fail("not a message");
  Msg m{.T = t->get<std::string>()};
  if (auto d = j.find("d"); d != j.end() && !d->is_null()) {
    // Written out again from `json`, which sorts keys, so D can differ from the text received.
    m.D = d->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return m;
}

// Nothing compares T with `m.T`, so the caller has to pick the record that fits the message type.
// Since missing keys are accepted, a wrong choice can succeed with default fields.
template <class T>
Result<T> DecodeData(const Msg& m) {
  // Gives a record of defaults rather than an error; for Hello that means V is 0.
  if (m.D.empty()) return FromJson<T>(json::object());
  json d = json::parse(m.D, nullptr, /*allow_exceptions=*/false);
  if (d.is_discarded()) return Fail("bad data");
  return FromJson<T>(d);
}

template Result<Peer> DecodeData(const Msg&);
template Result<Pos> DecodeData(const Msg&);
template Result<Friend> DecodeData(const Msg&);
template Result<Status> DecodeData(const Msg&);
template Result<Group> DecodeData(const Msg&);
template Result<SquadInfo> DecodeData(const Msg&);
template Result<SquadJoin> DecodeData(const Msg&);
template Result<PeerRef> DecodeData(const Msg&);
template Result<Hello> DecodeData(const Msg&);
template Result<Challenge> DecodeData(const Msg&);
template Result<Welcome> DecodeData(const Msg&);
template Result<Error> DecodeData(const Msg&);

}  // namespace qv::shared
