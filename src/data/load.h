#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "data/fetcher.h"
#include "data/model.h"

namespace qv::data {

// Builds the game data of one mode ("pve" exactly, else "regular") from the service's six files and
// the projection list. Fails when the maps, tasks or projection list cannot be had or read; the
// translation and trader files may be missing.
Result<std::shared_ptr<const DB>> Load(std::stop_token stop, const Fetcher& fetcher, std::string_view mode,
                                       std::chrono::milliseconds max_age);

// The same over any source of files by name.
using GetFile = std::function<Result<Fetched>(std::string_view name)>;
Result<std::shared_ptr<const DB>> Load(const GetFile& get, std::string_view mode);

}  // namespace qv::data
