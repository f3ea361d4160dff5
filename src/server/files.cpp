/*
 * Serves files by relative path from one of two sources: bytes carried in the program, looked up
 * in a map, or a folder read at each request. Both send the path through CleanRelative before
 * looking anything up, and both return a quoted tag with the file. Carried files get tags from
 * their digest once, at construction; folder files get them from size and time on every Open.
 * EtagMatches compares such a tag with a request header, and ContentType works from the name
 * alone.
 */
#include "server/files.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace qv::server {
namespace {

// The bytes' digest: carried files are the same in every run of one build, so a page's cache stays
// good across restarts and is dropped by an update.
std::string DigestTag(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string tag = "\"";
  // Twelve digest bytes give 24 hex digits, so the tag is 26 characters long with its quotes.
  for (int i = 0; i < 12; ++i) tag += fmt::format("{:02x}", md[i]);
  tag += '"';
  return tag;
}

class EmbeddedFiles : public FileSet {
 public:
  // If a path occurs twice, emplace keeps the first entry. Paths are stored as given, so one that
  // CleanRelative refuses, such as "/a.js", is never found.
  explicit EmbeddedFiles(EmbeddedSet files) {
    for (auto& f : files) {
      // The bytes stay where the program carries them: nothing is copied until asked for.
      if (!f.path.empty()) files_.emplace(f.path, Entry{f.data, DigestTag(f.data)});
    }
  }
  std::optional<FileBytes> Open(std::string_view rel) const override {
    auto clean = CleanRelative(rel);
    if (!clean) return std::nullopt;
    auto it = files_.find(*clean);
    if (it == files_.end()) return std::nullopt;
    return FileBytes{.data = it->second.data, .etag = it->second.etag};
  }

 private:
  struct Entry {
    std::string_view data;
    std::string etag;
  };
  std::map<std::string, Entry, std::less<>> files_;
};

class FolderFiles : public FileSet {
 public:
  explicit FolderFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<FileBytes> Open(std::string_view rel) const override {
    auto clean = CleanRelative(rel);
    if (!clean) return std::nullopt;
    auto path = root_ / *clean;
    std::error_code ec;
    // The error_code overload makes a missing file and a folder both come back as false instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    // A file being worked on changes in place: its size and time stand for its bytes.
    auto size = std::filesystem::file_size(path, ec);
    auto when = std::filesystem::last_write_time(path, ec);
    std::string etag;
    // A 255-byte file gets a tag starting "ff-"; an edit that keeps the size still changes the tag
    // through the time.
    if (!ec) etag = fmt::format("\"{:x}-{:x}\"", size, when.time_since_epoch().count());
    return FileBytes{.path = std::move(path), .etag = std::move(etag)};
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<FileSet> FileSet::Embedded(EmbeddedSet files) {
  return std::make_unique<EmbeddedFiles>(files);
}
std::unique_ptr<FileSet> FileSet::Folder(std::filesystem::path root) {
  return std::make_unique<FolderFiles>(std::move(root));
}

bool SafeName(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // count as control bytes.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::optional<std::string> CleanRelative(std::string_view rel) {
  if (rel.empty() || rel.find('\\') != std::string_view::npos || !SafeName(rel)) {
    return std::nullopt;
  }
  std::string_view rest = rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A leading slash or a double one shows up here as an empty segment: "/a" and "a//b" are both
    // refused.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    // For "a/b/" the loop would otherwise end after "b" and accept the path.
    if (rest.empty()) return std::nullopt;  // a trailing slash names a folder
  }
  return std::string(rel);
}

bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  // An empty tag means there is no validator, so not even "*" matches.
  if (etag.empty()) return false;
  std::string_view rest = if_none_match;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    // Weak and strong forms compare equal: W/"a", "b" matches both "a" and "b".
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == etag) return true;
  }
  return false;
}

std::string ContentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  // Only the last dot counts, so "app.min.JS" yields ".JS", lowercased below to match ".js".
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& [e, t] : kTypes) {
      if (ext == e) return std::string(t);
    }
  }
  return "application/octet-stream";
}

}  // namespace qv::server
