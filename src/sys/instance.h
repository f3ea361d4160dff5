#pragma once

// One running copy per data folder: the lock, the record that tells a second start how to reach the
// running copy, the hand-over to it and the ending of a copy that no longer answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::sys {

// How a second start reaches the running copy; stored as "instance.json" in the data folder.
struct InstanceInfo {
  int64_t pid = 0;
  int port = 0;
  std::string key;
  std::string exe;
  int64_t started = 0;  // Unix milliseconds
};

// Compact JSON with the keys in their documented order, and back. Anything that is not an object
// with these keys of these types is an error.
std::string EncodeInstance(const InstanceInfo& info);
Result<InstanceInfo> DecodeInstance(std::string_view json);

// The single-instance lock of one data folder. Held until Release or destruction.
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Writes the record atomically, readable by the owner only.
  Status Publish(const InstanceInfo& info) const;
  // Safe on an empty lock and when called twice.
  void Release();
  // Tries once more to become the holder, e.g. after the previous holder was ended.
  bool Retake();

  bool Held() const { return held_; }
  const std::filesystem::path& Record() const { return record_; }

 private:
  friend Result<std::pair<Lock, bool>> TryLock(const std::filesystem::path& dir);
#ifdef _WIN32
  void* handle_ = nullptr;  // the named mutex
  std::string name_;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
  std::filesystem::path record_;
};

#ifdef _WIN32
// The lock's name in the logon session for `dir`: the same for every spelling of the folder that
// differs only in letter case, separators or redundant path elements.
std::string LockName(const std::filesystem::path& dir);
#endif

// Takes the lock of `dir`. The second value is true when this process is the only holder; false
// when another copy holds it (the returned Lock can then Retake it later).
Result<std::pair<Lock, bool>> TryLock(const std::filesystem::path& dir);

Result<InstanceInfo> ReadInstance(const std::filesystem::path& dir);

// Asks the copy named by `info` to come forward with `args`, retrying until `budget` has passed.
Status Activate(const InstanceInfo& info, std::chrono::milliseconds budget,
                const std::vector<std::string>& args);

// Ends the copy named by `info` after checking that it is this program; waits up to 5 s for it.
Status EndStuck(const InstanceInfo& info);

// The full path of a process's program file.
Result<std::string> processPath(int64_t pid);
// This process's own program file.
std::string SelfExe();

}  // namespace qv::sys
