// The lock is an exclusive flock on a file inside the data folder: the kernel ties it to the file,
// so every spelling of the folder (symbolic links, "..", trailing slashes) meets the same lock, and
// it goes away with the holder however that ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "sys/instance.h"

namespace qv::sys {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Through syscall(): this glibc's <sys/pidfd.h> declares its wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string LastElement(std::string_view path) {
  size_t cut = path.find_last_of('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

Lock::~Lock() { Release(); }

Lock::Lock(Lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)),
      record_(std::move(other.record_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
    record_ = std::move(other.record_);
  }
  return *this;
}

void Lock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

bool Lock::Retake() {
  if (held_) return true;
  if (fd_ < 0) return false;
  held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return held_;
}

Status Lock::Publish(const InstanceInfo& info) const {
  if (record_.empty()) return Fail("no lock");
  // A stale temporary file would keep its own, possibly wider, permissions through the rename.
  ::unlink((record_.string() + ".tmp").c_str());
  return WriteFileAtomic(record_, EncodeInstance(info));
}

Result<std::pair<Lock, bool>> TryLock(const std::filesystem::path& dir) {
  std::error_code ec;
  auto real = std::filesystem::canonical(dir, ec);
  if (ec) return Fail("lock " + dir.string() + ": " + ec.message());
  Lock lock;
  auto file = real / "quarryvane.lock";
  // Close-on-exec: a program started from here (an update, a browser) must not keep the lock alive.
  lock.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) return Fail("lock " + file.string() + ": " + ErrnoText());
  lock.record_ = real / "instance.json";
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) {
    lock.held_ = true;
    return std::pair{std::move(lock), true};
  }
  if (errno != EWOULDBLOCK) return Fail("lock " + file.string() + ": " + ErrnoText());
  return std::pair{std::move(lock), false};
}

Result<std::string> processPath(int64_t pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::string out(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return Fail(fmt::format("process {}: {}", pid, ErrnoText()));
  out.resize(static_cast<size_t>(n));
  // A program file replaced while running (an update) still names the process.
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

std::string SelfExe() { return processPath(::getpid()).value_or(""); }

Status EndStuck(const InstanceInfo& info) {
  if (info.pid <= 0 || info.pid == ::getpid() || info.pid > INT32_MAX) return Fail("no previous process");
  // A process handle rather than its number: the signal below cannot reach a process that took
  // over the number after the one checked here ended.
  int pidfd = PidfdOpen(static_cast<pid_t>(info.pid));
  if (pidfd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidfd};

  auto path = processPath(info.pid);
  if (!path) {
    // It ended between the two looks: nothing left to end.
    if (PidfdSignal(pidfd, 0) != 0 && errno == ESRCH) return {};
    return std::unexpected(path.error());
  }
  std::string name = LastElement(*path);
  std::string own = LastElement(SelfExe());
  if (!SameNameIgnoringCase(name, own) && !SameNameIgnoringCase(name, "QuarryVane.exe") &&
      !SameNameIgnoringCase(name, "quarryvane")) {
    return Fail(fmt::format("process {} is {}, not Quarry Vane", info.pid, name));
  }
  // SIGKILL also ends a stopped process, which is what a stuck copy may well be.
  if (PidfdSignal(pidfd, SIGKILL) != 0) {
    if (errno == ESRCH) return {};
    return Fail(fmt::format("end process {}: {}", info.pid, ErrnoText()));
  }
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return Fail("previous copy did not exit");
  return {};
}

}  // namespace qv::sys
