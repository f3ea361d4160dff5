#include "watcher/log_parser.h"

#include "watcher/log_parser_scan.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

namespace qv::watcher {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Log times are local; a fixed zone three hours east of UTC shows that they are read as such.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "QVT-3", 1);
    tzset();
  }
};

// The instant of a local wall-clock time in the test's zone.
qv::Time Local(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  std::chrono::sys_days day{std::chrono::year(y) / mo / d};
  return qv::Time(day) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms) - hours(3);
}

std::string Line(std::string_view stamp, std::string_view message,
                 std::string_view category = "application") {
  return std::string(stamp) + "|0.14.9.1.30473|Info|" + std::string(category) + "|" + std::string(message);
}

std::vector<std::string> Kinds(const std::vector<Event>& events) {
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.Kind);
  return kinds;
}

std::vector<Event> FeedAll(Parser& p, const std::vector<std::string>& lines) {
  auto events = p.Feed(lines);
  auto rest = p.Flush();
  events.insert(events.end(), rest.begin(), rest.end());
  return events;
}

TEST_F(ParserTest, TimeStamps) {
  EXPECT_EQ(Parser::normalizeDate("2024-05-01 9:5:3.123"), "2024-05-01 09:05:03.123");
  EXPECT_EQ(Parser::normalizeDate("2024-05-01 19:15:33.123"), "2024-05-01 19:15:33.123");
  struct Case {
    std::string line;
    std::optional<qv::Time> want;
  };
  const Case cases[] = {
      {"2024-05-01 9:05:03.123|x", Local(2024, 5, 1, 9, 5, 3, 123)},
      {"2024-05-01 9:5:3.007|x", Local(2024, 5, 1, 9, 5, 3, 7)},
      {"2024-05-01 23:59:59.999 trailing", Local(2024, 5, 1, 23, 59, 59, 999)},
      {"2024-02-29 0:00:00.000|leap day", Local(2024, 2, 29, 0, 0, 0)},
      {"2024-05-01 09:05:03.1234|four digits read as three", Local(2024, 5, 1, 9, 5, 3, 123)},
      {"2024-05-01 09:05:03.12|two-digit milliseconds", std::nullopt},
      {"2023-02-29 10:00:00.000|no such day", std::nullopt},
      {"2024-13-01 10:00:00.000|no such month", std::nullopt},
      {"2024-05-01 24:00:00.000|no such hour", std::nullopt},
      {"2024-05-01 10:60:00.000|no such minute", std::nullopt},
      {"9999-05-01 10:00:00.000|beyond the clock", std::nullopt},
      {" 2024-05-01 10:00:00.000|not at the start", std::nullopt},
      {"{\"aid\": 1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parser::lineTime(c.line), c.want) << c.line;
}

TEST_F(ParserTest, SingleLineRules) {
  struct Case {
    std::string message;
    std::vector<Event> want;  // times filled in below
  };
  auto ev = [](std::string kind, std::string field = "", std::string value = "") {
    Event e;
    e.Kind = std::move(kind);
    if (field == "mode") e.Mode = value;
    if (field == "account") e.Account = value;
    if (field == "map") e.Map = value;
    return e;
  };
  const Case cases[] = {
      {"Session mode: PVE", {ev("mode", "mode", "pve")}},
      {"Session mode: PvE", {ev("mode", "mode", "pve")}},
      {"Session mode: Regular", {ev("mode", "mode", "regular")}},
      {"Session mode: Arena", {ev("mode", "mode", "regular")}},
      {"SelectProfile ProfileId:663a1f2e9b8c7d6e5f4a3b2c AccountId:8172635",
       {ev("account", "account", "8172635")}},
      {"CompleteSelectedProfile ProfileId:abc AccountId:42 extra", {ev("account", "account", "42")}},
      {"TRACE-NetworkGameCreate profileStatus: 'Status: Busy, Location: factory4_day, Sid: x'",
       {ev("map", "map", "factory4_day")}},
      {"TRACE-NetworkGameCreate profileStatus: 'Location: Sandbox-high'", {ev("map", "map", "Sandbox-high")}},
      {"scene preset path:maps/customs_preset.bundle rcid:x", {ev("map", "map", "customs_preset")}},
      // The network game line wins over a scene path in the same line.
      {"TRACE-NetworkGameCreate profileStatus Location: bigmap scene preset path:maps/woods.bundle",
       {ev("map", "map", "bigmap")}},
      {"GameStarted:1234.5 real:1712.0", {ev("raid_start")}},
      {"Network game matching cancelled", {ev("cancelled")}},
      // The earlier rule wins when one line holds two markers.
      {"Session mode: pve |GameStarted:1", {ev("mode", "mode", "pve")}},
      {"SelectProfile ProfileId:abc AccountId:", {}},
      {"scene preset path:maps/customs_preset.bund", {}},
      {"GameStarted:1 without the field separator before it", {}},
      {"Application awaken, updateQueue:'Update'", {}},
  };
  const qv::Time t = Local(2024, 5, 1, 9, 5, 3, 123);
  for (const auto& c : cases) {
    // "|GameStarted:" needs the separator, which the message follows in a real line.
    std::string line = c.message.starts_with("GameStarted:1 without")
                           ? "2024-05-01 9:05:03.123 " + c.message
                           : Line("2024-05-01 9:05:03.123", c.message);
    Parser p;
    auto got = FeedAll(p, {line});
    auto want = c.want;
    for (auto& e : want) e.Time = t;
    EXPECT_EQ(got, want) << c.message;
  }
  // Without a time stamp nothing counts.
  Parser p;
  EXPECT_TRUE(FeedAll(p, {"Session mode: pve", "x|Session mode: pve"}).empty());
}

TEST_F(ParserTest, RaidEndsWithProfilePreparationAfterAMinute) {
  const std::string prepare = "PrepareSelectedProfileLocally ProfileId:abc AccountId:77";
  Parser p;
  EXPECT_EQ(Kinds(p.Feed(std::vector<std::string>{Line("2024-05-01 10:00:00.000", "GameStarted:1")})),
            std::vector<std::string>{"raid_start"});
  EXPECT_TRUE(p.InRaid());
  // 30 s and exactly 60 s after the start are not enough.
  EXPECT_EQ(Kinds(p.Feed(std::vector<std::string>{Line("2024-05-01 10:00:30.000", prepare),
                                                  Line("2024-05-01 10:01:00.000", prepare)})),
            (std::vector<std::string>{"account", "account"}));
  // A plain profile selection never ends the raid.
  EXPECT_EQ(Kinds(p.Feed(std::vector<std::string>{
                Line("2024-05-01 10:05:00.000", "SelectProfile ProfileId:abc AccountId:77")})),
            std::vector<std::string>{"account"});
  auto ended = p.Feed(std::vector<std::string>{Line("2024-05-01 10:01:01.000", prepare)});
  ASSERT_EQ(Kinds(ended), (std::vector<std::string>{"account", "raid_end"}));
  EXPECT_EQ(ended[1].Time, Local(2024, 5, 1, 10, 1, 1));
  EXPECT_FALSE(p.InRaid());
  EXPECT_EQ(Kinds(p.Feed(std::vector<std::string>{Line("2024-05-01 10:09:00.000", prepare)})),
            std::vector<std::string>{"account"});
  // Cancelling a match does not leave the raid.
  p.Feed(std::vector<std::string>{Line("2024-05-01 11:00:00.000", "GameStarted:1"),
                                  Line("2024-05-01 11:00:10.000", "Network game matching cancelled")});
  EXPECT_TRUE(p.InRaid());
}

// The application log starts the raid; the push-notification log's match end, read by another parser of
// the same session, ends it. A match end older than the raid's start belongs to an earlier raid.
TEST_F(ParserTest, ParsersOfOneSessionShareTheRaidFlag) {
  auto over = [](const char* stamp) {
    return std::vector<std::string>{Line(stamp, "Got notification | UserMatchOver", "push-notifications"),
                                    "{\"location\": \"bigmap\"}"};
  };
  auto raid = std::make_shared<RaidState>();
  Parser app(raid), push(raid), alone;
  app.Feed(std::vector<std::string>{Line("2024-05-01 10:00:00.000", "|GameStarted:1")});
  EXPECT_TRUE(push.InRaid());
  EXPECT_TRUE(alone.Feed(over("2024-05-01 10:30:00.000")).empty() && alone.Flush().empty());
  EXPECT_TRUE(push.Feed(over("2024-05-01 09:59:00.000")).empty());
  EXPECT_TRUE(push.Flush().empty()) << "an older match end ended a newer raid";
  EXPECT_TRUE(app.InRaid());
  push.Feed(over("2024-05-01 10:30:00.000"));
  auto ended = push.Flush();
  ASSERT_EQ(Kinds(ended), std::vector<std::string>{"raid_end"});
  EXPECT_EQ(ended[0].Time, Local(2024, 5, 1, 10, 30, 0));
  EXPECT_FALSE(app.InRaid());
}

struct BlockCase {
  std::string name;
  std::string type;
  std::string body;
  std::vector<std::string> kinds;
  std::string field;  // "Map", "Quest", "Member": what to compare
  std::string a, b;   // Map / QuestID+QuestStatus / Aid+Nick
};

TEST_F(ParserTest, NotificationBlocks) {
  const BlockCase cases[] = {
      {"confirmed",
       "UserConfirmed",
       R"({"location": "bigmap", "raidMode": "Online"})",
       {"map"},
       "Map",
       "bigmap"},
      {"confirmed without location", "UserConfirmed", R"({"location": ""})", {}},
      {"location of wrong kind", "UserConfirmed", R"({"location": 5})", {}},
      {"match over outside a raid", "UserMatchOver", R"({"location": "bigmap"})", {}},
      {"quest accepted",
       "ChatMessageReceived",
       R"({"message": {"type": 10, "templateId": "5936d90786f7742b1420ba5b description"}})",
       {"quest"},
       "Quest",
       "5936d90786f7742b1420ba5b",
       "accepted"},
      {"quest failed as text",
       "ChatMessageReceived",
       R"({"message": {"type": "11", "templateId": "5936d90786f7742b1420ba5b failMessageText"}})",
       {"quest"},
       "Quest",
       "5936d90786f7742b1420ba5b",
       "failed"},
      {"quest completed",
       "ChatMessageReceived",
       R"({"message": {"type": 12, "templateId": "5936d90786f7742b1420ba5b"}})",
       {"quest"},
       "Quest",
       "5936d90786f7742b1420ba5b",
       "completed"},
      {"other message type",
       "ChatMessageReceived",
       R"({"message": {"type": 13, "templateId": "5936d90786f7742b1420ba5b description"}})",
       {}},
      {"fractional type",
       "ChatMessageReceived",
       R"({"message": {"type": 10.5, "templateId": "5936d90786f7742b1420ba5b description"}})",
       {}},
      {"23-character id",
       "ChatMessageReceived",
       R"({"message": {"type": 10, "templateId": "5936d90786f7742b1420ba5 description"}})",
       {}},
      {"template of wrong kind", "ChatMessageReceived", R"({"message": {"type": 10, "templateId": 7}})", {}},
      {"message of wrong kind", "ChatMessageReceived", R"({"message": "hello"})", {}},
      {"info nickname first",
       "GroupMatchInviteAccept",
       R"({"aid": 2233445, "Nickname": "Al", "Info": {"Nickname": "Bob"}})",
       {"group_add"},
       "Member",
       "2233445",
       "Bob"},
      {"top-level nickname",
       "GroupMatchInviteSend",
       R"({"aid": "2233445", "Nickname": "Al", "Info": {}})",
       {"group_add"},
       "Member",
       "2233445",
       "Al"},
      {"extended profile",
       "GroupMatchRaidReady",
       R"({"extendedProfile": {"aid": 3344556, "Info": {"Nickname": "Cy"}}})",
       {"group_add"},
       "Member",
       "3344556",
       "Cy"},
      {"own fields before extended profile",
       "GroupMatchRaidNotReady",
       R"({"aid": 1, "Nickname": "Al", "extendedProfile": {"aid": 2, "Info": {"Nickname": "Cy"}}})",
       {"group_add"},
       "Member",
       "1",
       "Al"},
      {"signed text id", "GroupMatchInviteAccept", R"({"aid": "+42"})", {"group_add"}, "Member", "42", ""},
      {"id not a number", "GroupMatchInviteAccept", R"({"aid": "4x2", "Nickname": "Al"})", {}},
      {"id beyond 64 bits", "GroupMatchInviteAccept", R"({"aid": 9223372036854775808})", {}},
      {"fractional id", "GroupMatchInviteAccept", R"({"aid": 12.5})", {}},
      {"no id at all", "GroupMatchInviteAccept", R"({"Nickname": "Al"})", {}},
      {"member left",
       "GroupMatchUserLeave",
       R"({"aid": "2233445", "Nickname": "Bob"})",
       {"group_leave"},
       "Member",
       "2233445",
       "Bob"},
      {"leave with bad id", "GroupMatchUserLeave", R"({"aid": "Bob", "Nickname": "Bob"})", {}},
      {"disbanded", "GroupMatchDisbanded", R"({"type": "groupMatchDisbanded"})", {"group_clear"}},
      {"removed", "GroupMatchWasRemoved", "{}", {"group_clear"}},
      {"leader left", "GroupMatchLeaderChanged_disbanded", "{}", {"group_clear"}},
      {"not json", "GroupMatchDisbanded", "{oops", {}},
      {"array body", "GroupMatchDisbanded", "[1, 2]", {}},
      {"empty body", "GroupMatchDisbanded", "   ", {}},
      {"unknown type", "TraderSupply", R"({"aid": 1})", {}},
  };
  const qv::Time header = Local(2024, 5, 1, 9, 30, 0, 250);
  for (const auto& c : cases) {
    Parser p;
    std::vector<std::string> lines = {Line("2024-05-01 9:30:00.250", "Got notification | " + c.type, "push")};
    std::istringstream body(c.body);
    for (std::string l; std::getline(body, l);) lines.push_back(l);
    lines.push_back(Line("2024-05-01 9:30:05.000", "Loaded"));
    auto got = p.Feed(lines);
    EXPECT_EQ(Kinds(got), c.kinds) << c.name;
    if (got.size() != 1) continue;
    EXPECT_EQ(got[0].Time, header) << c.name;
    if (c.field == "Map") {
      EXPECT_EQ(got[0].Map, c.a) << c.name;
    } else if (c.field == "Quest") {
      EXPECT_EQ(std::tie(got[0].QuestID, got[0].QuestStatus), std::tie(c.a, c.b)) << c.name;
    } else if (c.field == "Member") {
      EXPECT_EQ(std::tie(got[0].Aid, got[0].Nick), std::tie(c.a, c.b)) << c.name;
    }
  }
}

TEST_F(ParserTest, BlockSpansLinesAndCallsAndClosesOnFlush) {
  Parser p;
  auto got = p.Feed(std::vector<std::string>{
      Line("2024-05-01 9:00:00.000", "GameStarted:1"),
      Line("2024-05-01 9:30:00.000", "Got notification | UserMatchOver", "push"), "{\r", "  \"location\":"});
  EXPECT_EQ(Kinds(got), std::vector<std::string>{"raid_start"});
  EXPECT_TRUE(p.HasOpenBlock());
  // The body goes on in the next call; the block stays open until a time-stamped line or Flush.
  EXPECT_TRUE(p.Feed(std::vector<std::string>{"    \"bigmap\"\r", "}\r"}).empty());
  auto flushed = p.Flush();
  ASSERT_EQ(Kinds(flushed), std::vector<std::string>{"raid_end"});
  EXPECT_EQ(flushed[0].Time, Local(2024, 5, 1, 9, 30, 0));
  EXPECT_FALSE(p.InRaid());
  EXPECT_FALSE(p.HasOpenBlock());
  EXPECT_TRUE(p.Flush().empty());

  // A header right after another closes the first; the line that closes a block is read itself.
  got = p.Feed(
      std::vector<std::string>{Line("2024-05-01 9:40:00.000", "Got notification | GroupMatchDisbanded"), "{}",
                               Line("2024-05-01 9:40:01.000", "Got notification | GroupMatchWasRemoved"),
                               "{}", Line("2024-05-01 9:40:02.000", "Session mode: pve")});
  EXPECT_EQ(Kinds(got), (std::vector<std::string>{"group_clear", "group_clear", "mode"}));
}

TEST_F(ParserTest, OversizedOrBinaryBodiesGiveNothing) {
  Parser p;
  std::vector<std::string> lines = {Line("2024-05-01 9:00:00.000", "Got notification | GroupMatchDisbanded"),
                                    "{", "\"pad\": \"" + std::string(Parser::kMaxBlockBytes, 'x') + "\"",
                                    "}"};
  EXPECT_TRUE(p.Feed(lines).empty());
  EXPECT_TRUE(p.Flush().empty());

  std::string garbage;
  for (int i = 0; i < 20000; ++i) garbage.push_back(char((i * 7919) % 256));
  garbage += "\n" + Line("2024-05-01 9:00:00.000", "Got notification | GroupMatchDisbanded") + "\n" + garbage;
  EXPECT_TRUE(p.FeedText(garbage).empty());
  EXPECT_TRUE(p.Flush().empty());
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fast path over whole text must agree with feeding the same lines one by one.
TEST_F(ParserTest, TextAndLinesAgreeOnRealSessions) {
  const std::filesystem::path logs = std::filesystem::path(QV_SOURCE_DIR) / "tests/fixtures/logs/Logs";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
    if (entry.path().extension() != ".log") continue;
    ++files;
    std::string text = ReadAll(entry.path());
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    Parser by_line, whole;
    auto a = FeedAll(by_line, lines);
    auto b = whole.FeedText(text);
    auto rest = whole.Flush();
    b.insert(b.end(), rest.begin(), rest.end());
    EXPECT_FALSE(a.empty()) << entry.path();
    EXPECT_EQ(a, b) << entry.path();
  }
  EXPECT_EQ(files, 4);
}

// The trigger search tests sixteen places at a time; every place and every text length must count.
TEST(FindTrigger, FindsEveryTriggerAtEveryPlaceAndNothingElse) {
  for (std::string_view trigger : kTriggers) {
    for (size_t at = 0; at < 40; ++at) {
      for (size_t after : {0, 1, 15, 16, 17, 40}) {
        std::string text = std::string(at, 'x') + std::string(trigger) + std::string(after, 'y');
        ASSERT_EQ(FindTrigger(text, 0), at) << trigger << " at " << at << " + " << after;
        ASSERT_EQ(FindTrigger(text, at + 1), std::string_view::npos) << trigger << " at " << at;
        // The same text with its last byte changed is no trigger, though its rarer bytes are all there.
        std::string near = text;
        near[at + trigger.size() - 1] ^= 0x20;
        ASSERT_EQ(FindTrigger(near, 0), std::string_view::npos) << trigger << " at " << at;
      }
    }
  }
  // The earliest of several wins.
  std::string text = std::string(50, '-') + std::string(kTriggers[6]) + std::string(kTriggers[0]);
  EXPECT_EQ(FindTrigger(text, 0), 50u);
  EXPECT_EQ(FindTrigger(text, 51), 50 + kTriggers[6].size());
}

}  // namespace
}  // namespace qv::watcher
