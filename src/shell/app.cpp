#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/settings.h"
#include "core/core.h"
#include "shell/native.h"
#include "shell/window.h"
#include "sys/instance.h"
#include "sys/process.h"
#include "updater/launch.h"

namespace qv::shell {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Big(int64_t w, int64_t h) { return w >= kMinSavedW && h >= kMinSavedH; }

}  // namespace

Rect SavedSize(const config::Settings& s) {
  if (s.winSaved && Big(s.winW, s.winH)) return {0, 0, static_cast<int>(s.winW), static_cast<int>(s.winH)};
  return {0, 0, kDefaultW, kDefaultH};
}

std::vector<std::string> relaunchArgs(const std::vector<std::string>& args, bool visible) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::string bare = Lower(arg);
    bare.erase(0, bare.find_first_not_of('-'));
    if (bare == "minimized" || bare.starts_with("minimized=")) continue;
    if (Lower(arg).starts_with("quarryvane://")) continue;
    out.push_back(arg);
  }
  if (!visible) out.push_back("--minimized");
  return out;
}

App::App(WindowOptions options, config::Store* settings, sys::Lock* lock)
    : options_(std::move(options)),
      settings_(settings),
      native_(Native::New()),
      lock_(lock),
      visible_(!options_.start_hidden) {}

App::~App() {
  // The quit's task and timer refer to this object; they end before it does.
  if (quit_task_.joinable()) quit_task_.join();
  quit_timer_.request_stop();
}

void App::SetCore(core::Core* core) {
  MutexLock hold(mu_);
  core_ = core;
}

void App::SetURL(std::string url) {
  MutexLock hold(mu_);
  url_ = std::move(url);
}

void App::SetStop(std::function<void()> stop) {
  MutexLock hold(mu_);
  stop_ = std::move(stop);
}

bool App::Ready() {
  MutexLock hold(mu_);
  return ready_;
}

std::string App::LocalURL() {
  MutexLock hold(mu_);
  return url_;
}

std::string App::Mode() {
  MutexLock hold(mu_);
  return mode_;
}

bool App::Visible() {
  MutexLock hold(mu_);
  return visible_;
}

Status App::Start() {
  NativeOptions o;
  o.title = options_.title;
  o.size = settings_ ? SavedSize(settings_->Get()) : Rect{0, 0, kDefaultW, kDefaultH};
  o.start_hidden = options_.start_hidden;
  o.web_data_dir = options_.web_data_dir;
  o.address = [this] { return LocalURL(); };
  o.on_startup = [this] { startup(); };
  o.before_close = [this] { return beforeClose(); };
  o.on_end = options_.on_end;
  auto started = native_->Start(std::move(o));
  if (!started) {
    {
      MutexLock hold(mu_);
      failed_ = true;
    }
    ready_cv_.notify_all();
  }
  return started;
}

void App::Wait() { native_->Join(); }

void App::Post(std::function<void()> work) { native_->Post(std::move(work)); }

void App::startup() {
  if (settings_) {
    auto s = settings_->Get();
    if (s.winSaved && native_->OnScreen(static_cast<int>(s.winX) + 40, static_cast<int>(s.winY) + 20)) {
      native_->Move(static_cast<int>(s.winX), static_cast<int>(s.winY));
    }
    if (s.winMax) native_->Maximize(true);
  }
  {
    MutexLock hold(mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
}

bool App::context() {
  MutexLock hold(mu_);
  ready_cv_.wait_for(mu_, options_.ready_wait, [&]() QV_REQUIRES(mu_) { return ready_ || failed_; });
  return ready_;
}

void App::publishMode(const std::string& mode) {
  core::Core* core;
  {
    MutexLock hold(mu_);
    core = core_;
  }
  if (!core) return;
  nlohmann::ordered_json d = {{"mode", mode}};
  core->Publish("window", &d);
}

void App::Show(const std::string& mode) {
  if (!context()) return;
  std::string old;
  {
    MutexLock hold(mu_);
    old = mode_;
  }
  if (mode == "mini" && old != "mini") saveWindow();
  {
    MutexLock hold(mu_);
    mode_ = mode;
  }
  if (mode == "mini") {
    if (old != "mini") {
      native_->Maximize(false);
      native_->Resize(kMiniSize.w, kMiniSize.h);
      Rect screen = native_->CurrentScreen();
      native_->Move(screen.x + screen.w - 400, screen.y + 40);
    }
    native_->KeepAbove(true);
  } else {
    native_->KeepAbove(false);
    if (old == "mini") restoreWindow();
  }
  native_->Present();
  {
    MutexLock hold(mu_);
    visible_ = true;
  }
  publishMode(mode);
}

void App::ShowQuiet(const std::string& mode) {
  int64_t front = native_->ForegroundPid();
  if (front <= 0 || !sys::ProcessIs(front, options_.game_process)) return Show(mode);
  if (!context()) return;
  std::string old;
  {
    MutexLock hold(mu_);
    old = mode_;
  }
  if (mode == "mini" && old != "mini") saveWindow();
  {
    MutexLock hold(mu_);
    mode_ = mode;
    visible_ = true;
  }
  if (mode == "mini") {
    native_->Maximize(false);
    native_->ShowMiniQuiet(kMiniSize.w);
  } else {
    native_->KeepAbove(false);
    native_->ShowBehindForeground();
  }
  publishMode(mode);
}

void App::Hide() {
  if (!context()) return;
  native_->Hide();
  MutexLock hold(mu_);
  visible_ = false;
}

std::string App::PickFolder(const std::string& title) {
  if (!context()) return "";
  return native_->PickFolder(title);
}

bool App::beforeClose() {
  {
    MutexLock hold(mu_);
    if (quitting_) return true;
  }
  saveWindow();
  native_->Hide();
  MutexLock hold(mu_);
  visible_ = false;
  return false;
}

void App::saveWindow() {
  {
    MutexLock hold(mu_);
    if (mode_ == "mini" || !core_ || !ready_ || !settings_) return;
  }
  bool max = native_->Maximized();
  Rect r = native_->Geometry();
  auto [s, saved] = settings_->Update([&](config::Settings& s) {
    s.winMax = max;
    // A maximised window's size is the screen's, and a tiny one is no size to come back to.
    if (!max && Big(r.w, r.h)) {
      s.winW = r.w;
      s.winH = r.h;
      s.winX = r.x;
      s.winY = r.y;
      s.winSaved = true;
    }
  });
  if (!saved) log::Write("save window: {}", saved.error().message);
}

void App::restoreWindow() {
  config::Settings s = settings_ ? settings_->Get() : config::Settings{};
  if (s.winSaved && Big(s.winW, s.winH)) {
    native_->Resize(static_cast<int>(s.winW), static_cast<int>(s.winH));
    if (native_->OnScreen(static_cast<int>(s.winX) + 40, static_cast<int>(s.winY) + 20)) {
      native_->Move(static_cast<int>(s.winX), static_cast<int>(s.winY));
    } else {
      native_->Center(static_cast<int>(s.winW), static_cast<int>(s.winH));
    }
  } else {
    native_->Resize(kDefaultW, kDefaultH);
    native_->Center(kDefaultW, kDefaultH);
  }
  if (s.winMax) native_->Maximize(true);
}

void App::Quit() {
  MutexLock hold(mu_);
  if (quitting_) return;
  quitting_ = true;
  timer_ = Timer::kArmed;
  quit_timer_ = std::jthread([this](std::stop_token stop) {
    if (!SleepFor(stop, options_.quit_fallback) || !claimFinish()) return;
    log::Line("window did not close in time");
    finish();
  });
  bool ready = ready_;
  quit_task_ = std::jthread([this, ready, stop = stop_] {
    if (ready) saveWindow();
    if (stop) stop();
    if (ready) {
      native_->Close();
    } else if (claimFinish()) {
      // No window loop to end: the program ends here.
      finish();
    }
  });
}

bool App::claimFinish() {
  MutexLock hold(mu_);
  if (timer_ != Timer::kArmed) return false;
  timer_ = Timer::kFired;
  return true;
}

void App::finish() {
  std::string exe;
  std::vector<std::string> args;
  {
    MutexLock hold(mu_);
    exe = switch_exe_;
    args = switch_args_;
    if (!exe.empty() && lock_) lock_->Release();
  }
  if (!exe.empty()) {
    if (auto started = updater::Launch(exe, args); started) {
      started->Close();
    } else {
      log::Write("start {}: {}", exe, started.error().message);
    }
  }
  if (options_.exit_process) {
    options_.exit_process();
  } else {
    log::Line("stopped");
    log::Close();
    std::_Exit(0);
  }
}

void App::SwitchVersion(const std::string& exe) {
  {
    MutexLock hold(mu_);
    switch_exe_ = exe;
    switch_args_ = relaunchArgs(options_.args, visible_);
  }
  Quit();
}

std::optional<App::Switch> App::TakeSwitch() {
  {
    MutexLock hold(mu_);
    if (timer_ != Timer::kFired) {
      timer_ = Timer::kCancelled;
      quit_timer_.request_stop();
      if (switch_exe_.empty()) return std::nullopt;
      return Switch{switch_exe_, switch_args_};
    }
  }
  // The fall-back is starting the new program file and ends the process.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace qv::shell
