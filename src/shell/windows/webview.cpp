#include "shell/windows/webview.h"

namespace qv::shell::win {

// No engine is reached yet: the program's face is the browser and the tray.
std::unique_ptr<WebView> WebView::Create(HWND, const NativeOptions&) { return nullptr; }

}  // namespace qv::shell::win
