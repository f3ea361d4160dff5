#include <cstdlib>
#include <fstream>
#include <string>

#include "sys/folders.h"

namespace qv::sys {
namespace {

namespace fs = std::filesystem;

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
fs::path XdgBase(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  fs::path home = HomeDir();
  return home.empty() ? fs::path() : home / fallback;
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
fs::path UserDirsDocuments() {
  fs::path file = ConfigDir() / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  const std::string prefix = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = line.substr(prefix.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      fs::path home = HomeDir();
      if (home.empty()) return {};
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (!v.empty() && v.front() == '/') return v;
  }
  return {};
}

}  // namespace

fs::path HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path();
}

fs::path ConfigDir() { return XdgBase("XDG_CONFIG_HOME", ".config"); }

fs::path CacheDir() { return XdgBase("XDG_CACHE_HOME", ".cache"); }

fs::path DataDir() { return XdgBase("XDG_DATA_HOME", ".local/share"); }

fs::path DocumentsDir() {
  if (const char* v = std::getenv("XDG_DOCUMENTS_DIR"); v && *v == '/') return v;
  if (auto d = UserDirsDocuments(); !d.empty()) return d;
  fs::path home = HomeDir();
  return home.empty() ? fs::path() : home / "Documents";
}

}  // namespace qv::sys
