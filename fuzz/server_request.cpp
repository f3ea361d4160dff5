// Feeds arbitrary bytes to the local web server as one request over a connection: the request
// parser, the host and key checks, routing and the handlers, over a real core with the stand-in
// game data and a real history file. Nothing a client sends may end the program: any crash,
// uncaught exception or sanitizer report is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/settings.h"
#include "core/core.h"
#include "core/test_peer.h"
#include "server/server.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// The key the seed requests carry, so the fuzzer starts past the key check.
constexpr char kKey[] = "0123456789abcdef01234567";

struct World {
  fs::path dir;
  std::unique_ptr<qv::config::Store> cfg;
  std::unique_ptr<qv::store::Store> history;
  std::unique_ptr<qv::core::Core> core;
  std::unique_ptr<qv::server::Server> srv;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    w->dir = fs::temp_directory_path() / ("qv-fuzz-server-" + std::to_string(::getpid()));
    fs::create_directories(w->dir / "page");
    // Settings changes may write the start-at-log-in entry: into this folder, never the user's.
    setenv("XDG_CONFIG_HOME", (w->dir / "xdg").c_str(), 1);
    w->cfg = qv::config::Store::Open(w->dir).first;
    (void)w->cfg->Update([](qv::config::Settings& s) { s.key = kKey; });
    w->history = std::move(*qv::store::Store::Open(w->dir / "quarryvane.db"));
    auto raid = w->history->StartRaid("customs", "regular", qv::FromUnixMillis(1000));
    if (raid) (void)w->history->AddPoint(*raid, {.TS = 2000, .X = 1, .Z = 2, .Shot = "a.png"});
    w->core = qv::core::Core::New("1.0.3", w->dir, w->cfg.get(), w->history.get(), nullptr);
    if (auto db = qv::core::StandInData()) qv::core::CoreTestPeer::SetDB(*w->core, db);
    static const qv::EmbeddedFile kUi[] = {{"ui.css", "body{}"}};
    w->srv = std::make_unique<qv::server::Server>(w->core.get(), qv::server::FileSet::Folder(w->dir / "page"),
                                                  qv::server::FileSet::Embedded(kUi));
    return w;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)TheWorld().srv->AnswerRaw(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
