#include "server/files.h"

#include <algorithm>

namespace qv::server {
namespace {

class EmbeddedFiles : public FileSet {
 public:
  explicit EmbeddedFiles(EmbeddedSet files) {
    for (auto& f : files) {
      // The bytes stay where the program carries them: nothing is copied or touched until asked for.
      if (!f.path.empty()) files_.emplace(f.path, f.data);
    }
  }
  std::optional<FileBytes> Open(std::string_view rel) const override {
    auto clean = CleanRelative(rel);
    if (!clean) return std::nullopt;
    auto it = files_.find(*clean);
    if (it == files_.end()) return std::nullopt;
    return FileBytes{it->second, nullptr};
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

class FolderFiles : public FileSet {
 public:
  explicit FolderFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<FileBytes> Open(std::string_view rel) const override {
    auto clean = CleanRelative(rel);
    if (!clean) return std::nullopt;
    auto path = root_ / *clean;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return FileBytes{.path = std::move(path)};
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
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    if (rest.empty()) return std::nullopt;  // a trailing slash names a folder
  }
  return std::string(rel);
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
