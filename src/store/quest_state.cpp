#include "store/quest_state.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::store {
namespace {

using namespace std::chrono;

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return ec == std::errc() && p == s.data() + pos + n;
}

}  // namespace

std::string FormatTime(Time t) {
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss hms(ns - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (int64_t frac = hms.subseconds().count(); frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<Time> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!(Digits(s, 0, 4, y) && s.size() > 4 && s[4] == '-' && Digits(s, 5, 2, mo) && s.size() > 7 &&
        s[7] == '-' && Digits(s, 8, 2, d) && s.size() > 10 && (s[10] == 'T' || s[10] == 't') &&
        Digits(s, 11, 2, h) && s.size() > 13 && s[13] == ':' && Digits(s, 14, 2, mi) && s.size() > 16 &&
        s[16] == ':' && Digits(s, 17, 2, sec))) {
    return Fail(fmt::format("bad time {:?}", std::string(s)));
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(fmt::format("bad time {:?}", std::string(s)));
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!(Digits(s, pos + 1, 2, oh) && s.size() > pos + 3 && s[pos + 3] == ':' &&
          Digits(s, pos + 4, 2, om)) ||
        oh > 23 || om > 59) {
      return Fail(fmt::format("bad time {:?}", std::string(s)));
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(fmt::format("bad time {:?}", std::string(s)));
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (pos != s.size() || !ymd.ok() || h > 23 || mi > 59 || sec > 60) {
    return Fail(fmt::format("bad time {:?}", std::string(s)));
  }
  // Time counts nanoseconds in 64 bits (years 1678 to 2261); anything outside, such as the
  // year-1 "zero time" some writers use, reads as the zero time.
  int64_t secs =
      sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - offset_min * 60LL;
  constexpr int64_t kLimit = 9'200'000'000LL;  // seconds; just inside the nanosecond range
  if (secs <= -kLimit || secs >= kLimit) return Time{};
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(frac_ns)));
}

nlohmann::ordered_json ToJson(const QuestState& s) {
  nlohmann::ordered_json j;
  j["status"] = s.Status;
  j["updated"] = FormatTime(s.Updated);
  j["source"] = s.Source;
  if (!s.Done.empty()) {
    auto& done = j["done"] = nlohmann::ordered_json::object();
    for (const auto& [id, v] : s.Done) done[id] = v;
  }
  return j;
}

std::string EncodeQuestState(const QuestState& s) { return ToJson(s).dump(); }

Result<QuestState> DecodeQuestState(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail("quest state: not a JSON object");
  QuestState s;
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string updated;
  if (!text_of("status", s.Status) || !text_of("source", s.Source) || !text_of("updated", updated)) {
    return Fail("quest state: wrong kind of value");
  }
  if (!updated.empty()) {
    auto t = ParseTime(updated);
    if (!t) return Wrap("quest state", t.error());
    s.Updated = *t;
  }
  if (auto it = j.find("done"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("quest state: done is not an object");
    for (const auto& [id, v] : it->items()) {
      if (!v.is_boolean()) return Fail("quest state: done value is not a boolean");
      s.Done[id] = v.get<bool>();
    }
  }
  return s;
}

}  // namespace qv::store
