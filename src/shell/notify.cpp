// Notifications through libnotify. The library keeps one process-wide connection whose signals (the
// user's click) arrive on the main context that was the thread's default when it was made, and it is
// not safe to use from several threads at once. So every call into it is made on one thread that
// runs a main context of its own: clicks work whether or not the program's window runs a GTK loop,
// and callers on any thread only queue work there.
#include "shell/notify.h"

#include <libnotify/notify.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

constexpr char kAppName[] = "Quarry Vane";
// A short notification; the daemon drops it from the screen after this.
constexpr int kShortMs = 7000;
// Notifications kept referenced so their click still reaches us; a daemon that never reports them
// closed cannot make the list grow past this.
constexpr size_t kKeepShown = 16;

}  // namespace

struct Notifier::Impl {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;

  // Setup and the ready flag share one lock with Show.
  Mutex mu;
  bool ready QV_GUARDED_BY(mu) = false;
  std::string icon QV_GUARDED_BY(mu);

  // Apart from mu: a click arrives on the notifier's thread, which Setup may be waiting for.
  std::mutex click_mu;
  std::function<void()> on_click;  // guarded by click_mu

  // Only touched on the notifier's thread.
  std::deque<NotifyNotification*> shown;
  bool initted = false;

  // Runs `f` on the notifier's thread and returns its result.
  template <class F>
  std::invoke_result_t<F&> Run(F f) {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    auto done = task.get_future();
    g_main_context_invoke(
        ctx,
        [](gpointer p) -> gboolean {
          (*static_cast<std::packaged_task<R()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        &task);
    return done.get();
  }

  static void Clicked(NotifyNotification*, char*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::function<void()> click;
    {
      std::lock_guard lock(impl->click_mu);
      click = impl->on_click;
    }
    if (click) click();
  }

  static void Closed(NotifyNotification* n, gpointer self) {
    auto& shown = static_cast<Impl*>(self)->shown;
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      if (*it == n) {
        shown.erase(it);
        g_object_unref(n);
        return;
      }
    }
  }

  Status ShowHere(const std::string& title, const std::string& message, const std::string& icon_path) {
    NotifyNotification* n =
        notify_notification_new(EscapeMarkup(title).c_str(), EscapeMarkup(message).c_str(),
                                icon_path.empty() ? nullptr : icon_path.c_str());
    notify_notification_set_timeout(n, kShortMs);
    notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_add_action(n, "default", "Open", Clicked, this, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(Closed), this);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      std::string why = err ? err->message : "refused";
      if (err) g_error_free(err);
      g_object_unref(n);
      return Fail(why);
    }
    shown.push_back(n);
    if (shown.size() > kKeepShown) {
      g_object_unref(shown.front());
      shown.pop_front();
    }
    return {};
  }
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->ctx);
    g_main_loop_run(impl->loop);
    for (auto* n : impl->shown) g_object_unref(n);
    impl->shown.clear();
    // Drops the library's connection too, so a later notifier makes its own on its own context.
    if (impl->initted) notify_uninit();
    g_main_context_pop_thread_default(impl->ctx);
  });
}

Notifier::~Notifier() {
  // Queued rather than g_main_loop_quit at once: a loop that has not started running yet would
  // miss a quit made before it.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->ctx);
  g_source_unref(quit);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->ctx);
}

Status Notifier::Setup(const fs::path& dir, std::string_view icon_png, std::function<void()> on_click) {
  MutexLock lock(impl_->mu);
  std::string icon;
  if (!icon_png.empty()) {
    fs::path path = dir / "notify-icon.png";
    if (WriteFileAtomic(path, icon_png)) {
      // The notification daemon reads it, which may be another user's process on some desktops.
      std::error_code ec;
      fs::permissions(
          path,
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
          ec);
      icon = path.string();
    }
  }
  bool started = impl_->Run([impl = impl_.get()] {
    if (!impl->initted) impl->initted = notify_init(kAppName);
    return impl->initted;
  });
  if (!started) return Fail("register notifications: the notification library did not start");
  {
    std::lock_guard click_lock(impl_->click_mu);
    impl_->on_click = std::move(on_click);
  }
  impl_->icon = std::move(icon);
  impl_->ready = true;
  return {};
}

Status Notifier::Show(const std::string& title, const std::string& message) {
  std::string icon;
  {
    MutexLock lock(impl_->mu);
    if (!impl_->ready) return Fail("notifications are not set up");
    icon = impl_->icon;
  }
  auto shown = impl_->Run([&] { return impl_->ShowHere(title, message, icon); });
  if (shown) {
    log::Write("notification shown: {}", title);
  } else {
    log::Write("notification not shown: {}", shown.error().message);
  }
  return shown;
}

}  // namespace qv::shell
