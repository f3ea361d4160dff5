#include "quests/history.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "watcher/log_watcher.h"

namespace qv::quests {
namespace {

namespace fs = std::filesystem;

// year, month, day, hour, minute, second from "log_YYYY.MM.DD_H-MM-SS...".
constexpr size_t kChunk = 8 << 20;

// Reads 1 to `max` digits at `pos`; -1 when there are none.
int Number(std::string_view s, size_t& pos, size_t min, size_t max) {
  int v = 0;
  size_t n = 0;
  while (n < max && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0'), ++n;
  return n < min ? -1 : v;
}

bool Stamped(std::string_view line) { return HasStamp(line); }

// Hands a file's complete lines to its parser, leaving out the notification blocks that cannot
// hold a quest change. Most of a push-notification log is group and chat traffic whose bodies the
// parser would otherwise collect and decode as JSON only for the import to drop the events.
// A left-out block ends where the parser would end it: at the next line with a time stamp.
class QuestLines {
 public:
  explicit QuestLines(watcher::Parser& parser) : parser_(parser) {}

  // `text` ends with a line feed, or is a file's last line.
  void Feed(std::string_view text, std::vector<watcher::Event>& out) {
    size_t pos = 0;
    while (pos < text.size()) {
      if (dropping_) {
        while (pos < text.size()) {
          size_t end = std::min(text.find('\n', pos), text.size());
          if (Stamped(text.substr(pos, end - pos))) {
            dropping_ = false;
            break;
          }
          pos = end + 1;
        }
        if (dropping_) return;
      }
      size_t hit = text.find(kHeader, pos);
      if (hit == std::string_view::npos) {
        Take(text.substr(pos), out);
        return;
      }
      size_t start = text.rfind('\n', hit);
      start = start == std::string_view::npos || start < pos ? pos : start + 1;
      size_t end = std::min(text.find('\n', hit), text.size());
      std::string_view line = text.substr(start, end - start);
      if (Stamped(line) && !QuestBlock(text.substr(hit + kHeader.size(), end - hit - kHeader.size()))) {
        Take(text.substr(pos, start - pos), out);
        dropping_ = true;
      } else {
        Take(text.substr(pos, std::min(end + 1, text.size()) - pos), out);
      }
      pos = end + 1;
    }
  }

 private:
  static constexpr std::string_view kHeader = "Got notification | ";

  // The block's type (the word after the header text) can announce a quest change.
  static bool QuestBlock(std::string_view rest) {
    size_t n = 0;
    while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
    return n == 0 || rest.substr(0, n) == "ChatMessageReceived";
  }

  void Take(std::string_view lines, std::vector<watcher::Event>& out) {
    if (lines.empty()) return;
    for (auto& e : parser_.FeedText(lines)) {
      if (e.Kind == "mode" || e.Kind == "account" || e.Kind == "quest") out.push_back(std::move(e));
    }
  }

  watcher::Parser& parser_;
  bool dropping_ = false;
};

}  // namespace

bool HasStamp(std::string_view l) {
  if (l.size() < 20 || l[4] != '-' || l[7] != '-') return false;
  size_t pos = 0;
  auto next = [&](char c) { return pos < l.size() && l[pos++] == c; };
  int y = Number(l, pos, 4, 4);
  if (y < 0 || !next('-')) return false;
  int mo = Number(l, pos, 2, 2);
  if (mo < 0 || !next('-')) return false;
  int d = Number(l, pos, 2, 2);
  if (d < 0 || !next(' ')) return false;
  int h = Number(l, pos, 1, 2);
  if (h < 0 || !next(':')) return false;
  int mi = Number(l, pos, 1, 2);
  if (mi < 0 || !next(':')) return false;
  int sec = Number(l, pos, 1, 2);
  if (sec < 0 || !next('.') || Number(l, pos, 3, 3) < 0) return false;
  // Far from today the clock's range decides; let the parser's own conversion answer.
  if (y < 1900 || y > 2100) return watcher::Parser::lineTime(l).has_value();
  using namespace std::chrono;
  return year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok() &&
         h <= 23 && mi <= 59 && sec <= 59;
}

std::vector<ReplayedQuest> ReadHistory(const fs::path& logs,
                                       const std::function<void(uint64_t, uint64_t)>& progress) {
  std::vector<std::string> sessions;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dir_ec;
    if (name.starts_with("log_") && it->is_directory(dir_ec)) sessions.push_back(std::move(name));
  }
  watcher::SortSessions(sessions);

  std::vector<fs::path> files;
  uint64_t total = 0;
  for (const auto& s : sessions) {
    for (auto& f : watcher::SessionLogs(logs / s)) {
      std::error_code size_ec;
      uint64_t size = fs::file_size(f, size_ec);
      if (!size_ec) total += size;
      files.push_back(std::move(f));
    }
  }

  // The files are read two at a time (most of the cost is waiting on reads and scanning for the
  // parser's triggers); each file's events stay in the order of `files`, so the result is the same.
  std::vector<std::vector<watcher::Event>> per_file(files.size());
  std::atomic<uint64_t> done = 0;
  std::atomic<size_t> next = 0;
  std::mutex progress_mu;
  auto read_one = [&](const fs::path& path, std::vector<watcher::Event>& events, std::string& buffer) {
    std::string carry;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    watcher::Parser parser;
    QuestLines lines_of(parser);
    auto take = [&](std::vector<watcher::Event>&& got) {
      for (auto& e : got) {
        if (e.Kind == "mode" || e.Kind == "account" || e.Kind == "quest") events.push_back(std::move(e));
      }
    };
    bool skipping = false;  // inside a line too long to be one the game writes: dropped
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      auto got = static_cast<size_t>(in.gcount());
      if (got == 0) break;
      done.fetch_add(got);
      std::string_view chunk(buffer.data(), got);
      size_t last = chunk.rfind('\n');
      if (last == std::string_view::npos) {
        if (!skipping) carry.append(chunk);
        if (carry.size() > kChunk) {
          carry.clear();
          skipping = true;
        }
      } else {
        // Lines are handed over whole: the piece after the last line feed waits for the next read.
        std::string_view lines = chunk.substr(0, last + 1);
        if (skipping) {
          lines.remove_prefix(lines.find('\n') + 1);
          skipping = false;
        }
        if (carry.empty()) {
          lines_of.Feed(lines, events);
        } else {
          carry.append(lines);
          lines_of.Feed(carry, events);
        }
        carry.assign(chunk.substr(last + 1));
      }
      if (progress) {
        // Reported under the lock from either reader, so the caller needs no lock and sees no step back.
        std::lock_guard lock(progress_mu);
        progress(done.load(), total);
      }
    }
    // An old session's log may end without a line feed; its last line counts.
    if (!carry.empty() && !skipping) lines_of.Feed(carry, events);
    take(parser.Flush());
  };
  auto worker = [&] {
    std::string buffer(kChunk, '\0');
    for (size_t i; (i = next.fetch_add(1)) < files.size();) read_one(files[i], per_file[i], buffer);
  };
  {
    std::jthread helper(worker);
    worker();
  }
  std::vector<watcher::Event> events;
  for (auto& got : per_file) std::ranges::move(got, std::back_inserter(events));
  std::ranges::stable_sort(events,
                           [](const watcher::Event& a, const watcher::Event& b) { return a.Time < b.Time; });

  std::vector<ReplayedQuest> out;
  std::string account, mode = "regular";
  for (auto& e : events) {
    if (e.Kind == "mode") {
      mode = e.Mode;
    } else if (e.Kind == "account") {
      account = e.Account;
    } else {
      out.push_back(ReplayedQuest{account, mode, std::move(e)});
    }
  }
  return out;
}

std::vector<watcher::Event> HistoryFor(std::span<const ReplayedQuest> history, std::string_view account,
                                       std::string_view mode) {
  std::vector<watcher::Event> out;
  for (const auto& q : history) {
    if (q.Mode != mode) continue;
    if (!account.empty() && !q.Account.empty() && q.Account != account) continue;
    out.push_back(q.Event);
  }
  return out;
}

int ImportEvents(Tracker& tracker, std::span<const watcher::Event> events) {
  int changed = 0;
  for (const auto& e : events) changed += tracker.Apply(e.QuestID, e.QuestStatus, "import", e.Time);
  return changed;
}

}  // namespace qv::quests
