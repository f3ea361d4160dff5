#include "sys/dialog.h"

#include <cstdio>
#include <string>

namespace qv::sys {

void ShowError(std::string_view title, std::string_view message) {
  // The desktop shell adds a real dialog later; until then, and without a display, stderr it is.
  std::string text = std::string(title) + ": " + std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qv::sys
