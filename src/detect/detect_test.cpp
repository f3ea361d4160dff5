/*
 * Checks how the game folder, the screenshot folder and the screenshot keys are found, using real
 * files in a temporary folder and a Places value that points into it, so the machine's own
 * installation plays no part. The fixture builds fake game and Steam folders with chosen
 * modification times; the tests then compare which candidate wins, how library paths are
 * normalized and what the key-binding file yields. The last test puts unusable things where the
 * two outside files belong and reads the log back to see each one reported once.
 */
#include "detect/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"

namespace qv::detect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own root_ folder. Some tests wipe root_ between cases; the Make helpers
// create all parent folders again, so they work after that too.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-detect-" + RandomHex(6));
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A game folder whose newest log entry was modified at `when`.
  fs::path MakeGame(const fs::path& dir, fs::file_time_type when) {
    fs::create_directories(dir / "Logs" / "log_2026.12.15_03-00-00");
    // The temporary stream closes at the end of this statement, so the write is over before the
    // time is set; a later flush would move the time again.
    std::ofstream(dir / "Logs" / "old.log") << "x";
    fs::last_write_time(dir / "Logs" / "old.log", when - 1h);
    // The newest entry is a folder and old.log is an hour older, so `when` is found only if
    // folders inside "Logs" count as entries.
    fs::last_write_time(dir / "Logs" / "log_2026.12.15_03-00-00", when);
    return dir;
  }
  // A Steam folder whose library list names `libraries`, written as given.
  fs::path MakeSteam(const fs::path& dir, const std::vector<std::string>& libraries) {
    fs::create_directories(dir / "steamapps");
    std::ofstream vdf(dir / "steamapps" / "libraryfolders.vdf");
    vdf << "\"libraryfolders\"\n{\n";
    for (size_t i = 0; i < libraries.size(); ++i) {
      vdf << "\t\"" << i << "\"\n\t{\n\t\t\"path\"\t\t\"" << libraries[i] << "\"\n\t\t\"label\"\t\t\"\"\n"
          << "\t\t\"apps\"\n\t\t{\n\t\t\t\"3932890\"\t\t\"123\"\n\t\t}\n\t}\n";
    }
    vdf << "}\n";
    return dir;
  }
  static fs::path SteamGame(const fs::path& library) {
    return library / "steamapps" / "common" / "Escape from Tarkov";
  }

  fs::path root_;
  // Taken once per test, so times such as t0_ + 1min differ by exact amounts; a day back keeps
  // them in the past.
  const fs::file_time_type t0_ = fs::file_time_type::clock::now() - 24h;
};

TEST_F(DetectTest, SettingWinsWithoutAnyTest) {
  Places places{.install_location = MakeGame(root_ / "launcher", t0_).string()};
  // The setting comes back although the folder does not exist and the launcher's folder would
  // qualify; GameFound is the separate check for that.
  EXPECT_EQ(GameFolder("/no/such/game", places), fs::path("/no/such/game"));
  EXPECT_FALSE(GameFound("/no/such/game"));
  EXPECT_FALSE(GameFound(""));
  EXPECT_TRUE(GameFound(root_ / "launcher"));
  EXPECT_EQ(GameFolder("", Places{}), fs::path());
}

// The launcher's folder is gathered before the Steam libraries and a later candidate must be
// strictly newer to replace it, so equal times leave the launcher's folder chosen.
TEST_F(DetectTest, InstallationWithTheNewestLogsWinsAndTiesGoToTheEarlier) {
  fs::path lib = root_ / "games";
  struct Case {
    std::string name;
    fs::file_time_type launcher, steam;
    bool want_steam;
  } cases[] = {
      {"steam newer", t0_, t0_ + 1min, true},
      {"launcher newer", t0_ + 1min, t0_, false},
      {"equal", t0_, t0_, false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's folders, so only this case's times are compared.
    fs::remove_all(root_);
    fs::path launcher = MakeGame(root_ / "Battlestate Games" / "EFT", c.launcher);
    fs::path steam = MakeGame(SteamGame(lib), c.steam);
    Places places{.install_location = launcher.string(),
                  .steam_roots = {MakeSteam(root_ / "steam", {lib.string()})}};
    EXPECT_EQ(GameFolder("", places), c.want_steam ? steam : launcher) << c.name;
  }
}

// All three folders carry the same time, so order alone decides: "build", then the game folder,
// then the fixed guess.
TEST_F(DetectTest, CandidatesInOrderBuildFolderBeforeGameFolderThenFixedGuesses) {
  fs::path lib = root_ / "lib";
  fs::path build = MakeGame(SteamGame(lib) / "build", t0_);
  MakeGame(SteamGame(lib), t0_);
  fs::path guess = MakeGame(root_ / "guess", t0_);
  Places places{.steam_roots = {MakeSteam(root_ / "steam", {lib.string()})}, .fixed = {guess}};
  EXPECT_EQ(GameFolder("", places), build);

  // Without a library list the Steam root itself still counts as a library, but it holds no game,
  // so the guess is reached.
  places.steam_roots = {root_ / "no-steam"};
  EXPECT_EQ(GameFolder("", places), guess);
  // A folder whose "Logs" is a file is no game.
  fs::remove_all(guess / "Logs");
  std::ofstream(guess / "Logs") << "x";
  EXPECT_EQ(GameFolder("", places), fs::path());
}

TEST_F(DetectTest, LibraryPathsWithAnySeparatorGiveTheSameCandidates) {
  fs::path lib = root_ / "library";
  fs::path game = MakeGame(SteamGame(lib), t0_);
  std::string fwd = lib.string();
  std::string single = fwd, doubled;
  std::ranges::replace(single, '/', '\\');
  // Doubles each backslash, as the library file's escaping does: \games becomes \\games.
  for (char c : single) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);

  for (const auto& written : {fwd, single, doubled}) {
    fs::remove_all(root_ / "steam");
    Places places{.steam_roots = {MakeSteam(root_ / "steam", {written, "/mnt/other"})}};
    auto libs = steamLibraries(places);
    // The Steam folder comes first, then the libraries in file order. "/mnt/other" is listed
    // without being tested for existence; GameFolder passes over it for want of "Logs".
    EXPECT_EQ(libs, (std::vector<fs::path>{root_ / "steam", lib, "/mnt/other"})) << written;
    EXPECT_EQ(GameFolder("", places), game) << written;
  }
}

TEST_F(DetectTest, RepeatedCandidatesAreExaminedOnceAndReturnedAsGathered) {
  fs::path game = MakeGame(root_ / "game", t0_);
  // The same folder with a trailing separator and with a "." step: one candidate, the first form.
  Places places{.install_location = game.string() + "/", .fixed = {root_ / "." / "game"}};
  // Path comparison sees a trailing separator as a further, empty element, so this also proves
  // that the first spelling is returned, not the cleaned one.
  EXPECT_EQ(GameFolder("", places), fs::path(game.string() + "/"));
  // Letter case names different folders here, so a missing upper-case twin hides nothing.
  places = Places{.install_location = (root_ / "GAME").string(), .fixed = {game}};
  // With case folded, "GAME" would mark "game" as already examined and the answer would be empty.
  EXPECT_EQ(GameFolder("", places), game);
}

TEST_F(DetectTest, ScreensFolderDefaultsToTheDocumentsFolder) {
  Places places{.documents = root_ / "Docs"};
  EXPECT_EQ(ScreensFolder("", places), root_ / "Docs" / "Escape from Tarkov" / "Screenshots");
  EXPECT_EQ(ScreensFolder("/my/shots", places), fs::path("/my/shots"));
}

// Keeps two outcomes apart: a readable file without a screenshot key gives ok with no keys, while
// a file that cannot be decoded gives not ok. An empty "keyCode" list adds no combination.
TEST(ParseControl, ScreenshotCombinationsFromTheKeyBindingFile) {
  const std::string bindings = R"({"keyBindings":[
    {"keyName":"Jump","variants":[{"keyCode":["Space"]}]},
    {"keyName":"MakeScreenshot","variants":[
      {"keyCode":["LeftControl","Print"],"isAxis":false},
      {"keyCode":[]},
      {"keyCode":["F12"]}]}],
    "axisBindings":[]})";
  struct Case {
    std::string name, bytes;
    bool ok;
    std::vector<std::string> keys;
  } cases[] = {
      {"plain", bindings, true, {"LeftControl+Print", "F12"}},
      {"byte order mark", "\xEF\xBB\xBF" + bindings, true, {"LeftControl+Print", "F12"}},
      {"no screenshot entry",
       R"({"keyBindings":[{"keyName":"Jump","variants":[{"keyCode":["Space"]}]}]})",
       true,
       {}},
      {"unbound", R"({"keyBindings":[{"keyName":"MakeScreenshot","variants":[]}]})", true, {}},
      {"not json", "[Controls]\nMakeScreenshot=F12\n", false, {}},
      {"empty", "", false, {}},
      {"wrong kind", R"({"keyBindings":{"keyName":"MakeScreenshot"}})", false, {}},
      {"key code not text",
       R"({"keyBindings":[{"keyName":"MakeScreenshot","variants":[{"keyCode":[5]}]}]})",
       false,
       {}},
  };
  for (const auto& c : cases) {
    auto got = parseControl(c.bytes);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.keys, c.keys) << c.name;
  }
}

TEST_F(DetectTest, ScreenshotKeyReadsControlIniUnderApplicationData) {
  Places places{.app_data = root_ / "config"};
  // Nothing has been created yet, so this covers the missing file.
  EXPECT_FALSE(ScreenshotKey(places).ok);
  fs::path settings = places.app_data / "Battlestate Games" / "Escape from Tarkov" / "Settings";
  fs::create_directories(settings);
  std::ofstream(settings / "Control.ini") << "\xEF\xBB\xBF{\"keyBindings\":[{\"keyName\":\"MakeScreenshot\","
                                             "\"variants\":[{\"keyCode\":[\"F12\"]}]}]}";
  auto keys = ScreenshotKey(places);
  EXPECT_TRUE(keys.ok);
  EXPECT_EQ(keys.keys, std::vector<std::string>{"F12"});
}

// The key-binding file and Steam's library list are outside files: whatever stands in their place, the
// answer comes back at once (no key, no further library), and the log tells what was skipped, once.
TEST_F(DetectTest, BrokenOutsideFilesAreSkippedAndLoggedOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Text expected somewhere in the log; "open" also selects the start of the expected line
    // further down.
    const char* why;
  };
  // A fifo without a writer would block a plain open, and /dev/zero has no end, so a reader that
  // does not check first would hang here. The self-referring link is still reported, because its
  // presence is tested without following it.
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"huge",
       [](const fs::path& p) {
         std::ofstream(p) << "{}";
         // Grows the file to 64 MiB, past the 4 MiB cap for the library list and the 1 MiB cap for
         // the key bindings.
         fs::resize_file(p, 64 << 20);
       },
       "larger than"},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); }, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the previous case's test.log, so the log read below holds this case alone.
    // Links are removed without touching their targets.
    fs::remove_all(root_);
    // Each case in folders of its own: the log tells each file's trouble once per run.
    const fs::path config = root_ / "config" / c.name;
    const fs::path settings = config / "Battlestate Games" / "Escape from Tarkov" / "Settings";
    const fs::path steam = root_ / "steam" / c.name;
    fs::create_directories(settings);
    fs::create_directories(steam / "steamapps");
    c.make(settings / "Control.ini");
    c.make(steam / "steamapps" / "libraryfolders.vdf");
    ASSERT_TRUE(log::Open(root_ / "test.log"));
    const Places places{.steam_roots = {steam}, .app_data = config};
    // The second round repeats the same failures, which must add no second line to the log.
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(ScreenshotKey(places).ok);
      EXPECT_EQ(steamLibraries(places), std::vector<fs::path>{steam});
    }
    // Closed before it is read back.
    log::Close();
    std::string logged = ReadFile(root_ / "test.log").value_or("");
    for (const fs::path& file : {settings / "Control.ini", steam / "steamapps" / "libraryfolders.vdf"}) {
      const std::string line =
          "skipped " + std::string(c.why == std::string("open") ? "open " : "read ") + file.string() + ": ";
      size_t at = logged.find(line);
      EXPECT_NE(at, std::string::npos) << logged;
      // If the line was missing, at + 1 wraps to 0 and this searches the whole log again, so it
      // cannot fail on its own.
      EXPECT_EQ(logged.find(line, at + 1), std::string::npos) << "told twice: " << logged;
    }
    EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace qv::detect
