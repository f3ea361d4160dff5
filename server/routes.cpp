/*
 * Turns a request's method and target into an HttpAnswer value without touching a socket, and
 * checks the hello that opens a WebSocket connection. Answer drops the query, tries the fixed API
 * routes, then the release routes, the mirror folder and the join page, and ends in a 404. The
 * join page and the pending invite share state through the hub: opening a squad's page notes an
 * invite for that client, and a later request from the same client takes it. CheckHello stands
 * apart and gives a Device only once the signature matches.
 */
#include "routes.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "releases.h"
#include "shared/auth.h"

namespace qv::qvs {
namespace {

namespace fs = std::filesystem;

HttpAnswer Text(int status, std::string body) {
  return {.status = status, .type = "text/plain; charset=utf-8", .body = std::move(body)};
}

HttpAnswer NotFound() { return Text(404, "not found\n"); }

// Digits and the underscore pass too, but no dot, slash, percent sign or upper case, which is what
// keeps a data name inside one folder.
bool Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A data name is one or two lower-case words ("regular/maps", "pve/tasks_en") or "tdmaps.json":
// nothing that can step out of the mirror folder.
std::string DataFile(std::string_view name) {
  if (name == "tdmaps.json") return "tdmaps.json";
  // For "regular/maps" the slash is at 7, so a is "regular" and b is "maps". Without a slash a is
  // the whole name; a second slash stays in b and fails the check there.
  size_t slash = name.find('/');
  std::string_view a = name.substr(0, slash);
  std::string_view b = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  if (a.empty() || !std::ranges::all_of(a, Lower)) return {};
  // "regular/" is refused here; with an empty b it would otherwise name the same file as
  // "regular".
  if (slash != std::string_view::npos && (b.empty() || !std::ranges::all_of(b, Lower))) return {};
  std::string file(a);
  // The mirror folder is flat, so "regular/maps" becomes "regular_maps.json".
  if (!b.empty()) file += "_" + std::string(b);
  return file + ".json";
}

bool SvgName(std::string_view name) {
  // 68 leaves 64 characters for the stem beside the four of ".svg". A bare ".svg" passes this line
  // and is refused for its empty stem.
  if (!name.ends_with(".svg") || name.size() > 68) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  return !stem.empty() && std::ranges::all_of(stem, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A file from the mirror folder with an ETag from its size and change time, so a client's cached copy
// is answered with 304 without sending the body again.
HttpAnswer ServeFile(const fs::path& path, std::string type, std::string_view if_none_match) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
  // The nanoseconds are padded to nine digits so they cannot run into the seconds: 5 s and 12 ns
  // give 5000000012.
  std::string etag = fmt::format("\"{:x}-{:x}{:09}\"", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  HttpAnswer a{.type = std::move(type), .headers = {{"ETag", etag}, {"Cache-Control", "no-cache"}}};
  // A search rather than a comparison, so a list of tags or a weak tag with W/ in front matches
  // too. The quotes are part of the tag, so a piece of a longer one does not.
  if (!if_none_match.empty() && if_none_match.find(etag) != std::string_view::npos) {
    a.status = 304;
    return a;
  }
  auto body = ReadFile(path);
  if (!body) return Text(500, "read failed\n");
  a.body = std::move(*body);
  return a;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

HttpAnswer JoinPage(const Site& site, std::string_view raw, const std::string& client) {
  // From here on only the normalized code is used, in the lookup, the page and the link; the raw
  // text from the URL never reaches the HTML.
  std::string code = Hub::NormalizeCode(raw);
  auto squad = code.empty() || !site.hub ? std::nullopt : site.hub->Squad(code);
  if (!squad) {
    HttpAnswer a = Text(404, "There is no squad with that code.\n");
    return a;
  }
  // Noted only once the squad is known, so a wrong code leaves no pending invite behind.
  site.hub->NoteInvite(client, code);
  std::string names;
  for (const auto& m : squad->Members) names += "<li>" + HtmlEscape(m.Name) + "</li>";
  std::string link = "quarryvane://join/" + code;
  // Doubled braces come out of fmt as single ones for the CSS.
  std::string body = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>Join squad {0} in Quarry Vane</title>"
      "<style>body{{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}}"
      "a.b{{display:inline-block;padding:.6em 1.2em;background:#c9a227;color:#111;text-decoration:none;"
      "border-radius:4px}}</style></head><body><h1>Join squad {0}</h1><p>In the squad:</p><ul>{1}</ul>"
      "<p><a class=\"b\" href=\"{2}\">Open in Quarry Vane</a></p>"
      "<p>If Quarry Vane is already running, it offers the invite by itself. The code is <b>{0}</b>.</p>"
      "</body></html>",
      code, names, link);
  // The policy blocks scripts and outside content but lets the page's own style block work. With
  // no-store each visit reaches the server, which lists the current members and notes the invite
  // again.
  return {.type = "text/html; charset=utf-8",
          .body = std::move(body),
          .headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                      {"Cache-Control", "no-store"}}};
}

}  // namespace

HttpAnswer Answer(const Site& site, std::string_view method, std::string_view target,
                  std::string_view if_none_match, const std::string& client) {
  if (method != "GET" && method != "HEAD") {
    HttpAnswer a = Text(405, "method not allowed\n");
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/health") return {.type = "application/json", .body = "{\"ok\":true}"};
  if (path == "/api/pending-invite") {
    auto squad = site.hub ? site.hub->TakeInvite(client) : std::nullopt;
    if (!squad) return {.status = 204};
    nlohmann::ordered_json j{{"code", squad->Code}, {"members", nlohmann::ordered_json::array()}};
    for (const auto& m : squad->Members) j["members"].push_back(m.Name);
    // dump would throw on a name that is not valid UTF-8; the replace handler puts a substitute
    // character there instead.
    return {.type = "application/json",
            .body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  }
  // Any answer given here is final, a 404 included; only an empty optional lets the search go on.
  if (auto release = ReleaseAnswer(site.releases, path)) return std::move(*release);
  if (path.starts_with("/data/") && !site.gamedata.empty()) {
    // 6 is the length of "/data/". The path is not percent-decoded, so "%2F" stays as it is and
    // fails the name check.
    std::string file = DataFile(path.substr(6));
    if (file.empty()) return NotFound();
    return ServeFile(site.gamedata / file, "application/json", if_none_match);
  }
  if (path.starts_with("/maps/svg/") && !site.gamedata.empty()) {
    std::string_view name = path.substr(10);
    if (!SvgName(name)) return NotFound();
    HttpAnswer a = ServeFile(site.gamedata / "svg" / std::string(name), "image/svg+xml", if_none_match);
    // A picture opened on its own must not run script in this origin.
    a.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    return a;
  }
  if (path.starts_with("/join/")) return JoinPage(site, path.substr(6), client);
  return NotFound();
}

Result<Device> CheckHello(std::string_view nonce, std::string_view text) {
  auto m = shared::DecodeMsg(text);
  if (!m || m->T != "hello") return Fail("no hello");
  auto hello = shared::DecodeData<shared::Hello>(*m);
  if (!hello) return Fail("bad hello: " + hello.error().message);
  if (hello->V != 1) return Fail("unknown protocol version");
  auto pub = shared::Base64Decode(hello->Pub);
  auto sig = shared::Base64Decode(hello->Sig);
  // The sizes are checked before Verify, so it only gets a key and a signature of the expected
  // length.
  if (!pub || pub->size() != shared::kPublicKeyBytes) return Fail("bad public key");
  if (!sig || sig->size() != shared::kSignatureBytes) return Fail("bad signature");
  if (!shared::Verify(*pub, shared::AuthMessage(nonce), *sig)) return Fail("signature does not match");
  // The id and fingerprint come from the key that has just verified, not from a claim in the
  // hello, so a client cannot sign in under the id of a key it does not hold.
  return CleanDevice(shared::DeviceID(*pub), shared::Fingerprint(*pub), *hello);
}

}  // namespace qv::qvs
