#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/embedded.h"
#include "base/error.h"

namespace qv::embedded {
// The service's regular-mode files and the projection list as they were at build time, gzipped.
qv::EmbeddedSet BundledGameData();
}  // namespace qv::embedded

namespace qv::data {

// The build's addresses of the public game-data service (a base ending in "/") and of the
// published map-projection list.
std::string DefaultDataUrl();
std::string DefaultProjectionsUrl();

struct FetcherConfig {
  std::filesystem::path cache_dir;  // the data folder's "cache"
  std::string server;               // the program's own server, "" for no mirror
  std::string data_url = DefaultDataUrl();
  std::string projections_url = DefaultProjectionsUrl();
  std::chrono::milliseconds timeout{60000};  // per request
  EmbeddedSet bundled = embedded::BundledGameData();
  // How far the download of a data file has come: its name ("regular/tasks"), the bytes in and the
  // bytes announced (0 when the server did not say). Called with 0 bytes once the answer starts,
  // then for every piece, from the downloading task; it must be quick.
  std::function<void(std::string_view name, uint64_t done, uint64_t total)> progress;
};

struct Fetched {
  std::string bytes;   // with spare capacity for the JSON parser's padding
  std::string source;  // "online", "server", "cache" or "bundled"
};

// What a cached copy's ".meta" file records.
struct cacheMeta {
  std::string ETag;
  std::optional<Time> Fetched;  // none: never, so any age limit has passed
  std::string From;             // "online" or "server"
};

// Obtains game-data files and map pictures: the public service, then our server as a mirror, then
// the cache on disk, then the snapshot carried in the program. Safe to use from several tasks.
class Fetcher {
 public:
  explicit Fetcher(FetcherConfig config);

  // A data file such as "regular/maps", "pve/tasks_en" or "tdmaps.json". A cached copy younger than
  // `max_age` is used without asking the network.
  Result<Fetched> Get(std::stop_token stop, std::string_view name, std::chrono::milliseconds max_age) const;

  // A map picture by its address; kept in the cache's "svg" folder and trusted there for 7 days.
  // Errors: "bad svg name", "map picture unavailable".
  Result<std::string> GetSVG(std::stop_token stop, std::string_view url) const;
  // Whether GetSVG would answer from the cache, without a download.
  bool HasSVG(std::string_view url) const;

  // Follows the "serverUrl" setting; trailing "/" are dropped, "" means no mirror.
  void SetServer(std::string_view url);
  std::string Server() const;

  const std::filesystem::path& CacheDir() const { return config_.cache_dir; }
  std::filesystem::path cachePath(std::string_view name) const;

 private:
  struct Downloaded {
    bool not_modified = false;
    std::string body;
    std::string etag;
  };
  // `name` is the data file reported to `progress`; empty for no reports.
  Result<Downloaded> download(std::stop_token stop, const std::string& url, const std::string& tag,
                              bool have_cache, std::string_view name = {}) const;
  void writeMeta(const std::filesystem::path& path, const cacheMeta& meta) const;
  Result<std::string> bundledFile(std::string_view name) const;

  FetcherConfig config_;
  mutable std::mutex server_mu_;  // only the server address changes after construction
};

}  // namespace qv::data
