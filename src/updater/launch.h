#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::updater {

// A started program.
class Proc {
 public:
  Proc() = default;
  explicit Proc(int pid) : pid_(pid) {}
  Proc(Proc&& o) noexcept : pid_(std::exchange(o.pid_, -1)), exited_(o.exited_) {}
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
};

// Starts `program` with `args` in the program's folder.
Result<Proc> Launch(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace qv::updater
