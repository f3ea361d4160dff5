#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::updater {

// A started program.
class Proc {
 public:
  Proc() = default;
#ifdef _WIN32
  Proc(int pid, void* handle) : pid_(pid), handle_(handle) {}
  Proc(Proc&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), exited_(o.exited_), handle_(std::exchange(o.handle_, nullptr)) {}
#else
  explicit Proc(int pid) : pid_(pid) {}
  Proc(Proc&& o) noexcept : pid_(std::exchange(o.pid_, -1)), exited_(o.exited_) {}
#endif
  Proc& operator=(Proc&& o) noexcept;
  ~Proc();

  int pid() const { return pid_; }
  // Has it ended? Collects its exit once it has.
  bool Exited();
  // If still running, ends it and waits up to 5 s for it to be gone.
  void Kill();
  // Lets it run on without being watched.
  void Close();

 private:
  int pid_ = -1;
  bool exited_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;  // the process handle, released by Close
#endif
};

// Starts `program` with `args` in the program's folder.
Result<Proc> Launch(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace qv::updater
