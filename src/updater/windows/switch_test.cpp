// The switch-over with the Windows program file names, run with real processes: versions of a small
// stand-in program (qv_update_probe.exe with a trailer naming its version and behaviour) installed
// as QuarryVane.exe beside an uninstall.exe.
#include "updater/switch.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "shared/auth.h"
#include "sys/instance.h"
#include "sys/windows/win.h"
#include "updater/launch.h"
#include "updater/state.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shared::Manifest;

std::string Get(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return "<missing>";
  return ReadFile(p).value_or("<missing>");
}

void Put(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

struct Install {
  fs::path root, app, data, program;
  std::string seed, pub, probe;

  Install() {
    root = fs::temp_directory_path() / ("qv-switch-" + RandomHex(6));
    app = root / "app";
    data = root / "data";
    fs::create_directories(app);
    fs::create_directories(data);
    program = app / "QuarryVane.exe";
    Put(app / "uninstall.exe", "");
    seed = *shared::SecureRandom(32);
    pub = *shared::PublicKeyOf(seed);
    probe = Get(fs::path(sys::win::Wide(sys::SelfExe())).parent_path() / "qv_update_probe.exe");
    EXPECT_NE(probe, "<missing>");
  }
  ~Install() {
    std::error_code ec;
    // A version started last may still be finishing its clean-up.
    for (int i = 0; i < 40 && fs::exists(root, ec); ++i) {
      fs::remove_all(root, ec);
      if (ec) std::this_thread::sleep_for(100ms);
    }
  }
  std::string Version(const std::string& version, const std::string& mode) {
    return probe + "\nQVPROBE " + version + " " + mode + "\n";
  }
  Manifest StageRelease(const std::string& version, const std::string& bytes) {
    Manifest m{.Version = version, .File = "setup.exe", .Notes = "notes of " + version};
    m.App = "QuarryVane-" + version + ".exe";
    m.AppSize = int64_t(bytes.size());
    Sha256 h;
    h.Update(bytes);
    m.AppSHA256 = h.HexDigest();
    EXPECT_TRUE(shared::SignManifest(seed, m));
    fs::create_directories(StagingDir(data));
    Put(StagingDir(data) / m.App, bytes);
    EXPECT_TRUE(saveStaged(StagingDir(data), m));
    return m;
  }
  std::string Runs() { return Get(data / "runs.txt"); }
  // Starts the installed program as a shortcut would and waits for it to end; its exit status.
  int Start(std::chrono::milliseconds health_wait = 60s) {
    ::SetEnvironmentVariableW(L"QV_PROBE_DATA", data.c_str());
    ::SetEnvironmentVariableW(L"QV_PROBE_KEY", sys::win::Wide(shared::Base64Encode(pub)).c_str());
    ::SetEnvironmentVariableW(L"QV_PROBE_WAIT", std::to_wstring(health_wait.count()).c_str());
    auto proc = Launch(program, {"--from-test"});
    EXPECT_TRUE(proc) << (proc ? "" : proc.error().message);
    if (!proc) return -1;
    auto until = std::chrono::steady_clock::now() + 120s;
    while (!proc->Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return proc->Exited() ? 0 : -1;
  }
  bool WaitFor(const std::string& line, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Runs().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(app)) {
      std::string n = e.path().filename().string();
      if (n != "QuarryVane.exe" && n != "uninstall.exe") out.push_back(n);
    }
    return out;
  }
};

TEST(Switch, HealthyNewVersionTakesOverAndCleansUp) {
  Install in;
  Put(in.program, in.Version("1.0.0", "good"));
  std::string v2 = in.Version("2.0.0", "good");
  in.StageRelease("2.0.0", v2);
  EXPECT_EQ(in.Start(), 0);
  ASSERT_TRUE(in.WaitFor("healthy 2.0.0")) << in.Runs() << Get(in.data / "log.txt");
  ASSERT_TRUE(in.WaitFor("handed 1.0.0")) << in.Runs();
  EXPECT_TRUE(in.Runs().starts_with("start 1.0.0\nstart 2.0.0\n")) << in.Runs();
  EXPECT_EQ(Get(in.program), v2);
  State s = LoadState(in.data);
  EXPECT_EQ(s.Status, "ok");
  EXPECT_EQ(s.From, "1.0.0");
  EXPECT_EQ(s.To, "2.0.0");
  // The old version ends after the hand-over; the clean-up that ran before may have found its
  // file still in use, as Windows keeps a running program file.
  auto left = in.Leftovers();
  EXPECT_TRUE(left.empty() || (left.size() == 1 && left[0] == "QuarryVane.old.exe")) << left[0];
}

TEST(Switch, VersionThatExitsAtOnceIsRolledBackAndSkipped) {
  Install in;
  std::string v1 = in.Version("1.0.0", "good");
  Put(in.program, v1);
  in.StageRelease("2.0.0", in.Version("2.0.0", "exit"));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(in.Start(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
  // The previous version is started again and runs normally.
  ASSERT_TRUE(in.WaitFor("healthy 1.0.0")) << in.Runs();
  EXPECT_EQ(Get(in.program), v1);
  State s = LoadState(in.data);
  EXPECT_EQ(s.Status, "rolledback");
  EXPECT_EQ(s.Skip, "2.0.0");
  EXPECT_FALSE(Staged(in.data, "1.0.0", in.pub));
  EXPECT_NE(Get(in.data / "log.txt").find("update to 2.0.0 did not start; went back to 1.0.0"),
            std::string::npos);
}

TEST(Launch, ArgumentsArriveAsGiven) {
  // Quoting by the platform's rules: blanks, quotes and trailing backslashes survive the trip.
  std::vector<std::string> args = {"plain", "two words", "say \"hi\"", "C:\\dir with space\\", "", "a\\\\b"};
  fs::path out = fs::temp_directory_path() / ("qv-args-" + RandomHex(6) + ".txt");
  ::SetEnvironmentVariableW(L"QV_CHILD_ARGS", out.c_str());
  auto proc = Launch(fs::path(sys::win::Wide(sys::SelfExe())), [&] {
    std::vector<std::string> a = {"--gtest_filter=LaunchHelper.WritesItsArguments"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  ::SetEnvironmentVariableW(L"QV_CHILD_ARGS", nullptr);
  ASSERT_TRUE(proc) << proc.error().message;
  for (int i = 0; i < 400 && !proc->Exited(); ++i) std::this_thread::sleep_for(50ms);
  std::string got = Get(out), want;
  for (auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(got, want);
  fs::remove(out);
}

// Not a test of its own: what the launched copy runs.
TEST(LaunchHelper, WritesItsArguments) {
  const char* out = std::getenv("QV_CHILD_ARGS");
  if (!out) return;
  std::string all;
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 2; i < n; ++i) all += "[" + sys::win::Narrow(argv[i]) + "]";
  ::LocalFree(argv);
  Put(out, all);
}

}  // namespace
}  // namespace qv::updater
