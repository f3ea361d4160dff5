// Runs inside the private desktop of tests/desktop/session.sh. The tray is found through the
// StatusNotifierItem watcher there and driven through its exported menu, as a desktop's tray would.
#include "shell/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "base/random.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program's GTK loop, as the window runs it: gtk_init and gtk_main on a thread of their own.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> up;
    auto started = up.get_future();
    thread_ = std::thread([&up] {
      if (!gtk_init_check(nullptr, nullptr)) {
        up.set_value(false);
        return;
      }
      up.set_value(true);
      gtk_main();
    });
    ok_ = started.get();
  }
  ~GtkLoop() {
    if (ok_) {
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  bool ok_ = false;
};

// A D-Bus reply, freed with its scope.
struct Reply {
  GVariant* v = nullptr;
  ~Reply() {
    if (v) g_variant_unref(v);
  }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("QV_SNI_WATCHER")) {
      GTEST_SKIP() << "needs the private desktop of tests/desktop/session.sh with its tray watcher";
    }
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus_);
    dir_ = fs::temp_directory_path() / ("qv-tray-" + RandomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // `quiet`: a failed call is an answer, not a test failure.
  GVariant* Call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params, bool quiet = false) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, params,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (err) {
      if (!quiet) ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }
  // A property's value, unwrapped from the reply.
  GVariant* Property(const std::string& dest, const std::string& path, const char* iface, const char* name,
                     bool quiet = false) {
    Reply r{Call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                 quiet)};
    if (!r.v) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    return inner;
  }
  std::string StringProperty(const std::string& dest, const std::string& path, const char* name,
                             bool quiet = false) {
    Reply r{Property(dest, path, "org.kde.StatusNotifierItem", name, quiet)};
    return r.v ? g_variant_get_string(r.v, nullptr) : "";
  }
  std::vector<std::string> Items() {
    Reply r{Property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")};
    std::vector<std::string> out;
    if (!r.v) return out;
    GVariantIter it;
    g_variant_iter_init(&it, r.v);
    const gchar* s;
    while (g_variant_iter_next(&it, "&s", &s)) out.push_back(s);
    return out;
  }

  struct Entry {
    int id;
    std::string label;  // "---" for a separator
  };
  std::vector<Entry> Layout() {
    Reply r{Call(item_bus_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)))};
    std::vector<Entry> out;
    if (!r.v) return out;
    Reply root{g_variant_get_child_value(r.v, 1)};
    Reply children{g_variant_get_child_value(root.v, 2)};
    for (gsize i = 0; i < g_variant_n_children(children.v); ++i) {
      Reply boxed{g_variant_get_child_value(children.v, i)};
      Reply child{g_variant_get_variant(boxed.v)};
      Entry e{};
      Reply props{nullptr};
      g_variant_get(child.v, "(i@a{sv}@av)", &e.id, &props.v, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props.v, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) {
        e.label = "---";
      } else if (g_variant_lookup(props.v, "label", "&s", &text)) {
        e.label = text;
      }
      out.push_back(e);
    }
    return out;
  }
  void Click(int id) {
    Reply r{Call(item_bus_, menu_path_, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))};
  }
  // Finds the one tray item and its menu.
  void FindTray() {
    // GTK's first start in a sanitised process is slow on a busy machine.
    ASSERT_TRUE(WaitFor([&] { return Items().size() == 1; }, 20s)) << "the tray registers with the watcher";
    std::string item = Items()[0];
    auto slash = item.find('/');
    item_bus_ = item.substr(0, slash);
    item_path_ = item.substr(slash);
    Reply menu{Property(item_bus_, item_path_, "org.kde.StatusNotifierItem", "Menu")};
    ASSERT_TRUE(menu.v);
    menu_path_ = g_variant_get_string(menu.v, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Layout().size() == 5; }));
  }

  GDBusConnection* bus_ = nullptr;
  fs::path dir_;
  std::string item_bus_, item_path_, menu_path_;
};

TEST_F(TrayTest, TheMenuHasItsEntriesAndEachDoesWhatItSays) {
  GtkLoop loop;
  ASSERT_TRUE(loop.ok());
  std::atomic<int> open{0}, mini{0}, diagnose{0}, quit{0};
  std::atomic<bool> slow_running{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    Tray tray;
    tray.Start(dir_, "PNG-BYTES",
               {.Open = [&] { ++open; },
                .Mini =
                    [&] {
                      // A slow action holds up nothing else in the menu.
                      slow_running = true;
                      released.wait();
                      ++mini;
                    },
                .Diagnose = [&] { ++diagnose; },
                .Quit = [&] { ++quit; }});
    FindTray();

    EXPECT_EQ(StringProperty(item_bus_, item_path_, "Title"), "Quarry Vane");
    EXPECT_EQ(StringProperty(item_bus_, item_path_, "Status"), "Active");
    EXPECT_EQ(StringProperty(item_bus_, item_path_, "IconName"), "tray-icon");
    EXPECT_EQ(StringProperty(item_bus_, item_path_, "IconThemePath"), dir_.string());
    EXPECT_TRUE(fs::exists(dir_ / "tray-icon.png"));

    auto entries = Layout();
    std::vector<std::string> labels;
    std::map<std::string, int> id;
    for (auto& e : entries) {
      labels.push_back(e.label);
      id[e.label] = e.id;
    }
    ASSERT_EQ(labels, (std::vector<std::string>{"Open map", "Mini-map", "Something wrong? Diagnose", "---",
                                                "Quit Quarry Vane"}));

    Click(id["Mini-map"]);
    ASSERT_TRUE(WaitFor([&] { return slow_running.load(); }));
    Click(id["Open map"]);
    Click(id["Something wrong? Diagnose"]);
    EXPECT_TRUE(WaitFor([&] { return open == 1 && diagnose == 1; })) << "while the mini-map action waits";
    release.set_value();
    EXPECT_TRUE(WaitFor([&] { return mini == 1; }));

    // Quit once, however often it is clicked; nothing runs after it.
    Click(id["Quit Quarry Vane"]);
    Click(id["Quit Quarry Vane"]);
    Click(id["Open map"]);
    EXPECT_TRUE(WaitFor([&] { return quit == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(quit, 1);
    EXPECT_EQ(open, 1);
  }
  // The window's quit takes the icon away: the item turns passive (hidden) and then goes.
  EXPECT_TRUE(WaitFor([&] { return StringProperty(item_bus_, item_path_, "Status", true) != "Active"; }));
}

TEST_F(TrayTest, AbsentActionsAreSkipped) {
  GtkLoop loop;
  ASSERT_TRUE(loop.ok());
  std::atomic<int> quit{0};
  Tray tray;
  tray.Start(dir_, "", {.Quit = [&] { ++quit; }});
  FindTray();
  EXPECT_EQ(StringProperty(item_bus_, item_path_, "IconThemePath"), "") << "no picture given: a stock icon";
  for (auto& e : Layout()) {
    if (e.label != "Quit Quarry Vane" && e.label != "---") Click(e.id);
  }
  for (auto& e : Layout()) {
    if (e.label == "Quit Quarry Vane") Click(e.id);
  }
  EXPECT_TRUE(WaitFor([&] { return quit == 1; }));
}

// A desktop without a tray host, or whose host goes away, gets the old-style icon. The library's
// own one read past the end of the icon folders' list and ended the program at random.
TEST_F(TrayTest, LivesOnWithoutATrayHost) {
  Reply pid{Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"))};
  ASSERT_TRUE(pid.v);
  guint32 watcher = 0;
  g_variant_get(pid.v, "(u)", &watcher);
  GtkLoop loop;
  ASSERT_TRUE(loop.ok());
  for (bool host_there : {true, false}) {
    Tray tray;
    tray.Start(dir_, "PNG-BYTES", {.Quit = [] {}});
    if (host_there) {
      FindTray();
      ASSERT_EQ(::kill(static_cast<pid_t>(watcher), SIGKILL), 0);
    }
    // The fallback comes 100 ms after the host is found missing; its icon follows the item's status.
    std::this_thread::sleep_for(1500ms);
    tray.Stop();
    std::this_thread::sleep_for(300ms);
  }
}

}  // namespace
}  // namespace qv::shell
