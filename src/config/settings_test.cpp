/*
 * Checks how settings reach the disk and come back: key order, repair of bad values, defaults for
 * unreadable files, failed saves, what the page is shown and where the data folder lies. The
 * fixture picks a random folder name for each test and removes the folder afterwards. Tests that
 * open a Store there compare its memory with the JSON in the file. The two table tests reuse one
 * folder for all their cases, so they clear it by hand before each one.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  // Only the name is chosen here; the folder itself is made by Store::Open or by the test. The
  // random part keeps runs side by side out of each other's way.
  void SetUp() override { dir_ = fs::temp_directory_path() / ("qv-settings-" + RandomHex(6)); }
  void TearDown() override {
    std::error_code ec;
    // Access is given back first so that remove_all can enter the folder. Errors go to `ec` and
    // are ignored, since the folder may not exist.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void WriteSettings(const std::string& text) {
    ASSERT_TRUE(MakeDirs(dir_));
    std::ofstream(dir_ / "settings.json") << text;
  }
  nlohmann::ordered_json FileJson() {
    return nlohmann::ordered_json::parse(*ReadFile(dir_ / "settings.json"));
  }
  fs::path dir_;
};

// Repeats the rule Normalise applies, as that check is private to settings.cpp.
bool IsKey(const std::string& k) {
  return k.size() == 24 && k.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SettingsTest, NewFileHoldsEveryKeyInOrderWithoutWindowNumbers) {
  auto [store, saved] = Store::Open(dir_);
  ASSERT_TRUE(saved);
  auto j = FileJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The window fields are missing here because ToJson writes them only when they are non-zero or
  // true, and a fresh record has neither.
  std::vector<std::string> want = {
      "version",  "name",        "color",         "shareLocation", "autoStart",     "openOnGame",
      "openMode", "tidyScreens", "reminderSec",   "hotkeys",       "notifications", "acceptedOnly",
      "side",     "gameFolder",  "screensFolder", "gameMode",      "port",          "serverUrl",
      "key",      "trusted",     "wizardDone",    "historyDone",   "seenVersion"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(IsKey(j["key"]));
  EXPECT_EQ(j["trusted"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["serverUrl"], DefaultServerUrl());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "settings.json").c_str(), &st), 0);
  // Only the owner may read or write the file, as it holds the access key in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A two-space indent, as people read it.
  EXPECT_NE(ReadFile(dir_ / "settings.json")->find("\n  \"version\": 1,"), std::string::npos);

  // Once the window saved its place, the numbers appear, still in their place.
  store->Update([](Settings& s) {
    s.winW = 800;
    s.winSaved = true;
  });
  j = FileJson();
  keys.clear();
  for (auto& [k, v] : j.items()) keys.push_back(k);
  auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("winW"), at("serverUrl") + 1);
  EXPECT_EQ(at("winSaved"), at("winW") + 1);
  // winH is still 0, so it stays out although winW is now written.
  EXPECT_EQ(j.count("winH"), 0u);
}

// Each case writes a raw file, opens a store on it and checks the result in memory, then checks
// that the repaired values were saved as well.
TEST_F(SettingsTest, OpenNormalisesWhatItReads) {
  struct Case {
    std::string file;
    std::function<void(const Settings&)> check;
  };
  std::vector<Case> cases = {
      {R"({"port": 80})",
       [](const Settings& s) {
         // 80 lies below 1025, the lowest port Normalise accepts, so the default takes its place.
         EXPECT_EQ(s.port, 47815);
         EXPECT_TRUE(IsKey(s.key));
         EXPECT_TRUE(s.shareLocation);
         EXPECT_EQ(s.openMode, "full");
       }},
      {R"({"port": 65536})", [](const Settings& s) { EXPECT_EQ(s.port, 47815); }},
      {R"({"port": 1025, "openMode": "MINI", "side": "Scav"})",
       [](const Settings& s) {
         // The lower bound itself is kept. The two words beside it fail because they are compared
         // with exact case.
         EXPECT_EQ(s.port, 1025);
         EXPECT_EQ(s.openMode, "full");
         EXPECT_EQ(s.side, "pmc");
       }},
      {R"({"openMode": "mini", "side": "scav", "name": "Ann", "trusted": {"p1": "Bob"}})",
       [](const Settings& s) {
         EXPECT_EQ(s.openMode, "mini");
         EXPECT_EQ(s.side, "scav");
         EXPECT_EQ(s.name, "Ann");
         EXPECT_EQ(s.trusted.at("p1"), "Bob");
       }},
      {R"({"key": "", "serverUrl": ""})",
       [](const Settings& s) {
         EXPECT_TRUE(IsKey(s.key));
         EXPECT_EQ(s.serverUrl, DefaultServerUrl());
       }},
      {R"({"key": "00112233445566778899aabb", "trusted": null, "unknown": [1,2]})",
       [](const Settings& s) {
         // A well-formed key survives unchanged. Null for `trusted` counts as missing, and the
         // unknown key is skipped without failing the read.
         EXPECT_EQ(s.key, "00112233445566778899aabb");
         EXPECT_TRUE(s.trusted.empty());
       }},
      // Not JSON, half written, or a value of the wrong kind: all defaults, silently.
      {"not json at all", [](const Settings& s) { EXPECT_EQ(s.port, 47815); }},
      {R"({"name": "Ann", "port": 4)", [](const Settings& s) { EXPECT_EQ(s.name, ""); }},
      {R"({"name": "Ann", "port": "47900"})",
       [](const Settings& s) {
         // The name was valid, yet it is dropped too: FromJson fills a copy and gives it back only
         // when every field could be read.
         EXPECT_EQ(s.name, "");
         EXPECT_EQ(s.port, 47815);
       }},
      {R"({"name": "Ann", "reminderSec": 1.5})", [](const Settings& s) { EXPECT_EQ(s.name, ""); }},
      {R"([1, 2])", [](const Settings& s) { EXPECT_TRUE(IsKey(s.key)); }},
      // A hand-edited key of the wrong form is replaced, as a missing one is: one with "&" would break
      // the page's address.
      {R"({"key": "a"})", [](const Settings& s) { EXPECT_TRUE(IsKey(s.key)); }},
      {R"({"key": "00112233445566778899aa&b"})", [](const Settings& s) { EXPECT_TRUE(IsKey(s.key)); }},
      {R"({"key": "00112233445566778899AABB"})", [](const Settings& s) { EXPECT_TRUE(IsKey(s.key)); }},
      // A name is cut to 24 characters, not bytes: "é" is two bytes.
      {R"({"name": "éééééééééééééééééééééééééééé"})",
       [](const Settings& s) { EXPECT_EQ(s.name, "éééééééééééééééééééééééé"); }},
      {R"({"name": "123456789012345678901234"})",
       [](const Settings& s) { EXPECT_EQ(s.name, "123456789012345678901234"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    // All cases share one fixture object and so one folder; without this the file left by the case
    // before would still be there.
    TearDown();
    WriteSettings(c.file);
    auto [store, saved] = Store::Open(dir_);
    ASSERT_TRUE(saved);
    c.check(store->Get());
    // Whatever was read is what the file now holds.
    Settings reread = Defaults();
    // `reread` starts with a random key of its own, so the comparison below holds only if the
    // store's key really was saved.
    ASSERT_TRUE(FromJson(nlohmann::json::parse(*ReadFile(dir_ / "settings.json")), reread));
    EXPECT_EQ(reread, store->Get());
  }
}

// Whatever stands in the settings file's place, Open returns at once with the defaults and the log
// says what was skipped; the save then puts a real file there where it can.
TEST_F(SettingsTest, BrokenFileInPlaceGivesDefaultsAndALogLine) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
    bool replaced;  // the save puts a settings file in its place
  };
  // The folder has something inside, so a file cannot be renamed over it and the save fails. Links
  // are replaced themselves, not what they point to. The looping link cannot be opened, but Open
  // asks symlink_status, which does not follow it, and so still sees that something is there and
  // logs it.
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "not a regular file",
       false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
       true},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file", true},
      {"huge",
       [](const fs::path& p) {
         std::ofstream(p) << R"({"name": "Ann"})";
         // One byte more than the limit of 1 << 20 bytes, so 1,048,577 in all.
         fs::resize_file(p, (1 << 20) + 1);
       },
       "larger than", true},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); }, "open", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ASSERT_TRUE(MakeDirs(dir_));
    const fs::path file = dir_ / "settings.json";
    c.make(file);
    // The log has to be open before Store::Open, which writes the line looked for below, and it is
    // closed before the test reads it.
    ASSERT_TRUE(log::Open(dir_ / "test.log"));
    auto [store, saved] = Store::Open(dir_);
    log::Close();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get().port, kDefaultPort);
    EXPECT_TRUE(IsKey(store->Get().key));
    std::string logged = ReadFile(dir_ / "test.log").value_or("");
    // The link loop already fails on opening, while the other cases are turned down with a "read"
    // message.
    EXPECT_NE(logged.find("settings: " + std::string(c.why == std::string("open") ? "open " : "read ") +
                          file.string() + ": "),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("; using the defaults"), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
    // The store itself comes back either way; only the status tells whether the save worked.
    EXPECT_EQ(bool(saved), c.replaced);
    if (c.replaced) EXPECT_EQ(FileJson()["key"], store->Get().key);
  }
}

// The first store is gone by the end of its statement, so the second can know the key only from
// the file.
TEST_F(SettingsTest, KeyIsKeptAcrossStartsAndEachStoreGetsItsOwn) {
  auto first = Store::Open(dir_).first->Get().key;
  EXPECT_EQ(Store::Open(dir_).first->Get().key, first);
  // Each call draws 12 random bytes, so two equal keys are not a practical concern.
  EXPECT_NE(Defaults().key, Defaults().key);
}

TEST_F(SettingsTest, UpdateKeepsChangeInMemoryWhenSaveFails) {
  auto [store, saved] = Store::Open(dir_);
  ASSERT_TRUE(saved);
  // A folder in the temporary file's place makes the save fail however privileged the test runs.
  fs::create_directory(dir_ / "settings.json.tmp");
  // With a file inside, a plain remove of the folder fails too.
  std::ofstream(dir_ / "settings.json.tmp" / "x") << "x";
  auto [now, err] = store->Update([](Settings& s) { s.name = "Changed"; });
  // `err` is a Status, so false means that the save failed.
  EXPECT_FALSE(err);
  EXPECT_EQ(now.name, "Changed");
  EXPECT_EQ(store->Get().name, "Changed");
  // The file still holds the empty name written by the first save.
  EXPECT_EQ(FileJson()["name"], "");
}

// The two options work separately: hiding the key leaves the trusted list in place, and
// `trusted_null` turns only that list into null.
TEST_F(SettingsTest, JsonForThePageHidesTheKey) {
  Settings s = Defaults();
  s.trusted["p"] = "Ann";
  auto view = ToJson(s, {.hide_key = true});
  EXPECT_EQ(view["key"], "");
  EXPECT_EQ(view["trusted"]["p"], "Ann");
  auto route = ToJson(s, {.hide_key = true, .trusted_null = true});
  EXPECT_TRUE(route["trusted"].is_null());
}

TEST(SettingsDir, HomeVariableWinsWhenSet) {
  setenv("QUARRYVANE_HOME", "/tmp/qv-home-x", 1);
  EXPECT_EQ(Dir(), fs::path("/tmp/qv-home-x"));
  // Dir treats an empty variable like an unset one and goes on to the user's config folder.
  setenv("QUARRYVANE_HOME", "", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/qv-xdg", 1);
  EXPECT_EQ(Dir(), fs::path("/tmp/qv-xdg/QuarryVane"));
  // The environment belongs to the whole process, so later tests would otherwise see these values.
  unsetenv("QUARRYVANE_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qv::config
