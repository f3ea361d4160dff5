// The window's web view through the system's WebView2 runtime, reached without Microsoft's loader
// library: the runtime is found from the update service's records and its own library started
// directly. The loader page is answered from inside the program, as on Linux.
#include "shell/windows/webview.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shell/loader.h"
#include "shell/windows/webview2_abi.h"
#include "sys/windows/win.h"

namespace qv::shell::win {
namespace {

namespace fs = std::filesystem;
using namespace wv2;

// The Evergreen runtime's entry in the update service's records.
constexpr wchar_t kClientKey[] = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kFixedFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// A narrow string, because GetProcAddress takes export names in no other form.
constexpr char kEntryPoint[] = "CreateWebViewEnvironmentWithOptionsInternal";

// The engine hands requests to the program only for web addresses, so the loader lives at a reserved
// name that never resolves (".example"); the address it hands out stays inside this web view.
constexpr wchar_t kLoaderAddress[] = L"https://qv-app.example/";
constexpr COREWEBVIEW2_COLOR kBackground{255, 0x0b, 0x0d, 0x0f};  // the page's own --bg

// The first call returns the size with the terminator and the second the length without it: for
// "abc", n is 4 and the string is then cut to 3. An unset variable gives nullopt, one set to
// nothing an empty string.
std::optional<std::wstring> Env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

// Unlike in Env, both calls count the terminator, hence the n - 1. If the size cannot be had the
// text comes back unexpanded; if the second call fails the result is empty.
std::wstring Expand(const std::wstring& text) {
  DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (n == 0) return text;
  std::wstring out(n, L'\0');
  n = ::ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
  out.resize(n ? n - 1 : 0);
  return out;
}

// "120.0.2210.91" → {120, 0, 2210, 91}; empty for anything that is not a version.
std::vector<unsigned long> ParseVersion(std::string_view text) {
  std::vector<unsigned long> parts;
  unsigned long n = 0;
  bool digits = false;
  for (char c : text) {
    // The bound keeps n within 32 bits: 99999999 may still grow to 999999999, but a tenth digit
    // after 123456789 falls through to the last branch and the whole text is rejected.
    if (c >= '0' && c <= '9' && n < 100000000) {
      n = n * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
    } else if (c == '.' && digits) {
      parts.push_back(n);
      n = 0;
      digits = false;
    } else {
      return {};
    }
  }
  // Rejects an empty text, a trailing dot ("120.") and a fifth part, which would find four already
  // stored. Fewer parts are accepted: "120.0" gives {120, 0}.
  if (!digits || parts.size() > 3) return {};
  parts.push_back(n);
  return parts;
}

fs::path LibraryIn(const fs::path& version_folder) {
  return version_folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct Record {
  std::vector<unsigned long> version;
  // Kept as recorded because it names the version's folder on disk; FindRuntime joins it to
  // `folder` unchanged.
  std::string text;
  fs::path folder;  // holds one folder per version
};

// Reads two machine-wide places and then the user's own. A place without a version, or with one
// that does not parse, is passed over, so an empty result means no usable record was found.
std::vector<Record> InstalledRecords() {
  fs::path machine_default = fs::path(Env(L"ProgramFiles(x86)").value_or(L"C:\\Program Files (x86)")) /
                             L"Microsoft\\EdgeWebView\\Application";
  fs::path user_default =
      fs::path(Env(L"LOCALAPPDATA").value_or(L"")) / L"Microsoft\\EdgeWebView\\Application";
  struct Place {
    HKEY root;
    std::wstring key;
    fs::path folder;
  };
  const Place places[] = {
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + kClientKey, machine_default},
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + kClientKey, machine_default},
      {HKEY_CURRENT_USER, std::wstring(L"Software\\") + kClientKey, user_default},
  };
  std::vector<Record> out;
  for (const auto& p : places) {
    auto pv = sys::win::ReadString(p.root, p.key, L"pv");
    if (!pv) continue;
    auto version = ParseVersion(*pv);
    // "0.0.0.0" is what an uninstall leaves behind.
    if (version.empty() || std::ranges::all_of(version, [](unsigned long v) { return v == 0; })) continue;
    auto location = sys::win::ReadString(p.root, p.key, L"location");
    // A recorded location wins over the default folder and may contain environment variables; a
    // missing or empty one falls back to the default.
    fs::path folder = location && !location->empty() ? fs::path(Expand(sys::win::Wide(*location))) : p.folder;
    out.push_back({std::move(version), *pv, std::move(folder)});
  }
  // Newest first; the order of the records breaks ties.
  std::ranges::stable_sort(out, [](const Record& a, const Record& b) { return a.version > b.version; });
  return out;
}

// Takes a text the engine allocated.
std::wstring Take(LPWSTR text) {
  // A null text becomes an empty string, so the handlers below need no check of their own when
  // get_Uri fails.
  std::wstring out = text ? text : L"";
  if (text) ::CoTaskMemFree(text);
  return out;
}

// The cast makes a failure code print as 0x80070002 instead of a negative number; the width of ten
// counts the "0x".
std::string Hex(HRESULT hr) { return fmt::format("{:#010x}", static_cast<uint32_t>(hr)); }

bool IsWebAddress(std::wstring_view uri) {
  return uri.starts_with(L"http://") || uri.starts_with(L"https://");
}

// Holds one reference to a COM object.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Takes over the caller's reference without adding one. A pointer that is only lent, such as a
  // callback's argument, needs an AddRef first, or it would be released once too often.
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Lets go of the old object before handing out the address, since the callee overwrites the
  // pointer.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A handler object the engine calls back, running a function.
template <class Interface, const IID& kIid, class... Args>
class Callback final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (::IsEqualIID(iid, IID_IUnknown) || ::IsEqualIID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
  // Starts at one for the creator, who calls Release after handing the object over. From then on
  // the engine's own references keep it alive, and the last Release deletes it.
  std::atomic<ULONG> refs_{1};
};

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 kIidEnvironmentCompleted, HRESULT, ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                kIidControllerCompleted, HRESULT, ICoreWebView2Controller*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStarting,
                                    ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler, kIidNewWindowRequested,
                                    ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler, kIidWebResourceRequested,
                                   ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;

// Starts in steps, each begun by the callback of the one before: environment, controller, then
// view, handlers and the loader page. Until the controller arrives, Fit, Moved and Focus do
// nothing, which is why OnController calls Fit itself. Failures in these steps reach the owner
// through `failed_`.
class EdgeView final : public WebView {
 public:
  EdgeView(HWND hwnd, const NativeOptions& options, std::function<void(std::string)> failed)
      : hwnd_(hwnd), address_(options.address), failed_(std::move(failed)) {}

  ~EdgeView() override {
    *alive_ = false;
    // `alive_` is cleared first, so a handler that runs during Close or later returns without
    // touching this object. Close comes before the members release their references.
    if (controller_) controller_->Close();
  }

  // The handler for the engine's start; it outlives this object when the start is still under way.
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* StartHandler() {
    // The lambda holds its own share of the flag, so the flag can still be read after the view is
    // gone. It is a plain bool and relies on the handlers running on the thread that owns the
    // view.
    return new EnvironmentDone([this, alive = alive_](HRESULT hr, ICoreWebView2Environment* env) {
      if (*alive) OnEnvironment(hr, env);
      return S_OK;
    });
  }

  void Fit() override {
    RECT r{};
    if (controller_ && ::GetClientRect(hwnd_, &r)) controller_->put_Bounds(r);
  }
  void Moved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void Focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

 private:
  void Failed(std::string why) {
    // The owner hears of the first failure only; later ones are dropped.
    if (gave_up_) return;
    gave_up_ = true;
    if (failed_) failed_(std::move(why));
  }

  void OnEnvironment(HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) return Failed("the engine did not start: " + Hex(hr));
    // The engine only lends `env` for the call, and reset() does not add a reference, so one is
    // added here to keep it.
    env->AddRef();
    env_.reset(env);
    auto* done = new ControllerDone([this, alive = alive_](HRESULT hr, ICoreWebView2Controller* controller) {
      if (*alive) OnController(hr, controller);
      return S_OK;
    });
    hr = env_->CreateCoreWebView2Controller(hwnd_, done);
    done->Release();
    if (FAILED(hr)) Failed("the engine gave no view: " + Hex(hr));
  }

  void OnController(HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr) || !controller) return Failed("the engine gave no view: " + Hex(hr));
    controller->AddRef();
    controller_.reset(controller);
    // The view is white until the page draws unless told otherwise (runtimes too old for this stay so).
    Ref<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(
            controller_->QueryInterface(kIidController2, reinterpret_cast<void**>(controller2.out())))) {
      controller2->put_DefaultBackgroundColor(kBackground);
    }
    if (FAILED(hr = controller_->get_CoreWebView2(view_.out())) || !view_) {
      return Failed("the engine gave no view: " + Hex(hr));
    }
    Ref<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.out())) && settings) {
      settings->put_IsStatusBarEnabled(FALSE);
      // The variable only has to exist; even an empty value turns the developer tools on.
      settings->put_AreDevToolsEnabled(Env(L"QV_DEV_UI").has_value());
      settings->put_IsWebMessageEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
    }
    EventRegistrationToken token{};
    auto* navigation = new NavigationStarting(
        [this, alive = alive_](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          if (*alive) OnNavigation(args);
          return S_OK;
        });
    view_->add_NavigationStarting(navigation, &token);
    // Pages inside frames go through the same check as the main page. The token is overwritten by
    // each registration because none of these handlers is removed separately.
    view_->add_FrameNavigationStarting(navigation, &token);
    navigation->Release();
    auto* popup = new NewWindowRequested(
        [this, alive = alive_](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          if (*alive) OnNewWindow(args);
          return S_OK;
        });
    view_->add_NewWindowRequested(popup, &token);
    popup->Release();
    auto* resource = new ResourceRequested(
        [this, alive = alive_](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
          if (*alive) OnResource(args);
          return S_OK;
        });
    view_->add_WebResourceRequested(resource, &token);
    resource->Release();
    std::wstring filter = std::wstring(kLoaderAddress) + L"*";
    // The engine raises WebResourceRequested only for addresses that match a filter. Both the
    // filter and the handler must be in place before Navigate below, or the loader page would be
    // looked up on the network.
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

    Fit();
    controller_->put_IsVisible(TRUE);
    if (FAILED(hr = view_->Navigate(kLoaderAddress))) Failed("the loader page did not open: " + Hex(hr));
  }

  // The window shows the loader and the local page only; a link elsewhere opens in the user's
  // browser when the user followed it, and goes nowhere otherwise.
  void OnNavigation(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    std::wstring uri = Take(raw);
    // `address_` is asked anew for each navigation, so a local page whose address becomes known
    // later is let through from then on. An empty function counts as no address yet.
    if (ShownInWindow(uri, address_ ? address_() : "")) return;
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user) OpenOutside(uri);
  }

  // No second window: a link meant for one opens in the user's browser.
  void OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Marking the request handled without supplying a view is what stops the engine from opening a
    // window of its own. It is done whether or not the user asked for the link.
    args->put_Handled(TRUE);
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    std::wstring uri = Take(raw);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user) OpenOutside(uri);
  }

  void OnResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.out())) || !request || !env_) return;
    LPWSTR raw = nullptr;
    request->get_Uri(&raw);
    auto path = LoaderPath(Take(raw));
    // Without a response set, the engine carries on with the request as usual.
    if (!path) return;
    LoaderAnswer a = AnswerLoader(*path, address_ ? address_() : "");
    Ref<IStream> body;
    // The stream keeps its own copy of the bytes, so it may outlive `a`. It arrives with one
    // reference, which reset() takes over.
    body.reset(
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size())));
    std::wstring headers = L"Content-Type: " + sys::win::Wide(a.type);
    if (a.no_store) headers += L"\nCache-Control: no-store";
    Ref<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(env_->CreateWebResourceResponse(
            body.get(), a.status, a.status == 200 ? L"OK" : L"Not Found", headers.c_str(), response.out()))) {
      args->put_Response(response.get());
    }
  }

  void OpenOutside(const std::wstring& uri) {
    if (!IsWebAddress(uri)) return;
    ::ShellExecuteW(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  HWND hwnd_;
  std::function<std::string()> address_;
  std::function<void(std::string)> failed_;
  // Handlers the engine still holds check this before touching the object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool gave_up_ = false;
  Ref<ICoreWebView2Environment> env_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
};

}  // namespace

std::optional<std::string> LoaderPath(std::wstring_view uri) {
  if (!uri.starts_with(kLoaderAddress)) return std::nullopt;
  // From the "/" after the host up to the query.
  std::wstring_view rest = uri.substr(std::wcslen(kLoaderAddress) - 1);
  return sys::win::Narrow(rest.substr(0, rest.find_first_of(L"?#")));
}

bool ShownInWindow(std::wstring_view uri, std::string_view page) {
  return shell::ShownInWindow(sys::win::Narrow(uri), sys::win::Narrow(kLoaderAddress), page);
}

Result<Runtime> FindRuntime() {
  // A folder set in the environment is final: if the library is not in it the search fails, and
  // installed runtimes are not tried. A variable set to nothing counts as unset.
  if (auto fixed = Env(kFixedFolderVariable); fixed && !fixed->empty()) {
    fs::path dll = LibraryIn(*fixed);
    if (!IsFile(dll)) {
      return Fail(fmt::format(
          "no EBWebView\\x64\\EmbeddedBrowserWebView.dll in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER ({})",
          sys::win::Narrow(*fixed)));
    }
    return Runtime{dll, "", true};
  }
  auto records = InstalledRecords();
  if (records.empty()) return Fail("no WebView2 runtime installed");
  // The first pass trusts the records, newest first, and takes the first whose library is on disk.
  // An older complete version therefore wins over a newer one whose files are missing.
  for (const auto& r : records) {
    fs::path dll = LibraryIn(r.folder / sys::win::Wide(r.text));
    if (IsFile(dll)) return Runtime{dll, r.text, false};
  }
  // The recorded version is not complete on disk: the newest one that is.
  std::optional<Runtime> best;
  std::vector<unsigned long> best_version;
  for (const auto& r : records) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(r.folder, ec)) {
      std::string name = sys::win::Narrow(entry.path().filename().wstring());
      auto version = ParseVersion(name);
      // `best_version` starts empty, which sorts below any parsed version, so the first complete
      // folder is taken. Later ones must be strictly newer. Folders not named like a version parse
      // to empty and are skipped.
      if (version.empty() || version <= best_version || !IsFile(LibraryIn(entry.path()))) continue;
      best_version = version;
      best = Runtime{LibraryIn(entry.path()), name, false};
    }
  }
  if (best) return *best;
  return Fail(fmt::format("WebView2 runtime {} is recorded but its EmbeddedBrowserWebView.dll is missing",
                          records.front().text));
}

// Success means only that the start is under way, as the view itself arrives through callbacks.
// Failures up to that point are returned; later ones go to `failed`.
Result<std::unique_ptr<WebView>> WebView::Create(HWND hwnd, const NativeOptions& options,
                                                 std::function<void(std::string)> failed) {
  auto runtime = FindRuntime();
  if (!runtime) return std::unexpected(runtime.error());
  std::string dll = sys::win::Narrow(runtime->dll.wstring());
  // The runtime's library finds its own dependencies beside it.
  HMODULE module = ::LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return Fail(fmt::format("cannot load {}: {}", dll, sys::win::LastErrorText()));
  auto create = reinterpret_cast<CreateEnvironmentInternal>(
      reinterpret_cast<void*>(::GetProcAddress(module, kEntryPoint)));
  if (!create) {
    ::FreeLibrary(module);
    return Fail(fmt::format("{} has no {}", dll, kEntryPoint));
  }
  // From here the library stays loaded for the rest of the process: the engine may call back into it.
  std::error_code ec;
  // The error is not looked at here; if the folder cannot be made, it is left to the engine to
  // report.
  if (!options.web_data_dir.empty()) fs::create_directories(options.web_data_dir, ec);
  auto view = std::make_unique<EdgeView>(hwnd, options, std::move(failed));
  auto* handler = view->StartHandler();
  HRESULT hr =
      create(true, runtime->fixed ? 1 : 0,
             options.web_data_dir.empty() ? nullptr : options.web_data_dir.c_str(), nullptr, handler);
  // Gives up the creator's reference whether or not the call worked. The engine holds its own for
  // as long as the start is pending.
  handler->Release();
  if (FAILED(hr)) return Fail(fmt::format("the engine did not start: {}", Hex(hr)));
  return view;
}

}  // namespace qv::shell::win
