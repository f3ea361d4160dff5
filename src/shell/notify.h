#pragma once

// Desktop notifications: short, silent, and a click brings the program's window up.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::shell {

// The five escapes notification texts get, since notification daemons read them as markup.
std::string EscapeMarkup(std::string_view text);

// One sender of notifications for the whole program. Everything may be called from any thread;
// the desktop is only ever talked to from a thread of the notifier's own.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers the program as a notification sender. Non-empty `icon_png` is written to
  // "notify-icon.png" in `dir` and shown with each notification (no icon when that write fails).
  // `on_click` runs when the user clicks a notification. Until this succeeds, Show shows nothing.
  Status Setup(const std::filesystem::path& dir, std::string_view icon_png, std::function<void()> on_click);

  // Shows `title` and `message`, and logs whether the desktop took it.
  Status Show(const std::string& title, const std::string& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
