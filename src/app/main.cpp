#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/background.h"
#include "app/links.h"
#include "app/options.h"
#include "app/stop_steps.h"
#include "base/embedded.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"
#include "config/settings.h"
#include "core/core.h"
#include "friends/identity.h"
#include "server/server.h"
#ifdef QV_HAVE_SHELL
#include "shell/notify.h"
#include "shell/tray.h"
#endif
#include "sim/sim.h"
#include "store/store.h"
#include "sys/dialog.h"
#include "sys/folders.h"
#include "sys/instance.h"
#include "sys/integration.h"
#include "sys/process.h"
#include "sys/stop.h"
#include "updater/stage.h"
#include "updater/state.h"
#include "updater/switch.h"

#ifdef QV_HAVE_SHELL
#include "shell/window.h"
#endif

namespace qv::embedded {
EmbeddedSet PageFiles();
EmbeddedSet UiFiles();
}  // namespace qv::embedded

namespace {

using namespace qv;
namespace fs = std::filesystem;

constexpr char kVersion[] = QV_VERSION;
constexpr char kTitle[] = "Quarry Vane";

[[noreturn]] void fatal(const std::string& message) {
  log::Line(message);
  sys::ShowError(kTitle, message);
  std::exit(1);
}

std::unique_ptr<server::FileSet> FilesFrom(const char* env, EmbeddedSet carried) {
  if (const char* dir = std::getenv(env); dir && *dir) return server::FileSet::Folder(dir);
  return server::FileSet::Embedded(carried);
}

constexpr char kNotResponding[] =
    "Quarry Vane is already running but not responding, and couldn't be closed automatically.\n\n"
    "Restart your PC, then open Quarry Vane again.\n\n(";

// Takes the data folder's lock, or hands the links to the copy that holds it and returns false.
// A copy that neither answers nor can be ended is fatal.
bool TakeOverOrHandOver(const fs::path& dir, const std::vector<std::string>& links, sys::Lock& lock) {
  auto taken = sys::TryLock(dir);
  if (!taken) fatal("Quarry Vane couldn't start: " + taken.error().message);
  lock = std::move(taken->first);
  if (taken->second) return true;

  auto running = sys::ReadInstance(dir);
  if (running) {
    if (auto handed = sys::Activate(*running, std::chrono::seconds(5), links); handed) {
      log::Write("handed over to running copy (pid {})", running->pid);
      return false;
    } else {
      log::Write("hand over: {}", handed.error().message);
    }
  }
  sys::InstanceInfo stuck = running.value_or(sys::InstanceInfo{});
  log::Write("running copy did not answer; ending it (pid {})", stuck.pid);
  if (auto ended = sys::EndStuck(stuck); !ended) fatal(kNotResponding + ended.error().message + ")");
  // The kernel drops the lock as the ended copy's files close; give that a moment.
  for (int i = 0; i < 40; ++i) {
    if (lock.Retake()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fatal(std::string(kNotResponding) + "another process still holds the lock)");
}

// What the program does with links, from its own command line or handed over by a second start:
// the core takes the squad join links and brings its window forward (once there is a window, an
// "open" link shows it through the same call). Anything else is only logged.
void HandleLinks(core::Core& core, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    auto link = app::ParseLink(arg);
    switch (link.kind) {
      case app::Link::kNone:
        log::Write("ignored argument {:?}", arg.substr(0, 200));
        break;
      case app::Link::kOpen:
        log::Line("link: open");
        break;
      case app::Link::kJoin:
        log::Write("link: join squad {}", link.code);
        break;
    }
  }
  core.HandleArgs(args);
}

std::string_view PageFile(std::string_view path) {
  for (const auto& f : embedded::PageFiles()) {
    if (f.path == path) return f.data;
  }
  return {};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Points the settings at a fake game installation and plays a raid into it in the background.
// Everything else in the program runs as it does for the real game.
std::jthread StartSimulator(const app::Options& opt, const fs::path& dir, config::Store& cfg) {
  auto prepared = sim::Prepare(dir);
  if (!prepared) fatal(prepared.error().message);
  auto [settings, stored] = cfg.Update([&](config::Settings& s) {
    s.gameFolder = prepared->game.string();
    s.screensFolder = prepared->shots.string();
    s.wizardDone = true;
    s.historyDone = true;
    s.name = opt.as;
    s.autoStart = false;
    s.openOnGame = false;
    s.port = sim::Port(opt.as);
    if (!opt.server.empty()) s.serverUrl = opt.server;
  });
  if (!stored) log::Write("save settings: {}", stored.error().message);

  sim::RunConfig run;
  run.session = prepared->session;
  run.shots = prepared->shots;
  run.dir = dir;
  run.map = opt.simulate;
  run.name = opt.as;
  run.peer = opt.peer;
  run.offset = static_cast<int64_t>(opt.as.size());
  return std::jthread([run = std::move(run)](std::stop_token stop) {
    if (!SleepFor(stop, std::chrono::seconds(3))) return;
    if (auto played = sim::Run(stop, run); !played) log::Write("sim: {}", played.error().message);
  });
}

int Run(int argc, char** argv) {
  std::vector<std::string> args = sys::ProgramArgs(argc, argv);
  auto parsed = app::ParseArgs(args);
  if (parsed.exit_code >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_code;
  }
  const auto& opt = parsed.options;
  const bool simulating = !opt.simulate.empty();
  // The simulated player's name becomes a folder name: it must stay one.
  if (simulating && !sim::NameUsable(opt.as)) {
    std::fprintf(stderr, "invalid value \"%s\" for -as: a name may not hold \"/\" or \"\\\"\n%s",
                 opt.as.c_str(), app::Usage().c_str());
    return 2;
  }

  // Stop requests are taken by this thread alone, so every other thread keeps working until the
  // shutdown order runs.
  sys::CatchStopRequests();

  // A simulated copy has files and a lock of its own, so several run beside a real one.
  fs::path dir = simulating ? sim::Dir(opt.as) : config::Dir();
  if (auto made = MakeDirs(dir); !made) fatal("Quarry Vane can't create its folder: " + made.error().message);
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, ec);

  log::Open(dir / "quarryvane.log");
  log::Write("Quarry Vane {} starting, args [{}]", kVersion, fmt::join(args, " "));
  // Names the step a slow stop is held up in (the window's quit runs some of them on its own task).
  // Made first, so it outlasts everything it names, the ends of the parts at the return included.
  app::StopSteps steps;

  // A version that keeps failing to start goes back to the previous one before anything else runs.
  if (updater::Guard(dir, kVersion, args)) return 0;
  sys::Lock lock;
  if (!TakeOverOrHandOver(dir, parsed.links, lock)) {
    log::Close();
    return 0;
  }
  bool self_update = updater::InstalledExe().can_update;
  log::Write("self-update: {}", self_update);
  // The staged release starts only once this copy has let go of the data folder.
  if (self_update && updater::SwitchAtStart(dir, kVersion, args, [&] { lock.Release(); })) {
    log::Line("stopped");
    log::Close();
    return 0;
  }

  auto [cfg, saved] = config::Store::Open(dir);
  if (!saved) fatal("Quarry Vane can't read its settings: " + saved.error().message);

  std::jthread simulator;
  if (simulating) simulator = StartSimulator(opt, dir, *cfg);

  auto history = store::Store::Open(dir / "quarryvane.db");
  if (!history) fatal("Quarry Vane can't open its data file: " + history.error().message);

  auto identity = friends::LoadIdentity(dir);
  if (!identity) fatal("Quarry Vane can't create its device key: " + identity.error().message);

  core::Window* win = nullptr;
#ifdef QV_HAVE_SHELL
  std::unique_ptr<shell::App> window;
  std::future<Status> window_started;
  if (sys::HasDesktop()) {
    shell::WindowOptions wo;
    wo.title = app::WindowTitle(opt);
    wo.start_hidden = opt.minimized;
    wo.web_data_dir = sys::CacheDir() / "QuarryVane" / "webview";
    wo.args = args;
    // The window's end (after a quit from the tray, the page or a signal) wakes the shutdown below.
    wo.on_end = [] { sys::RequestStop(); };
    window = std::make_unique<shell::App>(std::move(wo), cfg.get(), &lock);
    win = window.get();
    // The window comes up while the rest starts: its web view takes longer to start than the
    // core and the local server, and its loader asks again until the page's address is known.
    window_started = std::async(std::launch::async, [&window] { return window->Start(); });
  }
#endif
  core::Timing timing;
  // The simulated game runs as long as the simulator does: a raid it has started is not one the
  // game left open by crashing.
  if (simulating) timing.game_running = [] { return true; };
  auto core = core::Core::New(kVersion, dir, cfg.get(), history->get(), win, std::move(timing));
  core->SetAutoAccept(simulating);
  core->SetIdentity(std::move(*identity));
  core->SetSelfUpdate(self_update);

  server::ServerOptions server_options;
  server_options.image_host = QV_IMAGE_HOST;
  server::Server srv(core.get(), FilesFrom("QV_DEV_UI", embedded::PageFiles()),
                     FilesFrom("QV_DEV_SHARED_UI", embedded::UiFiles()), server_options);
  auto stored_port = cfg->Get().port;
  auto port = srv.Listen(static_cast<int>(stored_port));
  if (!port) fatal("Quarry Vane can't open its map page (no free network port): " + port.error().message);
  if (*port != stored_port) {
    if (auto [s, err] = cfg->Update([&](config::Settings& s) { s.port = *port; }); !err) {
      log::Write("save port: {}", err.error().message);
    }
  }
  core->SetPort(*port);

  if (auto published = lock.Publish({sys::SelfPid(), *port, cfg->Get().key, sys::SelfExe(), NowMillis()});
      !published) {
    log::Write("publish instance: {}", published.error().message);
  }
  app::Background background;
  srv.SetInstance({
      .activate =
          [&background, &core, win](std::vector<std::string> args) {
            background.Post([&core, args = std::move(args), win](std::stop_token) {
              HandleLinks(*core, args);
              if (win) win->Show("full");
            });
          },
      // Quitting is the ordered stop a signal starts; with a window, that stop goes through its quit.
      .quit = [] { sys::RequestStop(); },
  });

#ifdef QV_HAVE_SHELL
  // Ends (and with it the clicks) before the background task it posts to; the core that calls it
  // is stopped before either goes.
  shell::Notifier notifier;
  if (sys::HasDesktop()) {
    // A click on a notification does what the link "quarryvane://open" does.
    auto set = notifier.Setup(dir, PageFile("icon-192.png"), [&background, &core] {
      background.Post([&core](std::stop_token) { HandleLinks(*core, {"quarryvane://open"}); });
    });
    if (set) {
      core->SetNotify([&notifier](const std::string& title, const std::string& text) {
        (void)notifier.Show(title, text);
      });
    } else {
      log::Line(set.error().message);
    }
  }
#endif

  std::thread serving([&] {
    if (auto served = srv.Serve(); !served) log::Write("local server: {}", served.error().message);
  });

  if (!simulating) {
    // Registering runs the desktop's own tools: off the way of the window coming up.
    background.Post([&cfg](std::stop_token) {
      if (auto registered = sys::RegisterLinks(); !registered) {
        log::Write("register links: {}", registered.error().message);
      }
      if (cfg->Get().autoStart && !sys::Autostart()) {
        if (auto set = sys::SetAutostart(true); !set) log::Write("autostart: {}", set.error().message);
      }
    });
  }

  std::string url = fmt::format("http://127.0.0.1:{}/?k={}&v=desktop", *port, cfg->Get().key);
  core->Start();
#ifdef QV_HAVE_SHELL
  shell::Tray tray;
#endif
  if (!parsed.links.empty()) {
    background.Post([&core, links = parsed.links](std::stop_token stop) {
      if (SleepFor(stop, std::chrono::seconds(2))) HandleLinks(*core, links);
    });
  }
  log::Write("serving on 127.0.0.1:{}", *port);
  // The window (once there is one) carries this title; in a terminal it tells simulated copies apart.
  const std::string title = app::WindowTitle(opt);
  std::printf("%s %s: open the map at %s\n", title.c_str(), kVersion, url.c_str());
  std::fflush(stdout);

  [[maybe_unused]] bool window_open = false;
#ifdef QV_HAVE_SHELL
  window_open = window != nullptr;
  if (window) {
    window->SetCore(core.get());
    window->SetURL(url);
    window->SetStop([&core, &srv, &tray, &steps] {
      tray.Stop();
      steps.Enter("window: core");
      core->Stop();
      steps.Enter("window: local server");
      srv.Shutdown();
    });
    if (auto started = window_started.get(); !started) {
      // The window's operations give up at once from now on; the program goes on as a server.
      log::Write("window: {}", started.error().message);
      window_open = false;
    }
  }
  if (window_open) {
    tray.Start(dir, PageFile("icon-192.png"),
               {.Open = [win] { win->Show("full"); },
                .Mini = [win] { win->Show("mini"); },
                .Diagnose =
                    [win, &core] {
                      win->Show("full");
                      core->Publish("diagnose");
                    },
                .Quit = [win] { win->Quit(); }});
  }
#endif

  // The new version's report that it works, then the clean-up of what the switch left behind. A
  // window that never comes up is no working version.
  std::jthread health([&](std::stop_token stop) {
#ifdef QV_HAVE_SHELL
    while (window_open && !window->Ready()) {
      if (!SleepFor(stop, std::chrono::milliseconds(100))) return;
    }
#endif
    auto timings = updater::UpdateTimings();
    if (!SleepFor(stop, timings.mark_healthy_after)) return;
    updater::MarkHealthy(dir, kVersion);
    if (self_update && opt.simulate.empty()) sys::SetInstalledVersion(kVersion);
    if (!SleepFor(stop, timings.cleanup_after)) return;
    updater::Cleanup(dir, kVersion);
  });

  sys::WaitForStop();
  steps.Enter("update check");
  health.request_stop();
  health.join();

  if (simulator.joinable()) {
    steps.Enter("simulator");
    simulator.request_stop();
    simulator.join();
  }
#ifdef QV_HAVE_SHELL
  steps.Enter("tray");
  tray.Stop();
  if (window_open) {
    steps.Enter("window");
    window->Quit();
    window->Wait();
    if (auto next = window->TakeSwitch()) {
      steps.Enter("switch");
      background.Stop();
      core->Stop();
      srv.Shutdown();
      serving.join();
      (void)(*history)->Close();
      std::string target = updater::LoadState(dir).To;
      updater::switchTo(dir, next->exe, target, next->args, [&] { lock.Release(); });
      log::Line("stopped");
      log::Close();
      steps.Enter("closing");
      return 0;
    }
  }
#endif

  steps.Enter("background work");
  background.Stop();
  steps.Enter("core");
  core->Stop();
  steps.Enter("local server");
  srv.Shutdown();
  serving.join();
  log::Line("stopped");
  steps.Enter("history");
  (void)(*history)->Close();
  lock.Release();
  log::Close();
  // With the log closed, a part whose end hangs is named on standard error.
  steps.Enter("closing");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
