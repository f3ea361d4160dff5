// Notifications: a toast from the program's registered sender where the system's toast service
// answers, else a balloon from the tray icon.
#include "shell/notify.h"

#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"
#include "shell/windows/icon_host.h"
#include "shell/windows/toast.h"
#include "sys/instance.h"
#include "sys/windows/win.h"

namespace qv::shell {

namespace fs = std::filesystem;

// Every field is guarded by `mu`. Once `toasts` goes false, nothing here sets it back, so this
// Notifier uses balloons from then on.
struct Notifier::Impl {
  Mutex mu;
  bool ready QV_GUARDED_BY(mu) = false;
  bool toasts QV_GUARDED_BY(mu) = true;  // off after the toast service failed once
  std::string icon_png QV_GUARDED_BY(mu);
  std::function<void()> on_click QV_GUARDED_BY(mu);
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}
Notifier::~Notifier() = default;

// The lock is held to the end, so a concurrent Show sees none of the setup or all of it. A failed
// registration returns before any field is set.
Status Notifier::Setup(const fs::path& dir, std::string_view icon_png, std::function<void()> on_click) {
  MutexLock hold(impl_->mu);
  std::string icon_path;
  if (!icon_png.empty()) {
    auto file = dir / "notify-icon.png";
    // A failed write is not fatal: icon_path stays empty and the sender is registered without an
    // icon.
    if (WriteFileAtomic(file, icon_png)) icon_path = file.string();
  }
  if (auto registered = win::RegisterToastSender(sys::SelfExe(), icon_path); !registered) {
    return Wrap("register notifications", registered.error());
  }
  impl_->icon_png = std::string(icon_png);
  impl_->on_click = std::move(on_click);
  impl_->ready = true;
  return {};
}

Status Notifier::Show(const std::string& title, const std::string& message) {
  // Copied under the lock, which is released before the toast and balloon calls so that neither
  // runs with it held.
  bool toasts;
  std::function<void()> on_click;
  {
    MutexLock hold(impl_->mu);
    // Before a successful Setup nothing is shown, yet the caller gets success.
    if (!impl_->ready) return {};
    toasts = impl_->toasts;
    on_click = impl_->on_click;
  }
  // Starting as a failure sends both cases, toasts switched off and toast just failed, to the
  // balloon below.
  Status shown = Fail("no toast service");
  if (toasts) {
    shown = win::ShowToast(win::ToastXml(title, message));
    if (!shown) {
      log::LineOnce("toasts: " + shown.error().message + "; balloons from the tray icon instead");
      MutexLock hold(impl_->mu);
      impl_->toasts = false;
    }
  }
  if (!shown) {
    if (win::IconHost::Get().Balloon(title, message, on_click)) {
      shown = {};
    } else {
      shown = Fail("the notification area refused the balloon");
    }
  }
  if (shown) {
    log::Write("notification shown: {}", title);
  } else {
    log::Write("notification not shown: {}", shown.error().message);
  }
  return shown;
}

}  // namespace qv::shell
