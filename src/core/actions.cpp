// The page's named actions and its settings changes, with the follow-up work each change sets off.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/settings.h"
#include "core/core_impl.h"
#include "data/fetcher.h"
#include "detect/detect.h"
#include "netx/address.h"
#include "sys/integration.h"

namespace qv::core {

using nlohmann::ordered_json;

namespace {

constexpr char kNoWindow[] = "not available here";
constexpr char kNotTheGame[] =
    "That folder doesn't look like Tarkov (it has no Logs folder). Pick the folder that contains "
    "EscapeFromTarkov.exe.";
// The same limit that settings.cpp applies on loading, so a valid UTF-8 name stored here is not
// cut again at the next start.
constexpr size_t kNameMax = 24;

// The code point at `i` of valid UTF-8 and its length; a stray byte counts as one code point.
std::pair<char32_t, size_t> CodePoint(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length. For "é", bytes C3 A9, C3 >> 5 is 6, so n is 2;
  // the first byte gives 3, and (3 << 6) | 0x29 is 0xE9.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, so nothing past the end is read
  // and callers still move forward.
  if (i + n > s.size()) return {b, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto t = static_cast<unsigned char>(s[i + k]);
    if ((t >> 6) != 0x2) return {b, 1};
    c = (c << 6) | (t & 0x3f);
  }
  return {c, n};
}

// White space as Unicode counts it, so a name padded with no-break or ideographic spaces is trimmed
// like one padded with blanks.
bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Goes forward once, remembering where the first non-space starts and where the last one ends. " a
// b " gives begin 1 and end 4, hence "a b"; text of nothing but spaces gives an empty string.
std::string Trim(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = CodePoint(s, i);
    if (!IsSpace(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

// Steps by whole code points, so a cut never splits a valid multi-byte character; shorter text
// comes back whole.
std::string FirstCodePoints(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t k = 0; k < count && i < s.size(); ++k) i += CodePoint(s, i).second;
  return std::string(s.substr(0, i));
}

// Takes '#' and six hex digits in either case, such as "#1a2B3c". Empty is allowed too, so a
// colour can be cleared.
bool ColorOk(std::string_view c) {
  if (c.empty()) return true;
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(),
                     [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); });
}

// An address the friends, update and data clients can use: https (with a well-formed pin, when one
// is given) and a host, nothing that could break a request line.
bool ServerUrlOk(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  // Turns down blanks, control characters and DEL. The cast keeps bytes from 0x80 up from counting
  // as negative and so being refused here.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return false;
  auto split = netx::Split(url);
  if (!split) return false;
  auto parsed = netx::ParseUrl(split->address);
  return parsed && !parsed->host.empty();
}

// An absent field leaves its setting alone. A value that fails its check is skipped without an
// error while the rest of the patch still applies, so the caller learns the outcome from the
// settings that come back.
void Patch(config::Settings& s, const SettingsPatch& p) {
  if (p.name) {
    // Trimmed before the cut, so that leading blanks do not use up the 24 characters.
    std::string name = Trim(*p.name);
    s.name = FirstCodePoints(name, kNameMax);
  }
  if (p.color && ColorOk(*p.color)) s.color = *p.color;
  if (p.shareLocation) s.shareLocation = *p.shareLocation;
  if (p.autoStart) s.autoStart = *p.autoStart;
  if (p.openOnGame) s.openOnGame = *p.openOnGame;
  if (p.openMode && (*p.openMode == "full" || *p.openMode == "mini")) s.openMode = *p.openMode;
  if (p.tidyScreens) s.tidyScreens = *p.tidyScreens;
  if (p.reminderSec && *p.reminderSec >= 0 && *p.reminderSec <= 3600) s.reminderSec = *p.reminderSec;
  if (p.hotkeys) s.hotkeys = *p.hotkeys;
  if (p.notifications) s.notifications = *p.notifications;
  if (p.acceptedOnly) s.acceptedOnly = *p.acceptedOnly;
  if (p.side && (*p.side == "pmc" || *p.side == "scav")) s.side = *p.side;
  // Empty is a valid mode here, unlike for `openMode` and `side`.
  if (p.gameMode && (p.gameMode->empty() || *p.gameMode == "regular" || *p.gameMode == "pve"))
    s.gameMode = *p.gameMode;
  if (p.gameFolder) s.gameFolder = Trim(*p.gameFolder);
  if (p.screensFolder) s.screensFolder = Trim(*p.screensFolder);
  if (p.serverUrl) {
    // An empty address asks for the default again; it is not treated as a bad one.
    if (p.serverUrl->empty()) {
      s.serverUrl = config::DefaultServerUrl();
    } else if (ServerUrlOk(*p.serverUrl)) {
      s.serverUrl = *p.serverUrl;
    }
  }
  if (p.wizardDone) s.wizardDone = *p.wizardDone;
}

qv::Status Required(std::string_view value, std::string_view what) {
  if (value.empty()) return Fail("missing " + std::string(what));
  return {};
}

}  // namespace

// Runs one action by its name. The outer Result carries a failure; the optional inside is filled
// only by actions that return data, here "checks" and "import_history". Branches that do not
// return themselves end in the empty answer at the bottom.
Result<std::optional<ordered_json>> CoreImpl::Do(const Action& a) {
  using Answer = std::optional<ordered_json>;
  const std::string& what = a.do_;
  // Turns a Status into this method's return type: its error, or success without data.
  auto none = [](qv::Status s) -> Result<Answer> {
    if (!s) return std::unexpected(s.error());
    return Answer{};
  };
  if (what == "peer") {
    if (auto ok = Required(a.id, "peer id"); !ok) return none(ok);
    answerPeer(a.id, a.yes);
  } else if (what == "quest") {
    if (auto ok = Required(a.id, "quest id"); !ok) return none(ok);
    // A status the page should not send changes nothing, and is no error either.
    if (auto status = quests::ManualStatus(a.status)) tracker_.Apply(a.id, *status, "manual", now());
  } else if (what == "objective") {
    if (auto ok = Required(a.quest, "quest id"); !ok) return none(ok);
    if (auto ok = Required(a.obj, "objective id"); !ok) return none(ok);
    tracker_.SetDone(a.quest, a.obj, a.done);
  } else if (what == "reset_quests") {
    tracker_.Reset();
  } else if (what == "checks") {
    return Answer{ChecksJson(Checks())};
  } else if (what == "import_history") {
    return Answer{ordered_json(ImportHistory())};
  } else if (what == "update") {
    updateAction();
  } else if (what == "dismiss_updated") {
    dismissUpdated();
  } else if (what == "window") {
    // Without a window this action does nothing and still succeeds, while the folder pickers
    // report an error.
    if (win_) {
      if (a.mode == "hide") {
        win_->Hide();
      } else {
        win_->Show(a.mode);
      }
    }
  } else if (what == "squad_create") {
    squadAction("create", "");
  } else if (what == "squad_join" || what == "squad_leave") {
    if (auto ok = Required(a.code, "squad code"); !ok) return none(ok);
    squadAction(what == "squad_join" ? "join" : "leave", a.code);
  } else if (what == "invite_answer") {
    answerInvite(a.yes);
  } else if (what == "pick_game_folder") {
    return none(pickGameFolder());
  } else if (what == "pick_screens_folder") {
    return none(pickScreensFolder());
  } else {
    return Fail("unknown action");
  }
  return Answer{};
}

qv::Status CoreImpl::pickGameFolder() {
  if (!win_) return Fail(kNoWindow);
  // The dialog waits for the user; no lock is held meanwhile.
  std::string folder = win_->PickFolder("Where is Escape from Tarkov installed?");
  // Nothing was picked, which is no error and leaves the settings as they are.
  if (folder.empty()) return {};
  // Checked before the update, so a wrong choice never replaces the folder in use.
  if (!detect::GameFound(folder)) return Fail(kNotTheGame);
  // This does not go through ApplySettings, so the watchers must be restarted here; that happens
  // even if the same folder is picked again.
  auto [settings, saved] = cfg_->Update([&](config::Settings& s) { s.gameFolder = folder; });
  restartWatchers();
  // The folder is followed now; only keeping it for the next start failed, which the player should hear.
  if (!saved) return Wrap("save settings", saved.error());
  return {};
}

// Works like pickGameFolder, except that the chosen folder is stored without a check of its
// contents.
qv::Status CoreImpl::pickScreensFolder() {
  if (!win_) return Fail(kNoWindow);
  std::string folder = win_->PickFolder("Where does Tarkov save screenshots?");
  if (folder.empty()) return {};
  auto [settings, saved] = cfg_->Update([&](config::Settings& s) { s.screensFolder = folder; });
  restartWatchers();
  if (!saved) return Wrap("save settings", saved.error());
  return {};
}

// Names a step to the `follow_up` hook just before the step's work starts; does nothing when no
// hook is set.
void CoreImpl::followUp(std::string_view step) {
  if (timing_.follow_up) timing_.follow_up(step);
}

Result<config::Settings> CoreImpl::ApplySettings(const SettingsPatch& p) {
  // Taken inside the update, so two changes at once each compare against what they themselves
  // changed and no follow-up runs twice or not at all.
  config::Settings before;
  // The change runs under the store's lock, a plain std::mutex, so nothing inside it may call Get
  // or Update on the same store.
  auto [after, saved] = cfg_->Update([&](config::Settings& s) {
    before = s;
    Patch(s, p);
  });
  if (!saved) return Wrap("save settings", saved.error());

  // From here on the lock is free and both copies are fixed. Only real differences count: a
  // refused value, or one equal to the old, sets off no step.
  if (before.autoStart != after.autoStart) {
    followUp("autostart");
    // A failure here is only logged; the setting stays saved and the call still succeeds.
    if (auto set = sys::SetAutostart(after.autoStart); !set) log::Write("autostart: {}", set.error().message);
  }
  if (before.name != after.name || before.color != after.color) {
    followUp("profile");
    friendsProfileChanged();
  }
  // Only the change from on to off needs this step, so turning sharing on does not run it.
  if (before.shareLocation && !after.shareLocation) {
    followUp("sharing off");
    friendsSharingOff();
  }
  // One restart covers both folders, even when both changed at once.
  if (before.gameFolder != after.gameFolder || before.screensFolder != after.screensFolder) {
    followUp("watchers");
    restartWatchers();
  }
  if (before.gameMode != after.gameMode) {
    followUp("mode");
    loadQuests();
    queueFullReload();
  }
  if (before.hotkeys != after.hotkeys) {
    followUp("hotkeys");
    applyHotkeys();
  }
  if (before.serverUrl != after.serverUrl) {
    followUp("server");
    fetch_->SetServer(after.serverUrl);
  }
  // Called after every successful save, even when no value differs.
  changed();
  return after;
}

}  // namespace qv::core
