// The tray through AppIndicator, which shows it as a StatusNotifierItem with its menu exported over
// D-Bus (or in an old-style tray where the desktop has no StatusNotifierItem host). GTK objects are
// made, used and dropped only on the thread that runs the default main context; every other thread
// reaches them by queueing a callback there.
#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/tasks.h"

namespace qv::shell {

namespace fs = std::filesystem;

struct Tray::State {
  Menu menu;  // set by Start before the tray is queued; read-only afterwards
  std::string icon_dir;
  std::atomic<bool> quitting{false};
  std::atomic<bool> stopped{false};
  TaskSet tasks;
  // Only on the loop's thread.
  AppIndicator* indicator = nullptr;
  GtkWidget* gtk_menu = nullptr;  // held by the indicator
};

namespace {

constexpr char kTitle[] = "Quarry Vane";
constexpr char kIconName[] = "tray-icon";
// Shown until the picture is there, and where writing it failed.
constexpr char kFallbackIcon[] = "applications-games";

enum Entry { kOpen, kMini, kDiagnose, kQuit };

struct Item {
  std::weak_ptr<Tray::State> state;  // weak: the menu, which owns this, belongs to the state
  Entry entry;
};

void Activated(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  auto s = item->state.lock();
  if (!s || s->quitting.load()) return;
  switch (item->entry) {
    case kOpen:
      s->tasks.Launch(s->menu.Open);
      break;
    case kMini:
      s->tasks.Launch(s->menu.Mini);
      break;
    case kDiagnose:
      s->tasks.Launch(s->menu.Diagnose);
      break;
    case kQuit:
      if (!s->quitting.exchange(true)) s->tasks.Launch(s->menu.Quit);
      break;
  }
}

GtkWidget* AddItem(GtkWidget* menu, const std::shared_ptr<Tray::State>& s, const char* label,
                   const char* tooltip, Entry entry) {
  GtkWidget* w = gtk_menu_item_new_with_label(label);
  gtk_widget_set_tooltip_text(w, tooltip);
  g_signal_connect_data(
      w, "activate", G_CALLBACK(Activated), new Item{s, entry},
      [](gpointer data, GClosure*) { delete static_cast<Item*>(data); }, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  return w;
}

void Make(const std::shared_ptr<Tray::State>& s) {
  if (s->stopped.load() || s->indicator) return;
  AppIndicator* ind = app_indicator_new("quarryvane", s->icon_dir.empty() ? kFallbackIcon : kIconName,
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!s->icon_dir.empty()) app_indicator_set_icon_theme_path(ind, s->icon_dir.c_str());
  app_indicator_set_title(ind, kTitle);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = AddItem(menu, s, "Open map", "Show the map window", kOpen);
  AddItem(menu, s, "Mini-map", "Small map that stays on top", kMini);
  AddItem(menu, s, "Something wrong? Diagnose", "Check the setup", kDiagnose);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  AddItem(menu, s, "Quit Quarry Vane", "Close completely", kQuit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // Tray hosts open an indicator's menu on the first click; the other click opens the map.
  app_indicator_set_secondary_activate_target(ind, open);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  s->indicator = ind;
  s->gtk_menu = menu;
}

void Remove(const std::shared_ptr<Tray::State>& s) {
  if (!s->indicator) return;
  // Hosts hide a passive item at once. The item itself is kept to the end of the process: without a
  // tray host the library still has a timer of its own pending on it, which would run on freed memory.
  app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_PASSIVE);
  s->indicator = nullptr;
  s->gtk_menu = nullptr;
}

// Runs `fn` with the state on the loop's thread: at once when this is that thread, else queued. The
// queued callback keeps the state alive until it has run.
void OnLoop(const std::shared_ptr<Tray::State>& s, void (*fn)(const std::shared_ptr<Tray::State>&)) {
  struct Call {
    std::shared_ptr<Tray::State> state;
    void (*fn)(const std::shared_ptr<Tray::State>&);
  };
  if (g_main_context_is_owner(g_main_context_default())) {
    fn(s);
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->fn(call->state);
        return G_SOURCE_REMOVE;
      },
      new Call{s, fn}, [](gpointer data) { delete static_cast<Call*>(data); });
}

}  // namespace

// Not yet: on a desktop with no tray host, AppIndicator's own fallback timer runs on a freed item
// and ends the program.
bool Tray::Supported() { return false; }

Tray::Tray() : state_(std::make_shared<State>()) {}

Tray::~Tray() {
  Stop();
  state_->tasks.JoinAll();
}

void Tray::Start(const fs::path& dir, std::string_view icon_png, Menu menu) {
  state_->menu = std::move(menu);
  if (!icon_png.empty()) {
    if (auto written = WriteFileAtomic(dir / (std::string(kIconName) + ".png"), icon_png); written) {
      state_->icon_dir = dir.string();
    } else {
      log::Write("tray icon: {}", written.error().message);
    }
  }
  OnLoop(state_, Make);
}

void Tray::Stop() {
  if (state_->stopped.exchange(true)) return;
  OnLoop(state_, Remove);
}

}  // namespace qv::shell
