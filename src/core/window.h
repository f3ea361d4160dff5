#pragma once

#include <string>

namespace qv::core {

// What the core asks of the program's window. Modes are "full" and "mini".
class Window {
 public:
  virtual ~Window() = default;
  virtual void Hide() = 0;
  virtual std::string PickFolder(const std::string& title) = 0;
  virtual void Quit() = 0;
  virtual void Show(const std::string& mode) = 0;
  virtual void ShowQuiet(const std::string& mode) = 0;
  virtual void SwitchVersion(const std::string& exe) = 0;
  virtual bool Visible() = 0;
};

}  // namespace qv::core
