/*
 * Reads and writes whole files and creates folders, reporting failures as values that name the
 * path and the cause. Writing goes through a temporary file that is renamed over the target at the
 * end. Reading checks the opened file's type and size first, then enforces the cap again while the
 * bytes arrive.
 */
#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/posix.h"

namespace qv {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  // Appends to the name without a separator, so "a.json" becomes "a.json.tmp" in the same folder.
  // Rename needs both names on one file system.
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + tmp.string() + ": " + ErrnoText());
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop moves on by what was taken. A call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may overwrite errno.
      std::string why = ErrnoText();
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail("write " + tmp.string() + ": " + why);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = ErrnoText();
    ::unlink(tmp.c_str());
    return Fail("sync " + tmp.string() + ": " + why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = ErrnoText();
    ::unlink(tmp.c_str());
    return Fail("rename " + tmp.string() + ": " + why);
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path, uint64_t max_bytes, size_t spare) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail("open " + name + ": " + ErrnoText());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail("read " + name + ": " + ErrnoText());
  if (!S_ISREG(st.st_mode)) return Fail("read " + name + ": not a regular file");
  const auto too_big = [&] {
    return Fail("read " + name + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_big();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + spare);
  // The size is only a hint: the file may grow or shrink while it is read.
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + name + ": " + ErrnoText());
    }
    if (n == 0) break;
    // Catches a file that grew after fstat. A file of exactly `max_bytes` passes; one byte more
    // fails.
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) return too_big();
    out.append(buf, static_cast<size_t>(n));
  }
  // If the file grew, appending may have used up the spare room reserved at the start.
  if (out.capacity() < out.size() + spare) out.reserve(out.size() + spare);
  return out;
}

Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  // An existing folder is no error above, so this confirms that the path now leads to a folder.
  if (!std::filesystem::is_directory(dir, ec)) return Fail("mkdir " + dir.string() + ": not a folder");
  return {};
}

}  // namespace qv
