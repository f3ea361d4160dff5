// The program's window on a private desktop (tests/desktop/session.sh): its modes, the geometry it
// keeps, the close button and showing it while the game is in front. What the window manager and
// the X server report is the oracle, not what the window believes of itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/random.h"
#include "config/settings.h"
#include "core/core.h"
#include "shell/window.h"
#include "x11.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::Eventually;
using qvtest::XDesktop;
using qvtest::XRect;

constexpr char kTitle[] = "Quarry Vane (window test)";
// The stand-in game's program name: one of this run's own, so programs of other tests running
// beside this one do not take it for the game.
const std::string& GameName() {
  static const std::string name = "QvGameStandIn-" + RandomHex(4) + ".exe";
  return name;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qv-window-" + RandomHex(6)));
    settings_ = config::Store::Open(*dir_).first.release();
    WindowOptions o;
    o.title = kTitle;
    o.game_process = GameName();
    o.web_data_dir = *dir_ / "webview";
    o.exit_process = [] { ADD_FAILURE() << "the window did not close within its time"; };
    app_ = new App(o, settings_, nullptr);
    core_ = core::Core::New("1.0.3", *dir_, settings_, nullptr, app_).release();
    app_->SetCore(core_);
    ASSERT_TRUE(app_->Start());
  }

  static void TearDownTestSuite() {
    // The quit ends the window's loop; Wait returning is the proof.
    app_->Quit();
    app_->Wait();
    EXPECT_FALSE(app_->TakeSwitch());
    delete core_;
    delete app_;
    delete settings_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display";
    app_->Show("full");
    win_ = 0;
    ASSERT_TRUE(Eventually([&] { return (win_ = x_.Find(kTitle)) != 0; }));
    ASSERT_TRUE(Eventually([&] { return x_.Mapped(win_) && !x_.HasState(win_, "_NET_WM_STATE_ABOVE"); }));
    // Whatever the last test left on its way has arrived.
    ASSERT_TRUE(Eventually([&] {
      XRect r = x_.Client(win_);
      return WindowHas(r.w, r.h);
    }));
  }

  // Sets the full window's place and size as a user would, through the window manager, and waits
  // until the window itself has heard of it: GTK learns the size from an event of its own, which on
  // a busy machine comes some time after the X server has the new size. A resize of the window's
  // own still on its way (the last test's) can undo the request, before or after it is met, so the
  // size has to hold for a moment, and the request is repeated until it does, as a user would drag
  // the edge again.
  void Place(int x, int y, int w, int h) {
    bool placed = false;
    for (int tries = 0; tries < 5 && !placed; ++tries) {
      x_.MoveResize(win_, x, y, w, h);
      placed = Eventually([&] { return XHas(w, h); }, 2s);
      if (placed) {
        std::this_thread::sleep_for(300ms);
        placed = XHas(w, h);
      }
    }
    ASSERT_TRUE(placed) << "the window manager did not give the window " << w << "x" << h;
    ASSERT_TRUE(SizeIs(w, h));
  }

  // Asks the window's own thread about the window.
  static bool WindowSees(std::function<bool(GtkWindow*)> check) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto got = answer->get_future();
    app_->Post([answer, check = std::move(check)] {
      bool yes = false;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        GtkWindow* win = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(win);
        if (title && std::string(title) == kTitle) yes = check(win);
      }
      g_list_free(all);
      answer->set_value(yes);
    });
    return got.wait_for(5s) == std::future_status::ready && got.get();
  }

  // The X server has the size, and so has the window: the next step starts from a settled window.
  ::testing::AssertionResult SizeIs(int w, int h) {
    if (Eventually([&] { return XHas(w, h); }) && Eventually([&] { return WindowHas(w, h); })) {
      return ::testing::AssertionSuccess();
    }
    XRect r = x_.Client(win_);
    auto own = std::make_shared<std::pair<int, int>>(-1, -1);
    WindowSees([own](GtkWindow* win) {
      *own = SizeOf(win);
      return true;
    });
    auto s = settings_->Get();
    return ::testing::AssertionFailure()
           << "want " << w << "x" << h << "; X has " << r.w << "x" << r.h << " at " << r.x << "," << r.y
           << ", the window " << own->first << "x" << own->second << ", saved " << s.winW << "x" << s.winH
           << (s.winMax ? " maximised" : "");
  }

  // The X server's size of the window's client area.
  bool XHas(int w, int h) {
    XRect r = x_.Client(win_);
    return r.w == w && r.h == h;
  }
  // The size the window itself knows.
  static bool WindowHas(int w, int h) {
    return WindowSees([w, h](GtkWindow* win) { return SizeOf(win) == std::pair{w, h}; });
  }

  static std::pair<int, int> SizeOf(GtkWindow* win) {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return {w, h};
  }

  static void SaveGeometry(int w, int h, int x, int y, bool max) {
    settings_->Update([&](config::Settings& s) {
      s.winW = w, s.winH = h, s.winX = x, s.winY = y, s.winMax = max, s.winSaved = true;
    });
  }

  static inline fs::path* dir_;
  static inline config::Store* settings_;
  static inline App* app_;
  static inline core::Core* core_;
  XDesktop x_;
  Window win_ = 0;
};

TEST_F(WindowTest, MiniIsASmallSquareOnTopAtTheTopRightAndFullComesBackWhereItWas) {
  Place(200, 150, 1000, 700);
  XRect full = x_.Client(win_);
  auto [feed, unsubscribe] = core_->Subscribe();

  app_->Show("mini");
  ASSERT_TRUE(SizeIs(380, 380));
  EXPECT_TRUE(Eventually([&] { return x_.HasState(win_, "_NET_WM_STATE_ABOVE"); }));
  XRect mini = x_.Client(win_);
  // 20 pixels from the screen's right edge and 40 from its top, give or take the frame.
  EXPECT_NEAR(mini.x + mini.w, 1920 - 20, 8);
  EXPECT_GE(mini.y, 40);
  EXPECT_LE(mini.y, 40 + 40);
  EXPECT_EQ(app_->Mode(), "mini");
  bool told = false;
  while (auto m = feed->Pop(std::chrono::milliseconds(500))) {
    told = told || (**m).find(R"("t":"window","d":{"mode":"mini"})") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the page hears of the mode";
  unsubscribe();

  auto s = settings_->Get();
  EXPECT_TRUE(s.winSaved);
  EXPECT_FALSE(s.winMax);
  EXPECT_EQ(s.winW, 1000);
  EXPECT_EQ(s.winH, 700);

  app_->Show("full");
  ASSERT_TRUE(SizeIs(1000, 700));
  EXPECT_TRUE(Eventually([&] {
    XRect r = x_.Client(win_);
    return r.x == full.x && r.y == full.y;
  })) << "back at "
      << full.x << "," << full.y;
  EXPECT_FALSE(x_.HasState(win_, "_NET_WM_STATE_ABOVE"));
}

TEST_F(WindowTest, MiniWhileMaximisedKeepsTheSavedSizeAndMaximisesAgainAfter) {
  Place(300, 200, 900, 600);
  app_->Show("mini");
  ASSERT_TRUE(SizeIs(380, 380));
  app_->Show("full");
  ASSERT_TRUE(SizeIs(900, 600));

  x_.Maximize(win_, true);
  ASSERT_TRUE(Eventually([&] { return x_.HasState(win_, "_NET_WM_STATE_MAXIMIZED_VERT"); }));
  ASSERT_TRUE(Eventually([&] { return WindowSees(gtk_window_is_maximized); }));
  app_->Show("mini");
  ASSERT_TRUE(SizeIs(380, 380));
  auto s = settings_->Get();
  EXPECT_TRUE(s.winMax);
  EXPECT_EQ(s.winW, 900) << "a maximised size is not saved";
  EXPECT_EQ(s.winH, 600);

  app_->Show("full");
  EXPECT_TRUE(Eventually([&] { return x_.HasState(win_, "_NET_WM_STATE_MAXIMIZED_VERT"); }));
  x_.Maximize(win_, false);
  ASSERT_TRUE(Eventually([&] { return !x_.HasState(win_, "_NET_WM_STATE_MAXIMIZED_VERT"); }));
}

TEST_F(WindowTest, AWindowBelowTheSmallestSavedSizeLeavesTheSavedGeometryAlone) {
  SaveGeometry(1100, 650, 100, 100, false);
  Place(100, 100, 500, 300);
  app_->Show("mini");
  ASSERT_TRUE(SizeIs(380, 380));
  auto s = settings_->Get();
  EXPECT_EQ(s.winW, 1100);
  EXPECT_EQ(s.winH, 650);
  app_->Show("full");
  EXPECT_TRUE(SizeIs(1100, 650));
}

TEST_F(WindowTest, LeavingMiniCentresASavedPlaceThatIsOffEveryScreen) {
  app_->Show("mini");
  ASSERT_TRUE(SizeIs(380, 380));
  // Saved on a screen that is gone since.
  SaveGeometry(800, 500, 5000, 5000, false);
  app_->Show("full");
  ASSERT_TRUE(SizeIs(800, 500));
  XRect r;
  EXPECT_TRUE(Eventually([&] {
    r = x_.Client(win_);
    return std::abs(r.x + r.w / 2 - 960) < 20 && std::abs(r.y + r.h / 2 - 540) < 40;
  })) << r.x
      << "," << r.y;
}

TEST_F(WindowTest, TheCloseButtonHidesAndShowComesBackInTheSameMode) {
  Place(250, 120, 1000, 650);
  x_.Close(win_);
  ASSERT_TRUE(Eventually([&] { return !x_.Mapped(win_); }));
  EXPECT_FALSE(app_->Visible());
  EXPECT_EQ(settings_->Get().winW, 1000) << "closing saves the geometry";
  EXPECT_EQ(x_.Client(win_).w, 1000) << "the window still exists";

  app_->Show("mini");
  ASSERT_TRUE(Eventually([&] { return x_.Mapped(win_); }));
  ASSERT_TRUE(SizeIs(380, 380));
  x_.Close(win_);
  ASSERT_TRUE(Eventually([&] { return !x_.Mapped(win_); }));
  app_->Show("mini");
  ASSERT_TRUE(Eventually([&] { return x_.Mapped(win_); }));
  EXPECT_TRUE(SizeIs(380, 380));
  EXPECT_TRUE(app_->Visible());

  app_->Hide();
  EXPECT_TRUE(Eventually([&] { return !x_.Mapped(win_); }));
  EXPECT_FALSE(app_->Visible());
}

TEST_F(WindowTest, PickFolderOpensTheFolderDialogAndAnswersNothingWhenCancelled) {
  constexpr char kDialog[] = "Choose the game folder";
  auto answer = std::async(std::launch::async, [&] { return app_->PickFolder(kDialog); });
  Window dialog = 0;
  EXPECT_TRUE(Eventually([&] { return (dialog = x_.Find(kDialog)) != 0 && x_.Mapped(dialog); }));
  x_.Close(dialog);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "");
}

// A stand-in for the game: a process whose program name is the game's, with a window of its own.
pid_t StartGame() {
  pid_t pid = fork();
  if (pid == 0) {
    const char* argv[] = {GameName().c_str(), "--stand-in-game", nullptr};
    execv("/proc/self/exe", const_cast<char**>(argv));
    _exit(127);
  }
  return pid;
}

TEST_F(WindowTest, ShowQuietLeavesTheFocusWithTheGame) {
  Place(150, 100, 1000, 700);
  app_->Hide();
  pid_t game_pid = StartGame();
  ASSERT_GT(game_pid, 0);
  Window game = 0;
  ASSERT_TRUE(Eventually([&] { return (game = x_.Find("EscapeFromTarkov")) != 0 && x_.Mapped(game); }));
  x_.Activate(game);
  ASSERT_TRUE(Eventually([&] { return x_.Active() == game; }));

  app_->ShowQuiet("full");
  ASSERT_TRUE(Eventually([&] { return x_.Mapped(win_); }));
  EXPECT_TRUE(SizeIs(1000, 700)) << "the full window keeps its size";
  EXPECT_TRUE(Eventually([&] {
    auto order = x_.Stacking();  // bottom to top
    auto own = std::find(order.begin(), order.end(), win_),
         front = std::find(order.begin(), order.end(), game);
    return own != order.end() && front != order.end() && own < front;
  })) << "behind the game";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(x_.Active(), game);
  EXPECT_EQ(app_->Mode(), "full");

  app_->ShowQuiet("mini");
  ASSERT_TRUE(SizeIs(380, 380));
  EXPECT_TRUE(Eventually([&] { return x_.HasState(win_, "_NET_WM_STATE_ABOVE"); }));
  XRect mini = x_.Client(win_);
  EXPECT_NEAR(mini.x + mini.w, 1920 - 20, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(x_.Active(), game);
  EXPECT_EQ(settings_->Get().winW, 1000);

  kill(game_pid, SIGTERM);
  waitpid(game_pid, nullptr, 0);
  // With the game gone, showing quietly is an ordinary show.
  app_->ShowQuiet("full");
  EXPECT_TRUE(SizeIs(1000, 700));
  EXPECT_TRUE(Eventually([&] { return x_.Active() == win_; }));
}

}  // namespace
}  // namespace qv::shell

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--stand-in-game") {
    gtk_init(&argc, &argv);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "EscapeFromTarkov");
    gtk_window_set_default_size(GTK_WINDOW(w), 800, 600);
    gtk_widget_show_all(w);
    gtk_main();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
