#include "watcher/log_parser.h"

#include "watcher/log_parser_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace qv::watcher {
namespace {

using nlohmann::json;

constexpr std::string_view kHeaderText = kTriggers[0];
constexpr std::string_view kModeText = kTriggers[1];
constexpr std::string_view kAccountText = kTriggers[2];
constexpr std::string_view kNetworkText = kTriggers[3];
constexpr std::string_view kSceneText = kTriggers[4];
constexpr std::string_view kStartedText = kTriggers[5];
constexpr std::string_view kCancelText = kTriggers[6];
constexpr std::string_view kPrepareText = "PrepareSelectedProfileLocally";

struct Patterns {
  RE2 stamp{R"(^(\d{4}-\d{2}-\d{2} \d{1,2}:\d{1,2}:\d{1,2}\.\d{3}))"};
  RE2 mode{R"(\|Session mode: (\w+))"};
  RE2 account{
      R"((?:SelectProfile|CompleteSelectedProfile|PrepareSelectedProfileLocally) ProfileId:\w+ AccountId:(\d+))"};
  RE2 network{R"(TRACE-NetworkGameCreate profileStatus.*?Location: ([\w-]+))"};
  RE2 scene{R"(scene preset path:maps/(\w+)\.bundle)"};
  RE2 header{R"(Got notification \| (\w+))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Digits at [pos, pos+n) of s as a number, or -1.
int Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A decimal integer within 64 bits, optionally signed, in its plain form; none otherwise.
std::optional<std::string> Decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return std::to_string(v);
}

// A value that is a number or a text holding one, as written; wrong kinds read as absent.
std::string NumberText(const json* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() && v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return v->dump();
  return "";
}

const json* Member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Text(const json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// "Info": {"Nickname": ...} of an object.
std::string InfoNick(const json& obj) {
  const json* info = Member(obj, "Info");
  return info == nullptr ? "" : Text(Member(*info, "Nickname"));
}

bool IsGroupAdd(std::string_view type) {
  return type == "GroupMatchInviteAccept" || type == "GroupMatchInviteSend" ||
         type == "GroupMatchRaidReady" || type == "GroupMatchRaidNotReady";
}

bool IsGroupClear(std::string_view type) {
  return type == "GroupMatchDisbanded" || type == "GroupMatchWasRemoved" ||
         type == "GroupMatchLeaderChanged_disbanded";
}

Event Make(std::string kind, qv::Time time) {
  Event e;
  e.Kind = std::move(kind);
  e.Time = time;
  return e;
}

}  // namespace

std::string Parser::normalizeDate(std::string_view stamp) {
  size_t blank = stamp.find(' ');
  if (blank == std::string_view::npos) return std::string(stamp);
  std::string_view clock = stamp.substr(blank + 1);
  size_t dot = clock.find('.');
  std::string_view hms = clock.substr(0, dot);
  std::string out(stamp.substr(0, blank + 1));
  size_t start = 0;
  while (true) {
    size_t colon = hms.find(':', start);
    std::string_view part = hms.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (part.size() == 1) out += '0';
    out += part;
    if (colon == std::string_view::npos) break;
    out += ':';
    start = colon + 1;
  }
  if (dot != std::string_view::npos) out += clock.substr(dot);
  return out;
}

std::optional<qv::Time> Parser::lineTime(std::string_view line) {
  // Body lines of notifications start with JSON; skip the pattern for them.
  if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
  re2::StringPiece stamp;
  if (!RE2::PartialMatch(line, P().stamp, &stamp)) return std::nullopt;
  const std::string s = normalizeDate(stamp);
  // "YYYY-MM-DD HH:MM:SS.mmm"
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.') {
    return std::nullopt;
  }
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2), ms = Digits(s, 20, 3);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // The clock holds about 292 years either side of 1970; keep to half of that so that differences
  // between two stamps cannot overflow either.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(qv::Clock::duration::max()).count() / 2;
  if (t == std::time_t(-1) || t > kLimit || t < -kLimit) return std::nullopt;
  return qv::Clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

std::vector<Event> Parser::Feed(std::span<const std::string> lines) {
  std::vector<Event> out;
  for (const auto& l : lines) feedLine(l, out);
  return out;
}

std::vector<Event> Parser::Feed(std::span<const std::string_view> lines) {
  std::vector<Event> out;
  for (auto l : lines) feedLine(l, out);
  return out;
}

std::vector<Event> Parser::FeedText(std::string_view text) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < text.size()) {
    if (!HasOpenBlock()) {
      // Outside a block only a line holding a trigger can do anything; jump to the next one.
      size_t hit = FindTrigger(text, pos);
      if (hit == std::string_view::npos) break;
      size_t lf = text.rfind('\n', hit);
      if (lf != std::string_view::npos && lf >= pos) pos = lf + 1;
    }
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    feedLine(text.substr(pos, end - pos), out);
    pos = end + 1;
  }
  return out;
}

std::vector<Event> Parser::Flush() {
  std::vector<Event> out;
  if (HasOpenBlock()) flushBlock(out);
  return out;
}

void Parser::feedLine(std::string_view l, std::vector<Event>& out) {
  while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (HasOpenBlock()) {
    auto time = lineTime(l);
    if (!time) {
      if (blockOverflow) return;
      if (block.size() + l.size() + 1 > kMaxBlockBytes) {
        blockOverflow = true;
        std::string().swap(block);
        return;
      }
      if (blockLines++ > 0) block += '\n';
      block += l;
      return;
    }
    flushBlock(out);
    line(l, *time, out);
    return;
  }
  if (FindTrigger(l, 0) == std::string_view::npos) return;
  if (auto time = lineTime(l)) line(l, *time, out);
}

void Parser::line(std::string_view l, qv::Time time, std::vector<Event>& out) {
  const Patterns& p = P();
  std::string word;
  if (Contains(l, kHeaderText) && RE2::PartialMatch(l, p.header, &word)) {
    blockType = std::move(word);
    blockTime = time;
    block.clear();
    blockLines = 0;
    blockOverflow = false;
    return;
  }
  if (Contains(l, kModeText) && RE2::PartialMatch(l, p.mode, &word)) {
    Event e = Make("mode", time);
    bool pve = word.size() == 3 && std::tolower(static_cast<unsigned char>(word[0])) == 'p' &&
               std::tolower(static_cast<unsigned char>(word[1])) == 'v' &&
               std::tolower(static_cast<unsigned char>(word[2])) == 'e';
    e.Mode = pve ? "pve" : "regular";
    out.push_back(std::move(e));
    return;
  }
  if (Contains(l, kAccountText) && RE2::PartialMatch(l, p.account, &word)) {
    Event e = Make("account", time);
    e.Account = std::move(word);
    out.push_back(std::move(e));
    if (raid->in && Contains(l, kPrepareText) && time - raid->start > std::chrono::seconds(60)) {
      raid->in = false;
      out.push_back(Make("raid_end", time));
    }
    return;
  }
  if ((Contains(l, kNetworkText) && RE2::PartialMatch(l, p.network, &word)) ||
      (Contains(l, kSceneText) && RE2::PartialMatch(l, p.scene, &word))) {
    Event e = Make("map", time);
    e.Map = std::move(word);
    out.push_back(std::move(e));
    return;
  }
  if (Contains(l, kStartedText)) {
    raid->in = true;
    raid->start = time;
    out.push_back(Make("raid_start", time));
    return;
  }
  if (Contains(l, kCancelText)) out.push_back(Make("cancelled", time));
}

void Parser::flushBlock(std::vector<Event>& out) {
  const std::string type = std::move(blockType);
  std::string body = std::move(block);
  const bool overflow = blockOverflow;
  const qv::Time time = blockTime;
  blockType.clear();
  block.clear();
  blockLines = 0;
  blockOverflow = false;
  if (overflow) return;

  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = body.find_first_not_of(kSpace);
  if (first == std::string::npos) return;
  size_t last = body.find_last_not_of(kSpace);
  json j = json::parse(std::string_view(body).substr(first, last - first + 1), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;

  if (type == "UserConfirmed") {
    std::string location = Text(Member(j, "location"));
    if (location.empty()) return;
    Event e = Make("map", time);
    e.Map = std::move(location);
    out.push_back(std::move(e));
  } else if (type == "UserMatchOver") {
    // The two logs of a session are read one after the other, so a match end older than the raid's
    // start belongs to an earlier raid and must not end this one.
    if (!raid->in || time < raid->start) return;
    raid->in = false;
    out.push_back(Make("raid_end", time));
  } else if (type == "ChatMessageReceived") {
    const json* message = Member(j, "message");
    if (message == nullptr) return;
    std::string templ = Text(Member(*message, "templateId"));
    if (templ.empty()) return;
    std::string kind = NumberText(Member(*message, "type"));
    const char* status = kind == "10"   ? "accepted"
                         : kind == "11" ? "failed"
                         : kind == "12" ? "completed"
                                        : nullptr;
    if (status == nullptr) return;
    std::string id = templ.substr(0, templ.find(' '));
    if (id.size() != 24) return;
    Event e = Make("quest", time);
    e.QuestID = std::move(id);
    e.QuestStatus = status;
    out.push_back(std::move(e));
  } else if (IsGroupAdd(type)) {
    std::string nick = InfoNick(j);
    if (nick.empty()) nick = Text(Member(j, "Nickname"));
    std::string aid = NumberText(Member(j, "aid"));
    if (const json* ext = Member(j, "extendedProfile"); ext != nullptr) {
      if (aid.empty()) aid = NumberText(Member(*ext, "aid"));
      if (nick.empty()) nick = InfoNick(*ext);
    }
    auto decimal = Decimal(aid);
    if (!decimal) return;
    Event e = Make("group_add", time);
    e.Aid = std::move(*decimal);
    e.Nick = std::move(nick);
    out.push_back(std::move(e));
  } else if (type == "GroupMatchUserLeave") {
    auto decimal = Decimal(NumberText(Member(j, "aid")));
    if (!decimal) return;
    Event e = Make("group_leave", time);
    e.Aid = std::move(*decimal);
    e.Nick = Text(Member(j, "Nickname"));
    out.push_back(std::move(e));
  } else if (IsGroupClear(type)) {
    out.push_back(Make("group_clear", time));
  }
}

}  // namespace qv::watcher
