#include "watcher/screen_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/random.h"

namespace qv::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IsPNG, ExtensionAfterTheLastDotIgnoringCase) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"2024-01-01[12-00]_1.5, 2, 3_0, 0, 0, 1_0.1 (0).png", true},
      {"shot.PNG", true},
      {"shot.Png", true},
      {".png", true},
      {"shot.jpg", false},
      {"shot.png.tmp", false},
      {"shotpng", false},
      {"shot.pngx", false},
      {"a.png\\b", false},
      {"a.b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPNG(c.name), c.want) << c.name;
}

class ScreenWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-shots-" + RandomHex(6));
    dir_ = root_ / "Screenshots";
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (w_) w_->Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Make(std::chrono::nanoseconds period) {
    w_ = std::make_unique<ScreenWatcher>(period);
    w_->SetOnShot([this](const std::string& name) {
      std::lock_guard lock(mu_);
      got_.push_back(name);
    });
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Polls until `pred` holds or a couple of seconds pass.
  template <class Pred>
  bool Eventually(Pred pred) {
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  bool Reported(size_t n) {
    return Eventually([&] { return Got().size() >= n; });
  }
  static void Write(const fs::path& p, const std::string& bytes = "png") { std::ofstream(p) << bytes; }

  fs::path root_, dir_;
  std::unique_ptr<ScreenWatcher> w_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

TEST_F(ScreenWatcherTest, NotificationsReportNewPngsWithoutWaitingForAScan) {
  fs::create_directories(dir_);
  Make(1h);
  ASSERT_TRUE(w_->Start(dir_));
  EXPECT_TRUE(w_->Watching());

  Write(dir_ / "a.png");
  Write(root_ / "b.tmp");
  fs::rename(root_ / "b.tmp", dir_ / "b.PNG");  // a file moved in counts as well
  Write(dir_ / "c.jpg");
  ASSERT_TRUE(Reported(2));
  EXPECT_EQ(Got(), (std::vector<std::string>{"a.png", "b.PNG"}));
}

TEST_F(ScreenWatcherTest, FilesPresentAtStartNeverReportedAndNewOnesOnlyOnce) {
  fs::create_directories(dir_);
  Write(dir_ / "old.png");
  Make(20ms);  // many scans, so any double report would show
  ASSERT_TRUE(w_->Start(dir_));

  {
    std::ofstream slow(dir_ / "new.png");  // create, several writes, close: many events
    for (int i = 0; i < 5; ++i) slow << "chunk" << std::flush;
  }
  ASSERT_TRUE(Reported(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Got(), (std::vector<std::string>{"new.png"}));

  // A name seen in this run stays seen, even when its file is replaced.
  fs::remove(dir_ / "old.png");
  Write(dir_ / "old.png");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Got(), (std::vector<std::string>{"new.png"}));

  // A new run starts from what is there then: new.png is old, a re-created old.png is new.
  fs::remove(dir_ / "old.png");
  ASSERT_TRUE(w_->Start(dir_));
  Write(dir_ / "old.png");
  ASSERT_TRUE(Reported(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Got(), (std::vector<std::string>{"new.png", "old.png"}));
}

TEST_F(ScreenWatcherTest, FolderThatAppearsLaterIsScannedThenWatched) {
  Make(50ms);
  auto started = w_->Start(dir_);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("No such file"), std::string::npos) << started.error().message;
  EXPECT_FALSE(w_->Watching());

  // The folder arrives whole, files already inside: only the scan can find them.
  fs::path staged = root_ / "staged";
  fs::create_directories(staged);
  Write(staged / "1.png");
  Write(staged / "2.png");
  fs::rename(staged, dir_);
  ASSERT_TRUE(Reported(2));
  std::vector<std::string> got = Got();
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"1.png", "2.png"}));
  EXPECT_TRUE(Eventually([&] { return w_->Watching(); }));

  Write(dir_ / "3.png");
  ASSERT_TRUE(Reported(3));
}

TEST_F(ScreenWatcherTest, DeletedFolderStopsWatchingUntilItComesBack) {
  fs::create_directories(dir_);
  Make(50ms);
  ASSERT_TRUE(w_->Start(dir_));
  fs::remove_all(dir_);
  EXPECT_TRUE(Eventually([&] { return !w_->Watching(); }));

  fs::create_directories(dir_);
  EXPECT_TRUE(Eventually([&] { return w_->Watching(); }));
  Write(dir_ / "back.png");
  ASSERT_TRUE(Reported(1));
  EXPECT_EQ(Got(), (std::vector<std::string>{"back.png"}));
}

TEST_F(ScreenWatcherTest, FolderThatIsAFileIsNotWatched) {
  Write(dir_);
  Make(20ms);
  EXPECT_FALSE(w_->Start(dir_));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(w_->Watching());
  EXPECT_TRUE(Got().empty());
}

TEST_F(ScreenWatcherTest, StopEndsTheRunPromptlyAndTwiceIsHarmless) {
  fs::create_directories(dir_);
  Make(1h);
  w_->Stop();  // never started
  ASSERT_TRUE(w_->Start(dir_));
  auto t0 = std::chrono::steady_clock::now();
  w_->Stop();
  w_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(w_->Watching());
  Write(dir_ / "after.png");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Got().empty());

  // Stopping also works for a run waiting without notifications.
  ASSERT_FALSE(w_->Start(root_ / "missing"));
  t0 = std::chrono::steady_clock::now();
  w_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace qv::watcher
