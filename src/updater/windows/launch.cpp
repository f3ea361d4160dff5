#include "updater/launch.h"

#include <chrono>

#include "sys/windows/win.h"

namespace qv::updater {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds blanks
// or quotes (or is empty), backslashes doubled only where a quote follows them.
std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    Close();
    pid_ = std::exchange(o.pid_, -1);
    exited_ = o.exited_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Proc::~Proc() { Close(); }

bool Proc::Exited() {
  if (!handle_ || exited_) return true;
  if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) exited_ = true;
  return exited_;
}

void Proc::Kill() {
  if (!handle_ || Exited()) return;
  ::TerminateProcess(handle_, 1);
  if (::WaitForSingleObject(handle_, 5000) == WAIT_OBJECT_0) exited_ = true;
}

void Proc::Close() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
  pid_ = -1;
}

Result<Proc> Launch(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = QuoteArg(program.wstring());
  for (const auto& a : args) line += L" " + QuoteArg(sys::win::Wide(a));
  std::wstring dir = program.parent_path().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_FORCEOFFFEEDBACK;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return Fail("start " + program.string() + ": " + sys::win::LastErrorText());
  }
  ::CloseHandle(pi.hThread);
  return Proc(static_cast<int>(pi.dwProcessId), pi.hProcess);
}

}  // namespace qv::updater
