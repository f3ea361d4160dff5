#pragma once

// The few POSIX file calls this program makes, usable on Windows too. On POSIX systems this is just
// the system headers. On Windows, the C runtime's calls take UTF-16 paths (what a path's c_str()
// gives there), descriptors are opened in binary mode, and a rename replaces its target as the
// atomic-write idiom needs.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cstdio>

// Every descriptor the program opens asks for close-on-exec; on Windows that is "not inherited",
// and the same flag keeps the runtime from translating line ends.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

namespace qv::posix_detail {
// The C runtime knows read and write permission only.
inline int Mode(int mode) { return (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }
}  // namespace qv::posix_detail

inline int open(const wchar_t* path, int flags, int mode = 0600) {
  return ::_wopen(path, flags, qv::posix_detail::Mode(mode));
}
inline int unlink(const wchar_t* path) { return ::_wunlink(path); }
inline int chmod(const wchar_t* path, int mode) { return ::_wchmod(path, qv::posix_detail::Mode(mode)); }
inline int mkdir(const wchar_t* path, int) { return ::_wmkdir(path); }
inline int fsync(int fd) { return ::_commit(fd); }
inline std::FILE* fopen(const wchar_t* path, const char* mode) {
  wchar_t wmode[8] = {};
  for (int i = 0; i < 7 && mode[i]; ++i) wmode[i] = static_cast<wchar_t>(mode[i]);
  return ::_wfopen(path, wmode);
}
inline std::tm* localtime_r(const std::time_t* t, std::tm* out) {
  return ::localtime_s(out, t) == 0 ? out : nullptr;
}

// Replaces `to`, as POSIX rename does. A reader that has the target open without delete sharing
// (the C runtime opens files so) blocks the replacement while it reads; such a moment is waited out.
int rename(const wchar_t* from, const wchar_t* to);
#endif
