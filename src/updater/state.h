#pragma once

// The update state shared by the old and the new version of a switch (update/state.json), and the
// timings of the self-update with their fast test form.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::updater {

struct State {
  std::string Status;  // "", "applying", "ok", "rolledback"
  std::string From, To, Notes;
  int Tries = 0;
  bool Seen = false;
  std::string Skip;
  int Fails = 0;
  std::string FailOf;
  int64_t Time = 0;  // seconds since 1970
  bool operator==(const State&) const = default;
};

// data folder + "update".
std::filesystem::path StagingDir(const std::filesystem::path& data_dir);

// Never fails: a missing or unreadable file, or one that does not decode, is the empty state.
State LoadState(const std::filesystem::path& data_dir);
// Owner-only, through a temporary file and a rename, so the other process never reads half of it.
Status SaveState(const std::filesystem::path& data_dir, const State& s);

// QV_UPDATE_TEST is exactly "1".
bool TestMode();

struct Timings {
  std::chrono::seconds check_period, min_uptime, idle, attempt_period, mark_healthy_after, cleanup_after,
      health_wait;
  bool need_idle;
};
Timings UpdateTimings();

}  // namespace qv::updater
