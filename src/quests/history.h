#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quests/tracker.h"
#include "watcher/log_parser.h"

namespace qv::quests {

// One quest event of the game's old logs, with the account and mode the log had reported before it.
struct ReplayedQuest {
  std::string Account;  // empty while no account had been reported yet
  std::string Mode;     // "regular" until a mode line says otherwise
  watcher::Event Event;
};

// Whether the parser reads a time stamp at the start of the line (the same answer as
// `watcher::Parser::lineTime`), without converting it: that conversion consults the time zone
// every time, which would dominate reading a large history.
bool HasStamp(std::string_view line);

// Reads every session of a "Logs" folder, oldest first, and returns its quest events in time order,
// each tagged with the account and mode in force. `progress` hears the bytes read so far and the
// total after each piece read.
std::vector<ReplayedQuest> ReadHistory(
    const std::filesystem::path& logs,
    const std::function<void(uint64_t done, uint64_t total)>& progress = {});

// The events to import for the player's account ("" when not known yet) and mode: those of that
// mode whose account is the player's, or unknown on either side.
std::vector<watcher::Event> HistoryFor(std::span<const ReplayedQuest> history, std::string_view account,
                                       std::string_view mode);

// Applies the events with the source "import"; returns how many changed a quest.
int ImportEvents(Tracker& tracker, std::span<const watcher::Event> events);

}  // namespace qv::quests
