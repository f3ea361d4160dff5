#pragma once

// Tests only: a child process with a program file name of the test's choosing. The running test
// program copies itself under that name and runs only the helper below, which sleeps until ended.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/random.h"
#include "sys/instance.h"
#include "sys/windows/win.h"

namespace qv::sys::testing {

class Child {
 public:
  // Starts a copy of this test program named `name` in a fresh folder under the temporary folder.
  explicit Child(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / ("qv-child-" + RandomHex(6));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / win::Wide(name);
    std::filesystem::copy_file(win::Wide(SelfExe()), path_);
    std::wstring line = L"\"" + path_.wstring() + L"\" --gtest_filter=ChildHelper.SleepsWhenAsked";
    ::SetEnvironmentVariableW(L"QV_CHILD_SLEEP", L"1");
    // The child's own test report goes nowhere.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    ok_ =
        ::CreateProcessW(path_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
    ::SetEnvironmentVariableW(L"QV_CHILD_SLEEP", nullptr);
    EXPECT_TRUE(ok_) << win::LastErrorText();
    if (ok_) ::CloseHandle(pi_.hThread);
  }
  ~Child() {
    if (ok_) {
      ::TerminateProcess(pi_.hProcess, 9);
      ::WaitForSingleObject(pi_.hProcess, 5000);
      ::CloseHandle(pi_.hProcess);
    }
    std::error_code ec;
    for (int i = 0; i < 50 && std::filesystem::exists(dir_, ec); ++i) {
      std::filesystem::remove_all(dir_, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int64_t pid() const { return ok_ ? pi_.dwProcessId : 0; }
  HANDLE handle() const { return pi_.hProcess; }
  bool Ended(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    return ::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
  }
  DWORD ExitCode() const {
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_, path_;
  PROCESS_INFORMATION pi_{};
  bool ok_ = false;
};

}  // namespace qv::sys::testing
