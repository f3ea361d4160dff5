#include "sys/dialog.h"

#include <cstdio>
#include <string>

#include "sys/windows/win.h"

namespace qv::sys {

void ShowError(std::string_view title, std::string_view message) {
  // Also on the error stream: a program started from a console, or by a test, shows it there.
  std::string text = std::string(title) + ": " + std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  ::MessageBoxW(nullptr, win::Wide(message).c_str(), win::Wide(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

}  // namespace qv::sys
