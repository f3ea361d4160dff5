// The web view's way to the WebView2 runtime, on a system without one: which library the runtime
// records and folders lead to, and how a start that fails is reported. A stand-in library plays
// the runtime's part.
#include <windows.h>
// After <windows.h>, which it needs.
#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "shell/windows/webview.h"
#include "sys/windows/win.h"

namespace qv::shell::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Record writes pv and location under this key in the user's hive. MachineHasRuntime looks for the
// same client id in the machine's hive.
constexpr wchar_t kClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Sets an environment variable for the test's length.
class EnvVar {
 public:
  // The old value is read before the new one is set, so the destructor can put it back. An absent
  // `value` removes the variable for the test's length.
  EnvVar(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    wchar_t buf[32768];
    // On success the count leaves out the terminator, so it is the exact length of the string. It
    // is 0 for a variable that is not set, and also for an empty one, which is therefore removed
    // at the end.
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    if (n) old_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~EnvVar() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive this object. The callers pass string
  // literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The path below a version folder or a fixed-version folder where these tests put the library and
// expect it to be found.
fs::path LibraryIn(const fs::path& folder) {
  return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

// A version folder holding `library` (any file will do for the finder) as the runtime's library.
void PutLibrary(const fs::path& folder, const fs::path& library = {}) {
  fs::create_directories(LibraryIn(folder).parent_path());
  if (library.empty()) {
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(WriteFileAtomic(LibraryIn(folder), "MZ"));
  } else {
    fs::copy_file(library, LibraryIn(folder), fs::copy_options::overwrite_existing);
  }
}

// Gives each test an empty folder under a random name, so that runs side by side do not meet.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-wv2-" + RandomHex(6));
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown. Windows refuses to
    // delete a library that is still loaded, for one.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// The update service's record of the runtime, in this test's own Wine prefix.
class Record {
 public:
  // Must run before the first Set, which creates the key: the answer decides whether the
  // destructor may delete it.
  Record() {
    HKEY k = nullptr;
    existed_ = ::RegOpenKeyExW(HKEY_CURRENT_USER, kClientKey, 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (k) ::RegCloseKey(k);
  }
  ~Record() {
    if (existed_) return;
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kClientKey);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kClientKey);
  }
  // A real runtime's record is there: the test leaves it alone.
  bool existed() const { return existed_; }
  void Set(const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kClientKey, name, REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  bool existed_ = false;
};

// Looks in the 32-bit and the 64-bit place. A pv value of whatever version counts, since a
// machine-wide record could change what the cases below find.
bool MachineHasRuntime() {
  for (const wchar_t* key :
       {L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
        L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"}) {
    if (sys::win::ReadString(HKEY_LOCAL_MACHINE, key, L"pv")) return true;
  }
  return false;
}

// Each case builds its folders, environment and record from nothing, asks FindRuntime once, and
// undoes the record and variables before the next case.
TEST_F(WebViewTest, FindsTheRuntimeFromItsRecordAndFolders) {
  if (MachineHasRuntime()) GTEST_SKIP() << "a runtime is installed for the whole machine";
  struct Case {
    const char* name;
    const wchar_t* pv;               // the record's version; none: no record
    bool location = true;            // the record names its folder; else the per-user default
    std::vector<const char*> full;   // version folders holding the library
    std::vector<const char*> empty;  // version folders without it
    bool fixed = false;              // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a copy with the library
    bool fixed_empty = false;        // ... names a folder without it
    const char* want;  // the chosen version folder, "(fixed)", or "error: <part of the message>"
  };
  const Case cases[] = {
      {"the recorded version, not a stray newer folder",
       L"120.0.2210.91",
       true,
       {"120.0.2210.91", "121.0.2277.4"},
       {},
       false,
       false,
       "120.0.2210.91"},
      {"recorded folder incomplete: the newest complete one, by number",
       L"121.0.2277.4",
       true,
       {"99.0.1150.38", "120.0.2210.9", "120.0.2210.10", "Installer"},
       {"121.0.2277.4", "122.0.1.1"},
       false,
       false,
       "120.0.2210.10"},
      {"without a location, the per-user folder",
       L"120.0.2210.91",
       false,
       {"120.0.2210.91"},
       {},
       false,
       false,
       "120.0.2210.91"},
      {"the version an uninstall leaves behind",
       L"0.0.0.0",
       true,
       {"120.0.2210.91"},
       {},
       false,
       false,
       "error: no WebView2 runtime installed"},
      {"no record",
       nullptr,
       true,
       {"120.0.2210.91"},
       {},
       false,
       false,
       "error: no WebView2 runtime installed"},
      {"recorded but nothing on disk",
       L"120.0.2210.91",
       true,
       {},
       {"120.0.2210.91"},
       false,
       false,
       "error: WebView2 runtime 120.0.2210.91 is recorded but its EmbeddedBrowserWebView.dll is missing"},
      {"a fixed-version copy comes first",
       L"120.0.2210.91",
       true,
       {"120.0.2210.91"},
       {},
       true,
       false,
       "(fixed)"},
      {"a fixed-version folder without the library",
       L"120.0.2210.91",
       true,
       {"120.0.2210.91"},
       {},
       false,
       true,
       "error: no EBWebView\\x64\\EmbeddedBrowserWebView.dll in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so that version folders from one case cannot be found in the next.
    fs::path here = root_ / RandomHex(4);
    fs::path local = here / "local";
    // Without a recorded location the versions go where the per-user default lies, below the
    // folder that LOCALAPPDATA is set to further down.
    fs::path app = c.location ? here / "app" : local / "Microsoft" / "EdgeWebView" / "Application";
    for (const char* v : c.full) PutLibrary(app / v);
    // The whole folder path exists and only the library is absent, so a finder that checked just
    // for the folder would choose wrongly.
    for (const char* v : c.empty) fs::create_directories(app / v / "EBWebView" / "x64");
    fs::path fixed = here / "fixed";
    fs::create_directories(fixed);
    if (c.fixed) PutLibrary(fixed);
    // Both fixed cases name the same folder, and only `fixed` has put a library in it. In the
    // other cases the variable is removed, so a value from outside the test cannot take over.
    EnvVar fixed_var(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                     c.fixed || c.fixed_empty ? std::optional(fixed.wstring()) : std::nullopt);
    EnvVar local_var(L"LOCALAPPDATA", local.wstring());
    // Made inside the loop: its destructor deletes the key after each case, which leaves the "no
    // record" case with none.
    Record record;
    if (record.existed()) GTEST_SKIP() << "a runtime is installed for this user";
    // With no version neither value is written, so the key is never created.
    if (c.pv) record.Set(L"pv", c.pv);
    if (c.pv && c.location) record.Set(L"location", app.wstring());

    auto got = FindRuntime();
    std::string want = c.want;
    // The prefix is 7 characters long; what follows needs only to be part of the message.
    if (want.starts_with("error: ")) {
      ASSERT_FALSE(got) << got->dll;
      EXPECT_NE(got.error().message.find(want.substr(7)), std::string::npos) << got.error().message;
    } else if (want == "(fixed)") {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(got->fixed);
      EXPECT_TRUE(fs::equivalent(got->dll, LibraryIn(fixed))) << got->dll;
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_FALSE(got->fixed);
      EXPECT_EQ(got->version, want);
      // Compares the files themselves, not the spelling of their paths.
      EXPECT_TRUE(fs::equivalent(got->dll, LibraryIn(app / want))) << got->dll;
    }
  }
}

TEST(WindowPages, TheStartPageAndTheLocalPageOnly) {
  const std::string page = "http://127.0.0.1:44800/?k=abc&v=desktop";
  struct Case {
    const wchar_t* uri;
    bool shown;
  };
  const Case cases[] = {
      {L"https://qv-app.example/", true},
      {L"about:blank", true},
      {L"http://127.0.0.1:44800/?k=abc&v=desktop", true},
      {L"http://127.0.0.1:44800/icons/x.svg", true},
      {L"http://127.0.0.1:44801/", false},              // another port
      {L"http://127.0.0.1:44800.example.com/", false},  // a host that only starts alike
      {L"https://127.0.0.1:44800/", false},             // another scheme
      {L"https://qv-app.example.com/", false},
      {L"https://tarkov.dev/", false},
      {L"file:///C:/Windows/win.ini", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownInWindow(c.uri, page), c.shown) << sys::win::Narrow(c.uri);
  // Before the local server is known only the start page is.
  EXPECT_FALSE(ShownInWindow(L"http://127.0.0.1:44800/", ""));

  // The query and the fragment are dropped and the path keeps its leading slash. The host must
  // match to its end, so the longer qv-app.example.com gives nothing.
  EXPECT_EQ(LoaderPath(L"https://qv-app.example/"), "/");
  EXPECT_EQ(LoaderPath(L"https://qv-app.example/qv-url.js?t=1734270000000"), "/qv-url.js");
  EXPECT_EQ(LoaderPath(L"https://qv-app.example/index.html#top"), "/index.html");
  EXPECT_EQ(LoaderPath(L"https://qv-app.example.com/qv-url.js"), std::nullopt);
  EXPECT_EQ(LoaderPath(L"http://127.0.0.1:44800/qv-url.js"), std::nullopt);
}

// A hidden window of the test's own, and a pump for its thread's messages.
struct Window {
  // The thread becomes a single-threaded apartment, which WebView2 needs and which relies on the
  // thread pumping its messages.
  Window() {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    hwnd = ::CreateWindowExW(0, L"STATIC", L"qv webview test", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                             nullptr, nullptr, nullptr);
  }
  ~Window() {
    ::DestroyWindow(hwnd);
    ::CoUninitialize();
  }
  // Empties the queue, sleeps 5 ms and asks again; the result is `done` asked once more at the
  // end. With a condition that is never true it simply pumps for the whole `limit`.
  template <class F>
  bool PumpUntil(F done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  HWND hwnd = nullptr;
};

// These failures must come back as the result of Create, and the callback must stay silent.
TEST_F(WebViewTest, AnEngineThatCannotStartIsAnErrorAtOnce) {
  struct Case {
    const char* name;
    const char* library;  // copied in as the runtime's library; none: no library
    const wchar_t* mode;
    const char* want;
  };
  const Case cases[] = {
      {"no library", nullptr, L"", "no EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {"a library without the entry point", QV_FAKE_RUNTIME_NO_ENTRY, L"",
       "has no CreateWebViewEnvironmentWithOptionsInternal"},
      {"the entry point refuses", QV_FAKE_RUNTIME, L"fail-now", "the engine did not start: 0x80004005"},
  };
  Window w;
  ASSERT_TRUE(w.hwnd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path fixed = root_ / RandomHex(4);
    fs::create_directories(fixed);
    if (c.library) PutLibrary(fixed, c.library);
    EnvVar folder(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.wstring());
    EnvVar mode(L"QV_FAKE_WEBVIEW2", c.mode);
    NativeOptions o;
    o.web_data_dir = root_ / "webview";
    int late = 0;
    auto view = WebView::Create(w.hwnd, o, [&](std::string) { ++late; });
    ASSERT_FALSE(view);
    EXPECT_NE(view.error().message.find(c.want), std::string::npos) << view.error().message;
    w.PumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(late, 0);
  }
}

TEST_F(WebViewTest, AnEngineThatFailsLaterIsReportedOnceFromTheLoop) {
  fs::path fixed = root_ / "fixed";
  PutLibrary(fixed, QV_FAKE_RUNTIME);
  fs::path record = root_ / "call.txt";
  EnvVar folder(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.wstring());
  EnvVar mode(L"QV_FAKE_WEBVIEW2", L"fail-later");
  EnvVar rec(L"QV_FAKE_WEBVIEW2_RECORD", record.wstring());
  Window w;
  NativeOptions o;
  // Neither of these two folders exists yet, so finding the directory at the end shows that Create
  // made it.
  o.web_data_dir = root_ / "cache" / "webview";
  std::vector<std::string> reasons;
  // The callback holds a reference to `reasons`. The view is declared after it and after the
  // window, so it is destroyed before both.
  auto view = WebView::Create(w.hwnd, o, [&](std::string why) { reasons.push_back(std::move(why)); });
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(reasons.empty()) << "not from inside the call";
  ASSERT_TRUE(w.PumpUntil([&] { return !reasons.empty(); }));
  // Report passes E_ACCESSDENIED to the handler, which is 0x80070005.
  EXPECT_EQ(reasons[0], "the engine did not start: 0x80070005");
  // Pumps on after the first report, so that a second one would have time to arrive.
  w.PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(reasons.size(), 1u);
  // A custom loader's call for a fixed-version copy, default options, the program's data folder
  // (made beforehand).
  EXPECT_EQ(sys::win::Wide(ReadFile(record).value_or("")), L"1 1 0 " + o.web_data_dir.wstring());
  EXPECT_TRUE(fs::is_directory(o.web_data_dir));
  (*view)->Fit();  // nothing to fit: no harm
}

}  // namespace
}  // namespace qv::shell::win
