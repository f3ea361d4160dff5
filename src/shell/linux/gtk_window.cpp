// The window on Linux: GTK 3 with a WebKitGTK web view, on a thread of its own. Every toolkit call
// happens on that thread; the other threads hand it work and wait for the answer.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "shell/loader.h"
#include "shell/native.h"

// Xlib's macros (Status, None, Bool, ...) would clash with the program's names: its headers come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

namespace qv::shell {
namespace {

constexpr GdkRGBA kBackground{11 / 255.0, 13 / 255.0, 15 / 255.0, 1.0};  // the page's own --bg

struct Job {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean RunJob(gpointer data) {
  auto& job = **static_cast<std::shared_ptr<Job>*>(data);
  job.work();
  {
    std::lock_guard hold(job.mu);
    job.done = true;
  }
  job.cv.notify_all();
  return G_SOURCE_REMOVE;
}

void DropJob(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

bool IsWebAddress(const char* uri) {
  return uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

// Reads one 32-bit property of an X window (a window id or a number); 0 when it has none.
unsigned long XCardinal(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &count, &rest, &data) ==
          Success &&
      data && format == 32 && count == 1) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return value;
}

// Another program's window may be gone by the time it is asked about; that error is expected and
// must not reach the toolkit's handler, which ends the process.
class ForeignWindows {
 public:
  ForeignWindows() : display_(gdk_display_get_default()) {
    if (GDK_IS_X11_DISPLAY(display_)) gdk_x11_display_error_trap_push(display_);
  }
  ~ForeignWindows() {
    if (GDK_IS_X11_DISPLAY(display_)) gdk_x11_display_error_trap_pop_ignored(display_);
  }

 private:
  GdkDisplay* display_;
};

class GtkNative final : public Native {
 public:
  ~GtkNative() override {
    Close();
    Join();
  }

  qv::Status Start(NativeOptions options) override {
    options_ = std::move(options);
    std::promise<qv::Status> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { Loop(started); });
    return result.get();
  }

  void Join() override {
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  }

  void Post(std::function<void()> work) override { Send(std::move(work), false); }

  Rect Geometry() override {
    Rect r;
    Call([&] {
      gtk_window_get_position(window_, &r.x, &r.y);
      gtk_window_get_size(window_, &r.w, &r.h);
    });
    return r;
  }

  bool Maximized() override {
    bool max = false;
    Call([&] { max = gtk_window_is_maximized(window_); });
    return max;
  }

  void Resize(int w, int h) override {
    Call([&] {
      gtk_window_get_size(window_, &size_before_.w, &size_before_.h);
      gtk_window_resize(window_, w, h);
      wanted_ = {0, 0, w, h};
      resize_tries_ = 3;
      if (!resize_check_) resize_check_ = g_timeout_add(400, OnResizeCheck, this);
    });
  }
  void Move(int x, int y) override {
    Call([&] { gtk_window_move(window_, x, y); });
  }
  void Center(int w, int h) override {
    Call([&] {
      GdkRectangle area = WorkArea(MonitorOfWindow());
      gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2),
                      area.y + std::max(0, (area.height - h) / 2));
    });
  }
  void Maximize(bool on) override {
    Call([&] {
      maximize_wanted_ = on;
      on ? gtk_window_maximize(window_) : gtk_window_unmaximize(window_);
    });
  }
  void KeepAbove(bool on) override {
    Call([&] { gtk_window_set_keep_above(window_, on); });
  }

  Rect CurrentScreen() override {
    Rect r{0, 0, 1280, 800};
    Call([&] {
      GdkRectangle g{};
      if (GdkMonitor* m = MonitorOfWindow()) gdk_monitor_get_geometry(m, &g);
      r = {g.x, g.y, g.width, g.height};
    });
    return r;
  }

  bool OnScreen(int x, int y) override {
    bool on = false;
    Call([&] {
      GdkDisplay* display = gdk_display_get_default();
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n && !on; ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
        on = x >= g.x && y >= g.y && x < g.x + g.width && y < g.y + g.height;
      }
    });
    return on;
  }

  void Present() override {
    Call([&] {
      gtk_window_set_focus_on_map(window_, TRUE);
      gtk_widget_show_all(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }

  void Hide() override {
    Call([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }

  std::string PickFolder(const std::string& title) override {
    std::string chosen;
    Call([&] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
          "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      dialog_ = GTK_DIALOG(dialog);
      if (gtk_dialog_run(dialog_) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = name;
          g_free(name);
        }
      }
      dialog_ = nullptr;
      gtk_widget_destroy(dialog);
    });
    return chosen;
  }

  void Close() override {
    Send(
        [this] {
          closing_ = true;
          // An open folder dialog runs a loop of its own; it ends first.
          if (dialog_) gtk_dialog_response(dialog_, GTK_RESPONSE_CANCEL);
          gtk_main_quit();
        },
        false);
  }

  int64_t ForegroundPid() override {
    int64_t pid = 0;
    Call([&] {
      ForeignWindows trap;
      if (Display* dpy = XDisplay()) {
        Window active = XCardinal(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
        if (active) pid = static_cast<int64_t>(XCardinal(dpy, active, "_NET_WM_PID"));
      }
    });
    return pid;
  }

  void ShowBehindForeground() override {
    Call([&] {
      ForeignWindows trap;
      ShowUnfocused();
      Display* dpy = XDisplay();
      GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!dpy || !own) return;
      Window front = XCardinal(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
      if (!front) return;
      // Asks the window manager to stack this window right below the one in front.
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = GDK_WINDOW_XID(own);
      e.xclient.message_type = XInternAtom(dpy, "_NET_RESTACK_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // from a pager: applied as asked
      e.xclient.data.l[1] = static_cast<long>(front);
      e.xclient.data.l[2] = Below;
      XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      XFlush(dpy);
    });
  }

  void ShowMiniQuiet(int size) override {
    Call([&] {
      ForeignWindows trap;
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* game = nullptr;
      if (Display* dpy = XDisplay()) {
        Window front = XCardinal(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
        XWindowAttributes a;
        Window child;
        int x = 0, y = 0;
        if (front && XGetWindowAttributes(dpy, front, &a) &&
            XTranslateCoordinates(dpy, front, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
          game = gdk_display_get_monitor_at_point(display, x + a.width / 2, y + a.height / 2);
        }
      }
      GdkMonitor* target = game;
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m != game) {
          target = m;
          break;
        }
      }
      if (!target) target = gdk_display_get_primary_monitor(display);
      if (!target) return;
      GdkRectangle area = WorkArea(target);
      gtk_window_resize(window_, size, size);
      gtk_window_move(window_, area.x + area.width - size - 20, area.y + 40);
      gtk_window_set_keep_above(window_, TRUE);
      ShowUnfocused();
    });
  }

 private:
  void Call(std::function<void()> work) { Send(std::move(work), true); }

  void Send(std::function<void()> work, bool wait) {
    if (std::this_thread::get_id() == ui_thread_) {
      work();
      return;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
      MutexLock hold(mu_);
      if (!running_) return;
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunJob, new std::shared_ptr<Job>(job), DropJob);
    }
    if (!wait) return;
    std::unique_lock hold(job->mu);
    job->cv.wait(hold, [&] { return job->done; });
  }

  Display* XDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    return GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
  }

  GdkMonitor* MonitorOfWindow() {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* m = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
    return m ? m : gdk_display_get_primary_monitor(display);
  }

  static GdkRectangle WorkArea(GdkMonitor* m) {
    GdkRectangle area{0, 0, 1280, 800};
    if (m) gdk_monitor_get_workarea(m, &area);
    return area;
  }

  void ShowUnfocused() {
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_deiconify(window_);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  static void OnScheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* me = static_cast<GtkNative*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string address = me->options_.address ? me->options_.address() : "";
    LoaderAnswer a = AnswerLoader(path ? path : "/", address);
    gsize size = a.body.size();
    GInputStream* body = g_memory_input_stream_new_from_data(g_memdup2(a.body.data(), size), size, g_free);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(res, a.status, nullptr);
    webkit_uri_scheme_response_set_content_type(res, a.type.c_str());
    if (a.no_store) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      webkit_uri_scheme_response_set_http_headers(res, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, res);
    g_object_unref(res);
    g_object_unref(body);
  }

  // The window shows the loader and the local page only; a link elsewhere opens in the user's
  // browser when the user followed it, and goes nowhere otherwise.
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* me = static_cast<GtkNative*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && me->Ours(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (IsWebAddress(uri) && webkit_navigation_action_is_user_gesture(action)) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        log::Write("open link: {}", err ? err->message : "failed");
        g_clear_error(&err);
      }
    }
    return TRUE;
  }

  bool Ours(std::string_view uri) {
    return ShownInWindow(uri, kLoaderURL, options_.address ? options_.address() : "");
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkNative*>(self);
    if (me->closing_) return FALSE;
    return me->options_.before_close && !me->options_.before_close();
  }

  void Loop(std::promise<qv::Status>& started) {
    ui_thread_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value(Fail("no display"));
      return;
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #0b0d0f; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    std::string data_dir = (options_.web_data_dir / "data").string();
    std::string cache_dir = (options_.web_data_dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kLoaderScheme, OnScheme, this, nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.size.w, options_.size.h);
    GdkGeometry hints{};
    hints.min_width = options_.min_size.w;
    hints.min_height = options_.min_size.h;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("QV_DEV_UI") != nullptr);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kBackground);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnPolicy), this);
    gtk_container_add(GTK_CONTAINER(window_), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kLoaderURL);

    gtk_widget_realize(GTK_WIDGET(window_));
    {
      MutexLock hold(mu_);
      running_ = true;
    }
    // The saved place and state apply before the first frame, so the window opens where it was.
    if (options_.on_startup) options_.on_startup();
    if (!options_.start_hidden) {
      gtk_widget_show_all(GTK_WIDGET(window_));
      gtk_window_present(window_);
    }
    started.set_value(qv::Status{});
    gtk_main();

    {
      MutexLock hold(mu_);
      running_ = false;
    }
    // Work handed over before the end still runs, so no caller waits for ever.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (resize_check_) g_source_remove(resize_check_);
    resize_check_ = 0;
    gtk_widget_destroy(GTK_WIDGET(window_));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (options_.on_end) options_.on_end();
  }

  // A size asked for while the window manager still answers the last one (the mini-map left at
  // once for the full window) can be lost: the window moves to its place and keeps the old size. It
  // is looked at a moment later and, while it still has the size it had before, asked for again, a
  // few times at most. Any other size is the window manager's or the user's answer and stays, as
  // does a window maximised since. The request goes to the window system directly: GTK sends a size
  // it has already asked for only once, so asking it again would do nothing.
  static gboolean OnResizeCheck(gpointer data) {
    auto* self = static_cast<GtkNative*>(data);
    int w = 0, h = 0;
    gtk_window_get_size(self->window_, &w, &h);
    bool lost = w == self->size_before_.w && h == self->size_before_.h &&
                (w != self->wanted_.w || h != self->wanted_.h);
    bool done = !lost || self->maximize_wanted_ || gtk_window_is_maximized(self->window_) || self->closing_;
    if (done || --self->resize_tries_ < 0) {
      self->resize_check_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(self->window_))) {
      gdk_window_resize(own, self->wanted_.w, self->wanted_.h);
    }
    return G_SOURCE_CONTINUE;
  }

  NativeOptions options_;
  std::thread thread_;
  std::thread::id ui_thread_;
  Mutex mu_;
  bool running_ QV_GUARDED_BY(mu_) = false;
  // Used on the window's thread only.
  GtkWindow* window_ = nullptr;
  GtkDialog* dialog_ = nullptr;
  bool closing_ = false;
  Rect wanted_;        // the size last asked for
  Rect size_before_;  // and the size the window had then
  int resize_tries_ = 0;
  guint resize_check_ = 0;
  bool maximize_wanted_ = false;
};

}  // namespace

std::unique_ptr<Native> Native::New() { return std::make_unique<GtkNative>(); }

}  // namespace qv::shell
