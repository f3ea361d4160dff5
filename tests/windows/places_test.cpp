// The game folder found from what Windows records: the launcher's uninstall entry in the machine's
// hive and Steam's folder in the user's, with Steam's library list beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/random.h"
#include "detect/detect.h"
#include "sys/windows/win.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kLauncherKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\EscapeFromTarkov";
constexpr wchar_t kSteamKey[] = L"Software\\Valve\\Steam";

// Sets a string value for the test and puts back what was there before.
class RegValue {
 public:
  RegValue(HKEY root, std::wstring key, std::wstring name)
      : root_(root), key_(std::move(key)), name_(std::move(name)) {
    before_ = qv::sys::win::ReadString(root_, key_, name_);
  }
  ~RegValue() {
    if (before_) {
      Set(*before_);
    } else {
      ::RegDeleteKeyValueW(root_, key_.c_str(), name_.c_str());
    }
  }
  void Set(const std::string& value) {
    std::wstring v = qv::sys::win::Wide(value);
    ASSERT_EQ(::RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), REG_SZ, v.c_str(),
                                static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  HKEY root_;
  std::wstring key_, name_;
  std::optional<std::string> before_;
};

class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-places-" + qv::RandomHex(6));
    launcher_ = root_ / "Battlestate" / "EFT";
    steam_ = root_ / "Steam";
    library_ = root_ / "Library Two";
    fs::create_directories(launcher_ / "Logs");
    fs::create_directories(steam_ / "steamapps");
    fs::create_directories(library_ / "steamapps" / "common" / "Escape from Tarkov" / "build" / "Logs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path steam_game() const { return library_ / "steamapps" / "common" / "Escape from Tarkov" / "build"; }
  // Steam's list names the second library with its backslashes doubled, as Steam writes it.
  void WriteLibraries() {
    std::string lib = library_.string(), doubled;
    for (char c : lib) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::ofstream(steam_ / "steamapps" / "libraryfolders.vdf")
        << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << doubled << "\"\n\t}\n}\n";
  }
  static void Touch(const fs::path& logs, int seconds_ago) {
    fs::path f = logs / "log.txt";
    std::ofstream(f) << "x";
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  fs::path root_, launcher_, steam_, library_;
  RegValue install_{HKEY_LOCAL_MACHINE, kLauncherKey, L"InstallLocation"};
  RegValue steam_path_{HKEY_CURRENT_USER, kSteamKey, L"SteamPath"};
};

TEST_F(PlacesTest, GameFolderFromTheLauncherRecord) {
  install_.Set(launcher_.string());
  steam_path_.Set("");
  EXPECT_EQ(qv::detect::GameFolder(""), launcher_);
  // A folder the user set wins, found or not.
  EXPECT_EQ(qv::detect::GameFolder("D:\\Elsewhere"), fs::path("D:\\Elsewhere"));
}

TEST_F(PlacesTest, GameFolderFromASteamLibraryAndTheNewestLogsWin) {
  // Steam writes its own folder with forward slashes.
  std::string steam = steam_.string();
  std::ranges::replace(steam, '\\', '/');
  steam_path_.Set(steam);
  WriteLibraries();
  install_.Set("");
  EXPECT_EQ(qv::detect::GameFolder(""), steam_game());

  // Both installed: the one whose logs changed last.
  install_.Set(launcher_.string());
  Touch(launcher_ / "Logs", 60);
  Touch(steam_game() / "Logs", 600);
  EXPECT_EQ(qv::detect::GameFolder(""), launcher_);
  Touch(steam_game() / "Logs", 1);
  EXPECT_EQ(qv::detect::GameFolder(""), steam_game());
}

}  // namespace
