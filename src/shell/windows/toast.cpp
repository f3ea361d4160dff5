// The toast service is a Windows Runtime class. Its few interfaces are declared here from their
// public documentation (interface ids and method order); the runtime's entry points are looked up
// in combase.dll at run time, so a system without them only loses toasts.
#include "shell/windows/toast.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <unknwn.h>

#include <cstdio>

#include "shell/notify.h"
#include "sys/windows/win.h"

namespace qv::shell::win {
namespace {

// The registration's activator: any id, the same in every build.
constexpr wchar_t kActivator[] = L"{6F0D3A52-4B8E-4C1A-9E53-2B7A8D61C4E9}";
constexpr wchar_t kBackground[] = L"FF121619";

using HSTRING_ = struct HSTRING__*;

// IInspectable's three methods follow IUnknown's in every runtime interface.
struct Inspectable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING_*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int*) = 0;
};

struct XmlDocumentIO : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING_ xml) = 0;
};

// Has no methods of its own because this code only passes the pointer on, from the factory to the
// notifier.
struct ToastNotification : Inspectable {};

struct ToastNotifier : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(ToastNotification* toast) = 0;
};

struct ToastNotificationFactory : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(Inspectable* xml, ToastNotification** out) = 0;
};

struct ToastNotificationManagerStatics : Inspectable {
  // Not called here, but it must stay: it holds the slot before CreateToastNotifierWithId, and
  // removing it would send that call to the wrong method.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(ToastNotifier** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING_ id, ToastNotifier** out) = 0;
};

constexpr IID kIidXmlDocumentIO = {
    0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr IID kIidXmlDocument = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr IID kIidManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
constexpr IID kIidFactory = {0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};

// Either all six entry points are found or Get returns null, so code holding a Runtime pointer
// calls them without checking each one.
struct Runtime {
  HRESULT(WINAPI* init)(int) = nullptr;
  void(WINAPI* uninit)() = nullptr;
  HRESULT(WINAPI* factory)(HSTRING_, REFIID, void**) = nullptr;
  HRESULT(WINAPI* activate)(HSTRING_, Inspectable**) = nullptr;
  HRESULT(WINAPI* make)(const wchar_t*, UINT32, HSTRING_*) = nullptr;
  HRESULT(WINAPI* drop)(HSTRING_) = nullptr;

  // The lookup runs once, on first use, and its outcome is kept, including a failure. The library
  // is not freed, so the function pointers stay valid for the life of the process.
  static const Runtime* Get() {
    static const Runtime rt = [] {
      Runtime r;
      HMODULE m = ::LoadLibraryW(L"combase.dll");
      if (!m) return r;
      auto get = [m](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            reinterpret_cast<void*>(::GetProcAddress(m, name)));
      };
      get(r.init, "RoInitialize");
      get(r.uninit, "RoUninitialize");
      get(r.factory, "RoGetActivationFactory");
      get(r.activate, "RoActivateInstance");
      get(r.make, "WindowsCreateString");
      get(r.drop, "WindowsDeleteString");
      return r;
    }();
    return rt.init && rt.uninit && rt.factory && rt.activate && rt.make && rt.drop ? &rt : nullptr;
  }
};

// A runtime string, deleted once.
class HString {
 public:
  // The runtime copies the characters, so `s` may be a temporary, as it is for the converted XML
  // in ShowToast. The length is passed without a terminator. On failure the handle stays null,
  // which the runtime reads as an empty string.
  HString(const Runtime* rt, std::wstring_view s) : rt_(rt) {
    if (FAILED(rt_->make(s.data(), static_cast<UINT32>(s.size()), &h_))) h_ = nullptr;
  }
  ~HString() {
    if (h_) rt_->drop(h_);
  }
  // A copy would hold the same handle and delete it a second time.
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING_ get() const { return h_; }

 private:
  const Runtime* rt_;
  HSTRING_ h_ = nullptr;
};

template <class T>
struct Ref {
  // Owns the one reference written through out() or raw(). Neither releases an earlier pointer
  // first, so each Ref is filled once.
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  void** raw() { return reinterpret_cast<void**>(&p); }
};

std::string Hr(const char* what, HRESULT hr) {
  // Sixteen characters are enough: "0x", eight digits and the terminator take eleven, as in
  // "0x80040154".
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return std::string(what) + ": " + code;
}

Status SetValue(HKEY key, const wchar_t* name, std::wstring_view value) {
  std::wstring v(value);
  // The registry wants the size in bytes with the terminator included: "FF121619" is (8 + 1) * 2 =
  // 18 bytes. The copy in `v` guarantees that terminator, which a string_view does not.
  LONG rc = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Fail(sys::win::ErrorText(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace

// Only the two texts vary, and both are escaped; a raw "<" or "&" in either would make the XML
// malformed and LoadXml would refuse it.
std::string ToastXml(std::string_view title, std::string_view message) {
  return "<toast activationType=\"protocol\" launch=\"quarryvane://open\" duration=\"short\"><visual>"
         "<binding template=\"ToastGeneric\"><text>" +
         EscapeMarkup(title) + "</text><text>" + EscapeMarkup(message) +
         "</text></binding></visual><audio silent=\"true\"/></toast>";
}

Status RegisterToastSender(const std::string& exe, const std::string& icon_path) {
  std::wstring path = L"Software\\Classes\\AppUserModelId\\" + sys::win::Wide(kToastSender);
  sys::win::Key key;
  // Opens the key if it exists and creates it otherwise, so registering at every start just
  // rewrites the values. A failure further down leaves the values already written in place.
  LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(sys::win::ErrorText(static_cast<DWORD>(rc)));
  for (auto [name, value] : {std::pair{L"DisplayName", sys::win::Wide(kToastSender)},
                             std::pair{L"IconUri", sys::win::Wide(icon_path)},
                             std::pair{L"IconBackgroundColor", std::wstring(kBackground)},
                             std::pair{L"CustomActivator", std::wstring(kActivator)}}) {
    // The string_view makes this a comparison of text rather than of pointers. Without an icon the
    // value is skipped, not cleared, so one from an earlier registration remains.
    if (name == std::wstring_view(L"IconUri") && value.empty()) continue;
    if (auto set = SetValue(key.get(), name, value); !set) return set;
  }
  // The activator names the program to start for a click when it is not running.
  std::wstring server = std::wstring(L"Software\\Classes\\CLSID\\") + kActivator + L"\\LocalServer32";
  sys::win::Key activator;
  rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, server.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                         activator.out(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(sys::win::ErrorText(static_cast<DWORD>(rc)));
  // A null name sets the key's default value, where COM looks for the server's command line. The
  // quotes keep a path with spaces in one piece.
  return SetValue(activator.get(), nullptr, L"\"" + sys::win::Wide(exe) + L"\"");
}

// Builds the XML document, wraps it in a toast, gets a notifier for the registered sender and
// shows the toast through it. Each step needs the one before, and the first failure returns with
// the step's name and its code.
Status ShowToast(const std::string& xml) {
  const Runtime* rt = Runtime::Get();
  if (!rt) return Fail("no Windows Runtime");
  HRESULT init = rt->init(1);  // multithreaded apartment
  // RPC_E_CHANGED_MODE means the thread already runs in another apartment type. The runtime is
  // usable then, but this call added no initialization of its own, so `uninit` below must not undo
  // one.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return Fail(Hr("runtime", init));
  struct Uninit {
    const Runtime* rt;
    bool on;
    ~Uninit() {
      if (on) rt->uninit();
    }
  } uninit{rt, SUCCEEDED(init)};

  Ref<Inspectable> doc;
  HString doc_class(rt, L"Windows.Data.Xml.Dom.XmlDocument");
  if (HRESULT hr = rt->activate(doc_class.get(), doc.out()); FAILED(hr)) return Fail(Hr("xml document", hr));
  Ref<XmlDocumentIO> io;
  if (HRESULT hr = doc.p->QueryInterface(kIidXmlDocumentIO, io.raw()); FAILED(hr)) return Fail(Hr("xml", hr));
  HString text(rt, sys::win::Wide(xml));
  if (HRESULT hr = io.p->LoadXml(text.get()); FAILED(hr)) return Fail(Hr("toast xml", hr));
  Ref<Inspectable> content;
  // The same document again, through the interface that CreateToastNotification expects for its
  // XML.
  if (HRESULT hr = doc.p->QueryInterface(kIidXmlDocument, content.raw()); FAILED(hr))
    return Fail(Hr("xml", hr));

  HString toast_class(rt, L"Windows.UI.Notifications.ToastNotification");
  Ref<ToastNotificationFactory> factory;
  if (HRESULT hr = rt->factory(toast_class.get(), kIidFactory, factory.raw()); FAILED(hr)) {
    return Fail(Hr("toast service", hr));
  }
  Ref<ToastNotification> toast;
  if (HRESULT hr = factory.p->CreateToastNotification(content.p, toast.out()); FAILED(hr)) {
    return Fail(Hr("toast", hr));
  }
  HString manager_class(rt, L"Windows.UI.Notifications.ToastNotificationManager");
  Ref<ToastNotificationManagerStatics> manager;
  if (HRESULT hr = rt->factory(manager_class.get(), kIidManagerStatics, manager.raw()); FAILED(hr)) {
    return Fail(Hr("toast service", hr));
  }
  Ref<ToastNotifier> notifier;
  HString sender(rt, sys::win::Wide(kToastSender));
  if (HRESULT hr = manager.p->CreateToastNotifierWithId(sender.get(), notifier.out()); FAILED(hr)) {
    return Fail(Hr("toast sender", hr));
  }
  // Success means the service took the toast; the user's notification settings can still keep it
  // off the screen.
  if (HRESULT hr = notifier.p->Show(toast.p); FAILED(hr)) return Fail(Hr("show toast", hr));
  return {};
}

}  // namespace qv::shell::win
