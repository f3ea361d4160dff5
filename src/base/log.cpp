#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/posix.h"

namespace qv::log {
namespace {

constexpr std::uintmax_t kMaxLogBytes = 1 << 20;

std::mutex g_mu;
std::FILE* g_file = nullptr;

std::mutex g_once_mu;
std::set<std::string, std::less<>> g_once;  // guarded by g_once_mu
// Past this many distinct lines the faults are not news any more; the set stops growing.
constexpr size_t kMaxOnce = 256;

}  // namespace

bool Open(const std::filesystem::path& file) {
  std::error_code ec;
  // Opening a pipe for writing waits for a reader: something other than a file in the log's place
  // leaves the log on standard error rather than hanging the start.
  auto kind = std::filesystem::status(file, ec).type();
  if (!ec && kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::not_found) {
    std::lock_guard lock(g_mu);
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    return false;
  }
  ec.clear();
  auto size = std::filesystem::file_size(file, ec);
  // Binary: a line ends in "\n" on every system.
  const char* mode = (!ec && size > kMaxLogBytes) ? "wb" : "ab";
  std::FILE* f = ::fopen(file.c_str(), mode);
  if (f) std::filesystem::permissions(file, std::filesystem::perms(0600), ec);
  std::lock_guard lock(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = f;
  return f != nullptr;
}

void Close() {
  std::lock_guard lock(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}

void Line(std::string_view message) {
  auto now = Clock::now();
  std::time_t secs = Clock::to_time_t(now);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, message);
  std::lock_guard lock(g_mu);
  std::FILE* out = g_file ? g_file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void LineOnce(std::string_view message) {
  {
    std::lock_guard lock(g_once_mu);
    if (g_once.contains(message) || g_once.size() >= kMaxOnce) return;
    g_once.emplace(message);
  }
  Line(message);
}

}  // namespace qv::log
