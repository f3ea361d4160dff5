// The lock is a named mutex in the logon session's namespace: it exists while any process holds a
// handle to it, so it vanishes with its holder however that ends. It is never waited on.
#include <algorithm>
#include <cwctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sha256.h"
#include "sys/instance.h"
#include "sys/windows/win.h"

namespace qv::sys {
namespace {

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

std::wstring LastElement(std::wstring_view path) {
  size_t cut = path.find_last_of(L"/\\");
  return std::wstring(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
}

// Separators made backslashes, empty and "." elements dropped, ".." resolved, no trailing separator.
std::wstring Clean(std::wstring p) {
  std::ranges::replace(p, L'/', L'\\');
  std::wstring prefix;
  size_t at = 0;
  if (p.starts_with(L"\\\\")) {
    prefix = L"\\\\";
    at = 2;
  } else if (p.size() >= 2 && p[1] == L':') {
    prefix = p.substr(0, 2);
    at = 2;
  }
  bool rooted = prefix == L"\\\\" || (at < p.size() && p[at] == L'\\');
  std::vector<std::wstring> parts;
  for (size_t i = at; i <= p.size();) {
    size_t end = p.find(L'\\', i);
    if (end == std::wstring::npos) end = p.size();
    std::wstring part = p.substr(i, end - i);
    if (part == L"..") {
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::wstring out = prefix;
  if (rooted && prefix != L"\\\\") out += L'\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += L'\\';
    out += parts[i];
  }
  if (out.empty()) out = L".";
  return out;
}

}  // namespace

std::string LockName(const std::filesystem::path& dir) {
  Sha256 h;
  h.Update(win::Narrow(Lower(Clean(dir.wstring()))));
  return "Local\\QuarryVane-" + h.HexDigest().substr(0, 12);
}

Lock::~Lock() { Release(); }

Lock::Lock(Lock&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      name_(std::move(other.name_)),
      held_(std::exchange(other.held_, false)),
      record_(std::move(other.record_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
    held_ = std::exchange(other.held_, false);
    record_ = std::move(other.record_);
  }
  return *this;
}

void Lock::Release() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
  held_ = false;
}

bool Lock::Retake() {
  if (held_) return true;
  if (name_.empty()) return false;
  // This process's own handle keeps the mutex in existence: let go of it and make it anew; when no
  // other process holds one any more, this one is the first.
  if (handle_) ::CloseHandle(handle_);
  handle_ = ::CreateMutexW(nullptr, FALSE, win::Wide(name_).c_str());
  held_ = handle_ && ::GetLastError() != ERROR_ALREADY_EXISTS;
  return held_;
}

Status Lock::Publish(const InstanceInfo& info) const {
  if (record_.empty()) return Fail("no lock");
  return WriteFileAtomic(record_, EncodeInstance(info));
}

Result<std::pair<Lock, bool>> TryLock(const std::filesystem::path& dir) {
  Lock lock;
  lock.name_ = LockName(dir);
  lock.record_ = dir / "instance.json";
  lock.handle_ = ::CreateMutexW(nullptr, FALSE, win::Wide(lock.name_).c_str());
  DWORD err = ::GetLastError();
  if (!lock.handle_) return Fail("lock " + lock.name_ + ": " + win::ErrorText(err));
  lock.held_ = err != ERROR_ALREADY_EXISTS;
  bool first = lock.held_;
  return std::pair{std::move(lock), first};
}

namespace {

Result<std::string> ImagePath(HANDLE process, int64_t pid) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) {
    return Fail(fmt::format("process {}: {}", pid, win::LastErrorText()));
  }
  buf.resize(n);
  return win::Narrow(buf);
}

}  // namespace

Result<std::string> processPath(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return Fail(fmt::format("process {}: no such process", pid));
  win::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!p) return Fail(fmt::format("process {}: {}", pid, win::LastErrorText()));
  return ImagePath(p.get(), pid);
}

std::string SelfExe() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return win::Narrow(buf);
}

Status EndStuck(const InstanceInfo& info) {
  if (info.pid <= 0 || info.pid == ::GetCurrentProcessId() || info.pid > UINT32_MAX) {
    return Fail("no previous process");
  }
  // One handle for the check and the ending: a process that took over the number after the one
  // checked here ended cannot be hit.
  win::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                              static_cast<DWORD>(info.pid)));
  if (!p) return {};
  auto path = ImagePath(p.get(), info.pid);
  if (!path) return std::unexpected(path.error());
  std::wstring name = LastElement(win::Wide(*path));
  std::wstring own = LastElement(win::Wide(SelfExe()));
  if (Lower(name) != Lower(own) && Lower(name) != L"quarryvane.exe") {
    return Fail(fmt::format("process {} is {}, not Quarry Vane", info.pid, win::Narrow(name)));
  }
  if (!::TerminateProcess(p.get(), 1)) {
    // Ended on its own meanwhile.
    if (::WaitForSingleObject(p.get(), 0) == WAIT_OBJECT_0) return {};
    return Fail(fmt::format("end process {}: {}", info.pid, win::LastErrorText()));
  }
  if (::WaitForSingleObject(p.get(), 5000) != WAIT_OBJECT_0) return Fail("previous copy did not exit");
  return {};
}

}  // namespace qv::sys
