#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/core.h>

namespace qv::log {

// Opens the process-wide log file. A file over 1 MiB is emptied first; one that cannot be
// opened leaves the log on standard error. Returns false in that case.
bool Open(const std::filesystem::path& file);
void Close();

// Writes one line: "YYYY/MM/DD HH:MM:SS.uuuuuu message". Never pass secrets.
void Line(std::string_view message);

// Writes the line unless the same text was written through here before, so that a fault met at every
// poll or view is told once rather than filling the log.
void LineOnce(std::string_view message);

template <class... Args>
void Write(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qv::log
