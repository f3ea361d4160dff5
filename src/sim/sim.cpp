/*
 * Imitates the running game for the program that watches it, by writing the same kind of log lines
 * and screenshot names into a folder of its own. Prepare creates the folders, and Run then writes
 * the start of a raid in a fixed order and walks between the map's extracts, leaving one picture
 * per step until it is stopped. Waypoints, WalkSpot and ShotName turn a step number into a
 * position and then a file name. Account, port and folder are computed from the simulator's name
 * alone, so other code can work them out without asking.
 */
#include "sim/sim.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/posix.h"
#include "base/sync.h"
#include "data/fetcher.h"
#include "data/load.h"

namespace qv::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kVersion[] = "1.0.0.sim";
constexpr char kAppLog[] = "sim application_000.log";
constexpr char kPushLog[] = "sim push-notifications_000.log";
// Written as 24 hex digits, so the profile id is 23 zeros and a 1. Both log lines that carry it
// must agree.
constexpr int kProfile = 1;
// Sets how finely a leg is divided and also the range of the number in brackets in a screenshot's
// name, 0 to 9.
constexpr int kShotsPerLeg = 10;

// The same picture every time: the program reads only the name.
constexpr unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0xe9, 0xfa, 0xdc, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold for
// bytes outside ASCII.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Seconds and milliseconds come from a single clock reading. With two readings, a second could
// pass in between and the pair would not belong together.
std::tm LocalNow(int* millis = nullptr) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (millis) {
    *millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  }
  return tm;
}

// Writes `bytes` to `path`, appending or replacing; the file is closed again at once so that the
// game's way of writing (and a reader's view of it) is kept. Failures are the caller's to ignore.
void writeFile(const fs::path& path, std::string_view bytes, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return;
  // A write may take only part of the bytes, so the rest is tried again. An interrupted call is
  // repeated; other errors end the loop and leave what was written so far.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void appendLine(const fs::path& file, std::string_view text) { writeFile(file, text, /*append=*/true); }

void application(const fs::path& session, std::string_view text) {
  appendLine(session / kAppLog, fmt::format("{}|{}|Info|application|{}\n", stamp(), kVersion, text));
}

// An entry takes two lines, the log header and then the JSON. dump(-1) adds no line breaks, which
// keeps the body on one line, and ordered_json keeps the keys in the order they were written.
void notification(const fs::path& session, std::string_view type, const nlohmann::ordered_json& body) {
  // A name that is not UTF-8 must not end the raid: its bad bytes are replaced.
  std::string one_line = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  appendLine(session / kPushLog, fmt::format("{}|{}|Info|push-notifications|Got notification | {}\n{}\n",
                                             stamp(), kVersion, type, one_line));
}

// The quest id comes first in templateId, followed by a space and the text, as in "<id>
// description".
nlohmann::ordered_json questMessage(int type, const std::string& quest, std::string_view text) {
  return {{"type", "new_message"},
          {"message", {{"type", type}, {"templateId", quest + " " + std::string(text)}}}};
}

// The first task, in the table's order, with an objective zone on the map; empty when none.
std::string chooseQuest(const data::DB& db, const std::string& map) {
  for (const auto& [id, task] : db.Tasks) {
    for (const auto& objective : task.Objectives) {
      for (const auto& zone : objective.Zones) {
        if (zone.Map == map) return id;
      }
    }
  }
  return "";
}

// Creates the path one part at a time, as mkdir makes only the last folder: for a/b/c it makes a,
// a/b and a/b/c. Parts that already exist are accepted.
Status makeDir(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("create {}: {}", built.string(), std::strerror(errno)));
    }
  }
  // EEXIST is also reported when a plain file has the name, so the result is checked once more.
  if (!fs::is_directory(dir)) return Fail(fmt::format("create {}: not a folder", dir.string()));
  return {};
}

// The source of map and task data when RunConfig brings no load function.
Result<std::shared_ptr<const data::DB>> loadRegular(std::stop_token stop, const fs::path& dir) {
  data::FetcherConfig fc;
  fc.cache_dir = dir / "simdata";
  fc.server = "";
  fc.timeout = 1s;
  data::Fetcher fetcher(std::move(fc));
  return data::Load(stop, fetcher, "regular", std::chrono::hours(1000));
}

}  // namespace

// A 32-bit FNV-1a hash of the lowercased name, where the multiplication is meant to wrap. The
// remainder plus 1000000 lies between 1000000 and 8999999, so there are always seven digits; the
// empty name gives 7136261.
std::string Account(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : Lower(name)) {
    h ^= c;
    h *= 16777619u;
  }
  return std::to_string(h % 8000000u + 1000000u);
}

// Names that differ only in case share a folder, as they share an account.
fs::path Dir(std::string_view name) {
  // A TMPDIR that names no folder must not end the program before it can say anything.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("QuarryVane-sim-" + Lower(name));
}

// The account's first digit is 1 to 8, so the base is 47907 to 47956, and the name's length in
// bytes is added. Different names can get the same port.
int Port(std::string_view name) {
  return 47900 + 7 * (Account(name)[0] - '0') + static_cast<int>(name.size());
}

// The name becomes part of a path. The length 3 is given because the search set contains a zero
// byte, at which a plain C string would end.
bool NameUsable(std::string_view name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

GameFolders Folders(const fs::path& dir) { return {dir / "game", dir / "shots"}; }

// The session folder is named to the second, so a second call within that second gets the same
// folder.
Result<Prepared> Prepare(const fs::path& dir) {
  auto [game, shots] = Folders(dir);
  std::tm t = LocalNow();
  fs::path session = game / "Logs" /
                     fmt::format("log_{:04}.{:02}.{:02}_{:02}-{:02}-{:02}_sim", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (auto made = makeDir(session); !made) return Wrap("simulator", made.error());
  if (auto made = makeDir(shots); !made) return Wrap("simulator", made.error());
  return Prepared{game, shots, session};
}

std::string stamp() {
  int ms = 0;
  std::tm t = LocalNow(&ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, ms);
}

// Guarantees at least two points, which WalkSpot needs to have a leg. A map with a single extract
// gets three: its own and the two fixed ones.
std::vector<data::Vec3> Waypoints(const data::GameMap& map) {
  std::vector<data::Vec3> way;
  for (const auto& e : map.Extracts) way.push_back(e.Position);
  if (way.size() < 2) {
    way.push_back({0, 0, 0});
    way.push_back({50, 0, 50});
  }
  return way;
}

// `way` must not be empty, and the route is a loop in which the last point leads back to the
// first. With 3 points, offset -1 and i = 25, the leg is -1 + 2 = 1 and t is 0.5, halfway from
// point 1 to point 2.
Spot WalkSpot(const std::vector<data::Vec3>& way, int64_t offset, int64_t i) {
  const auto n = static_cast<int64_t>(way.size());
  // The remainder of a negative number is negative in C++, so n is added and the remainder taken
  // again: -1 with n = 3 becomes 2.
  const int64_t k = ((offset + i / kShotsPerLeg) % n + n) % n;
  const data::Vec3& a = way[static_cast<size_t>(k)];
  const data::Vec3& b = way[static_cast<size_t>((k + 1) % n)];
  const double t = static_cast<double>(i % kShotsPerLeg) / kShotsPerLeg;
  Spot s;
  s.pos = {a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t, a.Z + (b.Z - a.Z) * t};
  // The angle is measured from +Z towards +X: 0 along +Z, a quarter turn along +X. Two equal
  // points give 0.
  s.heading = std::atan2(b.X - a.X, b.Z - a.Z);
  return s;
}

// The four numbers after the position are a rotation about the vertical axis as a quaternion,
// which is why the heading is halved; a quarter turn gives 0.00000, 0.70711, 0.00000, 0.70711. The
// time stops at minutes, so position and counter tell apart the shots within one.
std::string ShotName(const std::tm& at, const Spot& s, int64_t i) {
  return fmt::format(
      "{:04}-{:02}-{:02}[{:02}-{:02}]_{:.2f}, {:.2f}, {:.2f}_{:.5f}, {:.5f}, {:.5f}, {:.5f}_{:.2f} ({}).png",
      at.tm_year + 1900, at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, s.pos.X, s.pos.Y, s.pos.Z, 0.0,
      std::sin(s.heading / 2), 0.0, std::cos(s.heading / 2), 0.0, i % kShotsPerLeg);
}

// Being stopped counts as success wherever it happens; errors come only from loading the data or
// an unknown map.
Status Run(std::stop_token stop, const RunConfig& c) {
  if (c.map == "menu") {
    // In the menu nothing is loaded or written; the loop just waits for the stop request, at which
    // SleepFor returns false.
    while (SleepFor(stop, std::chrono::hours(1))) {
    }
    return {};
  }
  auto db = c.load ? c.load(stop) : loadRegular(stop, c.dir);
  if (!db) return std::unexpected(db.error());
  auto found = (*db)->Maps.find(c.map);
  if (found == (*db)->Maps.end()) return Fail(fmt::format("unknown map {:?}", c.map));
  const data::GameMap& map = found->second;

  application(c.session, "Session mode: Regular");
  application(c.session, fmt::format("CompleteSelectedProfile ProfileId:{:024x} AccountId:{}", kProfile,
                                     Account(c.name)));
  if (!SleepFor(stop, c.step)) return {};

  if (!c.peer.empty()) {
    // The peer's id is computed from its name, so it equals the one a simulator running under that
    // name writes in its own log.
    nlohmann::ordered_json b1 = {{"type", "groupMatchInviteAccept"},
                                 {"aid", std::stoll(Account(c.peer))},
                                 {"Info", {{"Nickname", c.peer}, {"Side", "Usec"}, {"Level", 42}}},
                                 {"isLeader", false}};
    notification(c.session, "GroupMatchInviteAccept", b1);
    application(c.session, "Session mode: Regular");
  }

  const std::string quest = chooseQuest(**db, c.map);
  if (!quest.empty()) notification(c.session, "ChatMessageReceived", questMessage(10, quest, "description"));

  if (!SleepFor(stop, c.step)) return {};
  application(c.session,
              fmt::format("TRACE-NetworkGameCreate profileStatus: 'Profileid: {:024x}, Status: Busy, "
                          "RaidMode: Online, Ip: 127.0.0.1, Port: 17000, Location: {}, Sid: sim_0'",
                          kProfile, map.NameID));
  if (!SleepFor(stop, c.step)) return {};
  application(c.session, "GameStarted:1.0(1.0) real:1.0(1.0) diff:0.0");
  // The program reads the log once a second but sees a screenshot at once: a screenshot right
  // behind the raid's start would reach it first, open a raid of its own, and lose its spot when
  // the start closes that raid. The game's loading screen keeps players from being that quick.
  if (!SleepFor(stop, c.step)) return {};

  const auto way = Waypoints(map);
  // A period of zero or less would leave no pause between screenshots, so it falls back to three
  // seconds.
  const auto period = c.period > 0ms ? c.period : std::chrono::milliseconds(3000);
  // Each wait is counted from the walk's start, so the screenshots keep their pace however long
  // a write takes.
  auto next = std::chrono::steady_clock::now();
  for (int64_t i = 0;; ++i) {
    std::string name = ShotName(LocalNow(), WalkSpot(way, c.offset, i), i);
    writeFile(c.shots / name, std::string_view(reinterpret_cast<const char*>(kPixel), sizeof kPixel),
              /*append=*/false);
    // This is the sixth screenshot, five periods into the walk: 15 seconds at the default pace. It
    // concerns the same quest as the message sent before the raid.
    if (i == 5 && !quest.empty()) {
      notification(c.session, "ChatMessageReceived", questMessage(12, quest, "successMessageText"));
      application(c.session, "Session mode: Regular");
    }
    next += period;
    if (!SleepUntil(stop, next)) return {};
  }
}

}  // namespace qv::sim
