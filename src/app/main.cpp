#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/options.h"
#include "base/embedded.h"
#include "base/files.h"
#include "base/log.h"
#include "config/settings.h"
#include "core/core.h"
#include "server/server.h"
#include "store/store.h"
#include "sys/dialog.h"
#include "updater/stage.h"
#include "updater/state.h"
#include "updater/switch.h"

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

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseArgs(args);
  if (parsed.exit_code >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_code;
  }
  const auto& opt = parsed.options;

  // Stop signals are taken by this thread alone, so every other thread keeps working until the
  // shutdown order runs.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fs::path dir = config::Dir();
  if (!opt.simulate.empty()) {
    std::string lower = opt.as;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dir = fs::temp_directory_path() / ("QuarryVane-sim-" + lower);
  }
  if (auto made = MakeDirs(dir); !made) fatal("Quarry Vane can't create its folder: " + made.error().message);
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, ec);

  log::Open(dir / "quarryvane.log");
  log::Write("Quarry Vane {} starting, args [{}]", kVersion, fmt::join(args, " "));

  // A version that keeps failing to start goes back to the previous one before anything else runs.
  if (updater::Guard(dir, kVersion, args)) return 0;
  bool self_update = updater::InstalledExe().can_update;
  log::Write("self-update: {}", self_update);
  // TODO(instance): hand the single-instance lock's release to the switch once the lock is taken here.
  if (self_update && updater::SwitchAtStart(dir, kVersion, args, {})) {
    log::Line("stopped");
    log::Close();
    return 0;
  }

  auto [cfg, saved] = config::Store::Open(dir);
  if (!saved) fatal("Quarry Vane can't read its settings: " + saved.error().message);

  auto history = store::Store::Open(dir / "quarryvane.db");
  if (!history) fatal("Quarry Vane can't open its data file: " + history.error().message);

  auto core = core::Core::New(kVersion, dir, cfg.get(), history->get(), nullptr);
  core->AutoAccept = !opt.simulate.empty();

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
  core->Port = *port;

  std::thread serving([&] {
    if (auto served = srv.Serve(); !served) log::Write("local server: {}", served.error().message);
  });

  std::string url = fmt::format("http://127.0.0.1:{}/?k={}&v=desktop", *port, cfg->Get().key);
  core->Start();
  log::Write("serving on 127.0.0.1:{}", *port);
  std::printf("Quarry Vane %s: open the map at %s\n", kVersion, url.c_str());
  std::fflush(stdout);

  // The new version's report that it works, then the clean-up of what the switch left behind.
  // TODO(shell): start the wait when the window is ready rather than when the page is served.
  std::jthread health([&](std::stop_token stop) {
    auto timings = updater::UpdateTimings();
    auto wait = [&](std::chrono::seconds d) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    };
    if (!wait(timings.mark_healthy_after)) return;
    updater::MarkHealthy(dir, kVersion);
    if (!wait(timings.cleanup_after)) return;
    updater::Cleanup(dir, kVersion);
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  health.request_stop();
  health.join();

  core->Stop();
  srv.Shutdown();
  serving.join();
  log::Line("stopped");
  (void)(*history)->Close();
  log::Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
