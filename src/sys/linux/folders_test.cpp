#include "sys/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/random.h"

namespace qv::sys {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for the scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KnownFolders, XdgVariablesThenUserDirsThenHome) {
  fs::path home = fs::temp_directory_path() / ("qv-home-" + RandomHex(6));
  fs::create_directories(home / ".config");
  EnvVar h("HOME", home.string()), c("XDG_CONFIG_HOME", std::nullopt), k("XDG_CACHE_HOME", std::nullopt),
      d("XDG_DOCUMENTS_DIR", std::nullopt);

  EXPECT_EQ(ConfigDir(), home / ".config");
  EXPECT_EQ(CacheDir(), home / ".cache");
  EXPECT_EQ(DocumentsDir(), home / "Documents");

  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                     << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                     << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(DocumentsDir(), home / "Dokumente");
  {
    EnvVar docs("XDG_DOCUMENTS_DIR", "/srv/docs");
    EnvVar cfg("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(DocumentsDir(), fs::path("/srv/docs"));
    EXPECT_EQ(ConfigDir(), home / ".config");
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace qv::sys
