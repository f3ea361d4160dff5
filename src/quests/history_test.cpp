#include "quests/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/random.h"
#include "watcher/log_watcher.h"

namespace qv::quests {
namespace {

namespace fs = std::filesystem;

TEST(HistoryTest, SessionsInTheOrderTheyBegan) {
  std::vector<std::string> names = {"log_2026.03.02_13-20-09_0.16.1",
                                    "log_oddly_named",
                                    "log_2026.03.02_7-05-44_0.16.1",
                                    "log_2025.12.31_23-59-59_x",
                                    "log_2026.03.10_0-00-00_x",
                                    "log_2026.03.02_7-05-44_0.16.0",
                                    "log_"};
  watcher::SortSessions(names);
  EXPECT_EQ(names, (std::vector<std::string>{"log_", "log_oddly_named", "log_2025.12.31_23-59-59_x",
                                             "log_2026.03.02_7-05-44_0.16.0", "log_2026.03.02_7-05-44_0.16.1",
                                             "log_2026.03.02_13-20-09_0.16.1", "log_2026.03.10_0-00-00_x"}));
}

TEST(HistoryTest, StampsReadAsTheParserReadsThem) {
  for (const char* line : {"2024-05-01 9:05:03.123|x",
                           "2024-05-01 9:5:3.007|x",
                           "2024-05-01 23:59:59.999 trailing",
                           "2024-02-29 0:00:00.000|leap",
                           "2023-02-29 0:00:00.000|no such day",
                           "2024-05-01 09:05:03.1234|four digits",
                           "2024-05-01 09:05:03.12|two digits",
                           "2024-13-01 10:00:00.000|month",
                           "2024-00-01 10:00:00.000|month zero",
                           "2024-05-00 10:00:00.000|day zero",
                           "2024-05-01 24:00:00.000|hour",
                           "2024-05-01 10:60:00.000|minute",
                           "2024-05-01 10:00:60.000|second",
                           "2024-05-01 100:00:00.000|three-digit hour",
                           "9999-05-01 10:00:00.000|beyond the clock",
                           "1850-05-01 10:00:00.000|long ago",
                           "2024-5-01 10:00:00.000|short month",
                           " 2024-05-01 10:00:00.000|not at the start",
                           "2024-05-01T10:00:00.000",
                           "2024-05-01 10:00:00.",
                           "2024-05-01 1:2:3.456",
                           "{\"aid\": 1}",
                           ""}) {
    EXPECT_EQ(HasStamp(line), watcher::Parser::lineTime(line).has_value()) << line;
  }
}

std::string Line(std::string_view stamp, std::string_view message,
                 std::string_view category = "application") {
  return std::string(stamp) + "|0.16.1.0.35000|Info|" + std::string(category) + "|" + std::string(message) +
         "\n";
}

// A quest notification as the push-notification log writes it: types 10, 11 and 12 are accepted,
// failed and completed.
std::string Quest(std::string_view stamp, std::string_view id, int type) {
  return Line(stamp, "Got notification | ChatMessageReceived", "push-notifications") +
         "{\n  \"message\": {\"type\": " + std::to_string(type) + ", \"templateId\": \"" + std::string(id) +
         " description\"}\n}\n";
}

std::string WithoutLastLineFeed(std::string s) {
  s.pop_back();
  return s;
}

const std::string kQ0 = "000000000000000000000000", kQ1 = "111111111111111111111111",
                  kQ2 = "222222222222222222222222", kQ3 = "333333333333333333333333";

class HistoryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = fs::temp_directory_path() / ("qv-history-" + RandomHex(6)) / "Logs";
    // Begun at 7:05 but sorting after the 13:20 session by name.
    Session("log_2026.03.02_7-05-44_0.16.1",
            Line("2026-03-02 07:05:50.000", "Session mode: Regular") +
                Line("2026-03-02 07:05:51.000", "SelectProfile ProfileId:aa AccountId:111") +
                Line("2026-03-02 07:30:00.000", "Session mode: PVE"),
            Quest("2026-03-02 07:05:00.000", kQ0, 10) + Quest("2026-03-02 07:10:00.000", kQ1, 10) +
                Quest("2026-03-02 07:20:00.000", kQ2, 10) + Quest("2026-03-02 07:40:00.000", kQ1, 12));
    Session("log_2026.03.02_13-20-09_0.16.1",
            Line("2026-03-02 13:20:10.000", "Session mode: Regular") +
                Line("2026-03-02 13:20:11.000", "SelectProfile ProfileId:bb AccountId:222"),
            // The last block ends the file without a line feed.
            Quest("2026-03-02 13:30:00.000", kQ1, 12) +
                WithoutLastLineFeed(Quest("2026-03-02 13:31:00.000", kQ3, 11)));
    fs::create_directories(logs_ / "not_a_session");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(logs_.parent_path(), ec);
  }
  void Session(const std::string& name, const std::string& app, const std::string& push) {
    fs::create_directories(logs_ / name);
    std::ofstream(logs_ / name / (name.substr(4) + " application_000.log")) << app;
    std::ofstream(logs_ / name / (name.substr(4) + " push-notifications_000.log")) << push;
  }
  fs::path logs_;
};

std::vector<std::string> Described(const std::vector<watcher::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.QuestID.substr(0, 2) + " " + e.QuestStatus);
  return out;
}

TEST_F(HistoryFolderTest, QuestEventsPerAccountAndMode) {
  uint64_t last_done = 0, last_total = 0;
  auto history = ReadHistory(logs_, [&](uint64_t done, uint64_t total) {
    EXPECT_GE(done, last_done);
    last_done = done;
    last_total = total;
  });
  EXPECT_GT(last_total, 0u);
  EXPECT_EQ(last_done, last_total);
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[0].Account, "");
  EXPECT_EQ(history[0].Mode, "regular");
  EXPECT_EQ(history[0].Event.Time, watcher::Parser::lineTime("2026-03-02 07:05:00.000|x"));

  struct Case {
    std::string account, mode;
    std::vector<std::string> want;
  } cases[] = {
      // Events from before any account line count for whoever plays.
      {"111", "regular", {"00 accepted", "11 accepted", "22 accepted"}},
      {"111", "pve", {"11 completed"}},
      {"222", "regular", {"00 accepted", "11 completed", "33 failed"}},
      {"222", "pve", {}},
      {"", "regular", {"00 accepted", "11 accepted", "22 accepted", "11 completed", "33 failed"}},
      {"999", "regular", {"00 accepted"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Described(HistoryFor(history, c.account, c.mode)), c.want) << c.account << " " << c.mode;
  }

  Tracker tracker;
  tracker.Load({{kQ2, State{.Status = "completed", .Source = "manual"}}});
  EXPECT_EQ(ImportEvents(tracker, HistoryFor(history, "111", "regular")), 2);  // Q2 is further already
  auto states = tracker.Snapshot();
  EXPECT_EQ(states[kQ1].Status, "accepted");
  EXPECT_EQ(states[kQ1].Source, "import");
  EXPECT_EQ(states[kQ2].Source, "manual");
}

TEST_F(HistoryFolderTest, SameEventsAsReplayingEveryLine) {
  auto block = [](std::string_view stamp, std::string_view header, std::string_view body) {
    return Line(stamp, header, "push-notifications") + std::string(body);
  };
  Session("log_2026.03.03_9-00-00_0.16.1",
          Line("2026-03-03 09:00:01.000", "Session mode: PVE") +
              Line("2026-03-03 09:00:02.000", "SelectProfile ProfileId:cc AccountId:333"),
          block("2026-03-03 09:01:00.000", "Got notification | GroupMatchInviteAccept",
                "{\n  \"aid\": 2233445,\n  \"Info\": {\"Nickname\": \"Bob\"}\n}\n") +
              Quest("2026-03-03 09:02:00.000", kQ2, 12) +
              block("2026-03-03 09:03:00.000", "Got notification | GroupMatchUserLeave",
                    "{\n2026-13-03 09:03:30.000|not a time, so still the body\n\"aid\": 1}\n") +
              Quest("2026-03-03 09:04:00.000", kQ3, 10) +
              block("2026-03-03 09:05:00.000", "Got notification | ", "{}\n") +
              block("2026-03-03 09:06:00.000", "Got notification | UserConfirmed",
                    "{\"location\": \"bigmap\"}\n") +
              Quest("2026-03-03 09:07:00.000", kQ0, 11) +
              WithoutLastLineFeed(
                  block("2026-03-03 09:08:00.000", "Got notification | GroupMatchDisbanded", "{}\n")));

  std::vector<ReplayedQuest> want;
  std::string account, mode = "regular";
  for (const auto& e : watcher::LogWatcher::Replay(logs_)) {
    if (e.Kind == "mode") mode = e.Mode;
    if (e.Kind == "account") account = e.Account;
    if (e.Kind == "quest") want.push_back({account, mode, e});
  }
  auto got = ReadHistory(logs_);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Account, want[i].Account) << i;
    EXPECT_EQ(got[i].Mode, want[i].Mode) << i;
    EXPECT_EQ(got[i].Event, want[i].Event) << i;
  }
  EXPECT_EQ(Described(HistoryFor(got, "333", "pve")),
            (std::vector<std::string>{"22 completed", "33 accepted", "00 failed"}));
}

TEST_F(HistoryFolderTest, AMissingFolderOrALineWithoutEndGivesNothingOrWhatIsReadable) {
  EXPECT_TRUE(ReadHistory(logs_ / "missing").empty());
  // One endless line in a further log costs nothing but itself.
  std::ofstream(logs_ / "log_2026.03.02_13-20-09_0.16.1" / "z application_001.log")
      << std::string(9 << 20, 'x') << "\n"
      << Line("2026-03-02 13:40:00.000", "Session mode: PVE");
  std::ofstream(logs_ / "log_2026.03.02_13-20-09_0.16.1" / "z push-notifications_001.log")
      << Quest("2026-03-02 13:50:00.000", kQ3, 12);
  EXPECT_EQ(Described(HistoryFor(ReadHistory(logs_), "222", "pve")),
            (std::vector<std::string>{"33 completed"}));
}

}  // namespace
}  // namespace qv::quests
