/*
 * Writes a Time as RFC 3339 text in the local zone and reads such text back. Both directions keep
 * whole seconds apart from the fraction: formatting takes the calendar fields and the offset from
 * the seconds, while parsing builds UTC seconds first and adds the fraction last. Input that does
 * not fit gives nullopt, with no partial result.
 */
#include "data/times.h"

#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include "base/posix.h"

namespace qv::data {
namespace {

// Reads exactly n ASCII digits, so signs and spaces fail. After false, out may hold a partial
// number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  // Rounds down, not toward zero: a quarter second before 1970 gives -1 s plus 750000000 ns, so
  // nanos is never negative.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(time_point_cast<Clock::duration>(secs));
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // 500000000 becomes "5"; nanos > 0 leaves at least one digit to keep.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
#ifdef _WIN32
  // No offset field here: the local fields read as UTC, minus the moment itself.
  const auto as_utc =
      sys_days(year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                              day(static_cast<unsigned>(tm.tm_mday)))) +
      hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  long off = static_cast<long>((as_utc - time_point_cast<seconds>(secs)).count());
#else
  long off = tm.tm_gmtoff;
#endif
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The length check stands before the first direct index: 19 characters of date and time plus a
  // zone make at least 20.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 passes for leap seconds and rolls over in the sum below: 23:59:60 becomes midnight.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth a tenth of a second. After nine digits scale is 0, so further ones
    // are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  seconds offset{0};
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // In seconds first: the clock's nanoseconds hold only the years 1678 to 2262, and a stamp outside
  // them (such as 0001-01-01, a service's "no time") must be refused rather than wrap around.
  const seconds utc = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(se) - offset;
  // The spare second leaves room for the fraction, which is below one second.
  constexpr auto kLimit = duration_cast<seconds>(Clock::duration::max()) - seconds(1);
  if (utc > kLimit || utc < -kLimit) return std::nullopt;
  return Time(duration_cast<Clock::duration>(utc) + duration_cast<Clock::duration>(frac));
}

}  // namespace qv::data
