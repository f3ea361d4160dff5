#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace qv::store {

// The player's own state of one quest, as the quest tracker keeps it and the history stores it.
struct QuestState {
  std::string Status;  // "accepted", "failed", "completed" or empty
  Time Updated{};
  std::string Source;                // "log", "import", "manual" or empty
  std::map<std::string, bool> Done;  // objective id -> ticked; a false read from disk is kept

  // Nothing of the player's own: such a state is not stored.
  bool Empty() const { return Status.empty() && Done.empty(); }
  bool operator==(const QuestState&) const = default;
};

// {"status","updated","source","done"} in that order; "done" left out when empty.
nlohmann::ordered_json ToJson(const QuestState& s);
std::string EncodeQuestState(const QuestState& s);
// Unknown keys are ignored; a key of the wrong kind or a bad time fails the whole record.
Result<QuestState> DecodeQuestState(std::string_view text);

// RFC 3339 in UTC with as many fractional digits as needed (up to nine), e.g. "2026-12-15T03:04:05.25Z".
std::string FormatTime(Time t);
// Accepts "Z" or a "+hh:mm"/"-hh:mm" offset; times beyond what Time can hold read as the zero time.
Result<Time> ParseTime(std::string_view text);

}  // namespace qv::store
