// The core's side of the history file: what the page reads from it, the hourly prune, and the first
// failed write, kept as the player's warning that raids are not being saved.
#include "base/log.h"
#include "core/core_impl.h"
#include "store/store.h"

namespace qv::core {

using nlohmann::ordered_json;

namespace {
constexpr int64_t kListedRaids = 50;
constexpr int64_t kKeptRaids = 200;
constexpr size_t kKeptShotFolders = 30;
}  // namespace

Result<ordered_json> CoreImpl::Raids(std::string_view map) {
  if (!store_) return Fail("no history");
  auto raids = store_->Raids(map, kListedRaids);
  if (!raids) return std::unexpected(raids.error());
  auto j = ordered_json::array();
  for (auto& r : *raids) j.push_back(store::ToJson(r));
  return j;
}

Result<ordered_json> CoreImpl::RaidPoints(int64_t raid) {
  if (!store_) return Fail("no history");
  auto points = store_->Points(raid);
  if (!points) return std::unexpected(points.error());
  auto j = ordered_json::array();
  for (auto& p : *points) j.push_back(store::ToJson(p));
  return j;
}

Result<ordered_json> CoreImpl::Heat(std::string_view map) {
  if (!store_) return Fail("no history");
  auto heat = store_->Heat(map, kListedRaids);
  if (!heat) return std::unexpected(heat.error());
  return store::HeatJson(*heat);
}

void CoreImpl::pruneHistory() {
  if (store_) {
    // A failed prune loses nothing: it is logged and tried again in an hour.
    if (auto pruned = store_->Prune(kKeptRaids); !pruned) log::Write("prune: {}", pruned.error().message);
  }
  pruneShots(kKeptShotFolders);
}

void CoreImpl::historyFailed(std::string_view what, const Error& e) {
  {
    MutexLock lock(mu_);
    if (!history_error_.empty()) return;
    history_error_ = e.message;
  }
  log::Write("history: {}: {}", what, e.message);
  changed();
}

std::string CoreImpl::HistoryError() {
  MutexLock lock(mu_);
  return history_error_;
}

}  // namespace qv::core
