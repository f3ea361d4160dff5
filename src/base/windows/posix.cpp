/*
 * Gives Windows a wide-character rename that replaces an existing target and reports failure the
 * POSIX way, as -1 with errno set.
 */
#include "base/posix.h"

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

int ErrnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

}  // namespace

int rename(const wchar_t* from, const wchar_t* to) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD err = ::GetLastError();
    // Another process may hold the file only briefly, so these two errors get 50 retries 20 ms
    // apart, about a second; others fail at once.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50) {
      errno = ErrnoOf(err);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
