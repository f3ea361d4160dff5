// Stands in for the WebView2 runtime's library in the tests, which run where no runtime is installed.
// Built twice: without the entry point, and with one that behaves as QV_FAKE_WEBVIEW2 says:
// "fail-now" refuses at once; anything else accepts the call and reports a failure to the handler
// a moment later from the caller's message loop, as the real runtime reports its outcome. The call's
// arguments are written to the file QV_FAKE_WEBVIEW2_RECORD names, when set.
#include <windows.h>

#include <cstdio>

#include "shell/windows/webview2_abi.h"

#ifdef QV_FAKE_ENTRY
namespace {

using qv::shell::win::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pending = nullptr;

void CALLBACK Report(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  auto* handler = pending;
  pending = nullptr;
  if (!handler) return;
  handler->Invoke(E_ACCESSDENIED, nullptr);
  handler->Release();
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool custom_loader, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  wchar_t record[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"QV_FAKE_WEBVIEW2_RECORD", record, MAX_PATH)) {
    wchar_t line[1024];
    _snwprintf(line, 1024, L"%d %d %d %ls", custom_loader ? 1 : 0, runtime_type, options ? 1 : 0,
               user_data_folder ? user_data_folder : L"(none)");
    line[1023] = L'\0';
    char utf8[4096];
    int n = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (FILE* f = _wfopen(record, L"wb")) {
      if (n > 1) fwrite(utf8, 1, static_cast<size_t>(n - 1), f);
      fclose(f);
    }
  }
  wchar_t mode[32] = {};
  ::GetEnvironmentVariableW(L"QV_FAKE_WEBVIEW2", mode, 32);
  if (lstrcmpW(mode, L"fail-now") == 0) return E_FAIL;
  if (!handler) return E_POINTER;
  handler->AddRef();
  pending = handler;
  ::SetTimer(nullptr, 0, 10, Report);
  return S_OK;
}
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
