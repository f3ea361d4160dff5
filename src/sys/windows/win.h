#pragma once

// Shared by the Windows implementations only: text conversion between the program's UTF-8 and the
// system's UTF-16, error texts, handles and the current user's registry.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace qv::sys::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's text for an error code, as one short line.
std::string ErrorText(DWORD code);
inline std::string LastErrorText() { return ErrorText(::GetLastError()); }

// Closes a kernel handle once; INVALID_HANDLE_VALUE and null both count as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (*this) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// An open registry key, closed once.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (k_) ::RegCloseKey(k_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &k_; }
  HKEY get() const { return k_; }
  explicit operator bool() const { return k_ != nullptr; }

 private:
  HKEY k_ = nullptr;
};

// A string value (REG_SZ or REG_EXPAND_SZ, unexpanded); none when the key or value is missing or
// holds something else. An empty `name` reads the key's default value.
std::optional<std::string> ReadString(HKEY root, std::wstring_view path, std::wstring_view name,
                                      REGSAM extra = 0);

}  // namespace qv::sys::win
