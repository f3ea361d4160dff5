/*
 * Gets game-data files and map pictures from the first source that has a usable copy, and keeps
 * what it downloads on disk. Get and GetSVG both begin with a fresh cached copy, then pass each
 * address to download, and settle for an old copy when all of them fail; Get has the carried
 * snapshot after that. Data files carry a ".meta" file with a tag and a fetch time, while pictures
 * go by the file's own modification time. The server address can change while downloads run, so it
 * is read through Server(), which copies it under the lock.
 */
#include "data/fetcher.h"

#include <simdjson.h>

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "data/gzip.h"
#include "data/json_input.h"
#include "data/times.h"
#include "netx/http.h"

namespace qv::data {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = size_t{64} << 20;
constexpr size_t kSvgSniff = 4096;
constexpr uint64_t kMaxMetaBytes = 64 << 10;
constexpr int kMaxRedirects = 5;
constexpr auto kSvgFresh = std::chrono::hours(24 * 7);
constexpr const char* kUserAgent = "QuarryVane/1.0";

// A cached file straight into a string with room for the JSON parser's padding. A file larger than a
// download may be is not a copy the program made.
Result<std::string> ReadPadded(const fs::path& path) {
  return ReadFile(path, kMaxBody, simdjson::SIMDJSON_PADDING);
}

// A meta file that is missing, too large or not a JSON object gives an empty cacheMeta. Its copy
// then has no fetch time and no tag, so Get asks the network for the whole file.
cacheMeta ReadMeta(const fs::path& path) {
  auto bytes = ReadFile(path, kMaxMetaBytes);
  if (!bytes) return {};
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return {};
  cacheMeta m;
  try {
    m.ETag = j.value("etag", "");
    m.From = j.value("from", "");
    m.Fetched = ParseRFC3339(j.value("fetched", ""));
  } catch (const nlohmann::json::exception&) {
    return {};  // a field of the wrong kind: as if there were no meta
  }
  return m;
}

bool WellFormedJson(std::string& body) {
  // The parser is told not to make its own padded copy (the false below), so the room must be
  // there before it reads. The room stays with the body for later parsing.
  json_input::Pad(body);
  simdjson::dom::parser parser;
  return parser.parse(body.data(), body.size(), false).error() == simdjson::SUCCESS;
}

std::string TrimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string DefaultDataUrl() { return QV_DATA_URL; }
std::string DefaultProjectionsUrl() { return QV_PROJECTIONS_URL; }

Fetcher::Fetcher(FetcherConfig config) : config_(std::move(config)) {
  config_.server = TrimSlashes(config_.server);
}

void Fetcher::SetServer(std::string_view url) {
  std::lock_guard lock(server_mu_);
  config_.server = TrimSlashes(url);
}

std::string Fetcher::Server() const {
  std::lock_guard lock(server_mu_);
  return config_.server;
}

// Flattens the name into one file: "regular/maps" is kept as "regular_maps", and its record as
// "regular_maps.meta".
fs::path Fetcher::cachePath(std::string_view name) const {
  std::string file(name);
  std::ranges::replace(file, '/', '_');
  return config_.cache_dir / file;
}

void Fetcher::writeMeta(const fs::path& path, const cacheMeta& meta) const {
  nlohmann::ordered_json j = {{"etag", meta.ETag},
                              {"fetched", meta.Fetched ? FormatRFC3339(*meta.Fetched) : ""},
                              {"from", meta.From}};
  (void)WriteFileAtomic(path.string() + ".meta", j.dump());
}

Result<Fetcher::Downloaded> Fetcher::download(std::stop_token stop, const std::string& url,
                                              const std::string& tag, bool have_cache,
                                              std::string_view name) const {
  netx::Request req{.url = url,
                    .headers = {{"User-Agent", kUserAgent}},
                    .timeout = config_.timeout,
                    .max_body = kMaxBody,
                    .max_redirects = kMaxRedirects};
  // The tag is offered just when the cached copy could be read: a 304 brings no body, so without
  // that copy there would be nothing to return.
  if (!tag.empty() && have_cache) req.headers.emplace_back("If-None-Match", tag);
  // On a slow link the data files take a while; whoever asked is told how far each one is.
  std::string body;
  uint64_t total = 0;
  bool reporting = false;
  if (config_.progress && !name.empty()) {
    // Each hop of a redirect starts its own answer; only the one that brings the file counts.
    req.on_head = [&](const netx::Response& head) {
      // Drops what an earlier hop sent, so a redirect's own page does not end up in front of the
      // file.
      body.clear();
      total = 0;
      reporting = head.status == 200;
      if (!reporting) return true;
      std::string_view length = head.Header("Content-Length");
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      // The length counts when the whole header is a number: "300000" gives 300000, while "12x" or
      // an empty value leaves total at 0, meaning unknown.
      if (ec == std::errc() && end == length.data() + length.size()) total = n;
      // The announced length is the server's word, so the reservation stops at 64 MiB whatever it
      // says.
      body.reserve(static_cast<size_t>(std::min<uint64_t>(total, kMaxBody)));
      config_.progress(name, 0, total);
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      body.append(piece);
      if (reporting) config_.progress(name, body.size(), total);
      return true;
    };
  }
  auto reply = netx::Get(req, stop);
  if (!reply) return std::unexpected(reply.error());
  // With on_body set the pieces were gathered in the local body; putting them back lets the checks
  // below work the same with or without progress.
  if (req.on_body) reply->body = std::move(body);
  if (reply->status == 304 && have_cache) return Downloaded{.not_modified = true};
  if (reply->status != 200) return Fail(fmt::format("{}: {}", url, reply->status));
  // A cut body was never whole JSON; no need to parse 64 MiB to find out.
  if (!url.ends_with(".svg") && (reply->truncated || !WellFormedJson(reply->body)))
    return Fail(url + ": not json");
  return Downloaded{.body = std::move(reply->body), .etag = std::string(reply->Header("ETag"))};
}

// The snapshot has regular-mode files, so "pve/tasks_en" becomes "regular_tasks_en" and is looked
// for as "regular_tasks_en.gz", then "regular_tasks_en.json.gz". "tdmaps.json" already has its
// ending and matches the first form.
Result<std::string> Fetcher::bundledFile(std::string_view name) const {
  std::string key(name);
  if (size_t at = key.find("pve/"); at != std::string::npos) key.replace(at, 4, "regular/");
  std::ranges::replace(key, '/', '_');
  // The snapshot keeps the service's files under their names with ".json".
  for (const std::string& candidate : {key + ".gz", key + ".json.gz"}) {
    for (const EmbeddedFile& f : config_.bundled) {
      if (f.path != candidate) continue;
      auto bytes = Gunzip(f.data);
      if (!bytes) return Wrap(candidate, bytes.error());
      json_input::Pad(*bytes);
      return bytes;
    }
  }
  return Fail("no carried copy of " + std::string(name));
}

Result<Fetched> Fetcher::Get(std::stop_token stop, std::string_view name,
                             std::chrono::milliseconds max_age) const {
  const fs::path path = cachePath(name);
  cacheMeta meta = ReadMeta(path.string() + ".meta");
  auto cached = ReadPadded(path);
  const bool have_cache = cached.has_value();
  // A copy without a fetch time is never fresh, whatever max_age is. With a limit of 6 hours, one
  // fetched 5 hours ago is returned here and one from 7 hours ago is not.
  if (have_cache && meta.Fetched && Clock::now() - *meta.Fetched < max_age) {
    return Fetched{std::move(*cached), "cache"};
  }

  std::vector<std::pair<std::string, std::string>> sources;
  // The projection list has a full address of its own; other names are appended to data_url, which
  // therefore has to end in "/".
  sources.emplace_back(name == "tdmaps.json" ? config_.projections_url : config_.data_url + std::string(name),
                       "online");
  if (std::string server = Server(); !server.empty()) {
    sources.emplace_back(server + "/data/" + std::string(name), "server");
  }
  std::vector<std::string> failures;
  for (const auto& [url, label] : sources) {
    auto got = download(stop, url, meta.ETag, have_cache, name);
    if (!got) {
      failures.push_back(label + " (" + got.error().message + ")");
      continue;
    }
    if (got->not_modified) {
      // Just the time moves on. The tag and From still describe where the copy first came from, so
      // From may differ from the label returned here.
      meta.Fetched = Clock::now();
      writeMeta(path, meta);
      return Fetched{std::move(*cached), label};
    }
    // The meta is written after the content and only if that worked. A new tag beside an old body
    // would let a later 304 confirm the wrong content.
    if (MakeDirs(config_.cache_dir) && WriteFileAtomic(path, got->body)) {
      writeMeta(path, {.ETag = got->etag, .Fetched = Clock::now(), .From = label});
    }
    return Fetched{std::move(got->body), label};
  }
  // One line per fallback, naming every source that failed: a moved or broken service must not leave
  // the player on old data without a trace.
  const auto tell = [&](std::string_view used) {
    // A cancelled request says nothing about the sources, so it leaves no line in the log.
    if (stop.stop_requested()) return;
    std::string why;
    for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
    log::Write("game data {}: every source failed, using the {} copy: {}", name, used, why);
  };
  if (have_cache) {
    tell("cached");
    return Fetched{std::move(*cached), "cache"};
  }
  if (auto bundled = bundledFile(name)) {
    tell("carried");
    return Fetched{std::move(*bundled), "bundled"};
  }
  return Fail("could not load " + std::string(name));
}

namespace {

// The picture's name in an address, when it is one the cache may hold.
std::optional<std::string_view> SvgName(std::string_view url) {
  std::string_view base = url.substr(url.find_last_of("/\\") + 1);
  if (!base.ends_with(".svg") || base.find_first_of("\\/:") != std::string_view::npos) return std::nullopt;
  return base;
}

bool Fresh(const fs::path& file) {
  std::error_code ec;
  auto modified = fs::last_write_time(file, ec);
  // A missing file sets ec and so counts as not fresh.
  return !ec && fs::file_time_type::clock::now() - modified < kSvgFresh;
}

}  // namespace

bool Fetcher::HasSVG(std::string_view url) const {
  auto base = SvgName(url);
  return base && Fresh(config_.cache_dir / "svg" / std::string(*base));
}

Result<std::string> Fetcher::GetSVG(std::stop_token stop, std::string_view url) const {
  auto name = SvgName(url);
  if (!name) return Fail("bad svg name");
  std::string_view base = *name;
  const fs::path dir = config_.cache_dir / "svg";
  const fs::path file = dir / std::string(base);
  if (Fresh(file)) return ReadFile(file, kMaxBody);

  std::vector<std::string> sources = {std::string(url)};
  if (std::string server = Server(); !server.empty())
    sources.push_back(server + "/maps/svg/" + std::string(base));
  for (const std::string& source : sources) {
    auto got = download(stop, source, "", false);
    // A 200 answer may still be an error page, so "<svg" must appear in the first 4096 bytes;
    // otherwise the next source is tried.
    if (!got || std::string_view(got->body).substr(0, kSvgSniff).find("<svg") == std::string_view::npos)
      continue;
    if (MakeDirs(dir)) (void)WriteFileAtomic(file, got->body);
    return std::move(got->body);
  }
  // Reached when no source gave a picture: a copy of any age is better than none.
  if (auto stale = ReadFile(file, kMaxBody)) return stale;
  return Fail("map picture unavailable");
}

}  // namespace qv::data
