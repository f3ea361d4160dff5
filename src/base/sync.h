#pragma once

// The program's lock and its one interruptible sleep.
//
// `Mutex` and `MutexLock` carry clang's thread-safety attributes, so a clang build with
// -Wthread-safety checks that every field marked QV_GUARDED_BY is touched only under its lock. Other
// compilers see plain types.

#include <chrono>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qv {

// std::mutex with the attributes the analysis needs. Meets BasicLockable, so
// std::condition_variable_any can wait on it.
class QV_CAPABILITY("mutex") Mutex {
 public:
  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits until `until` or until `stop` is requested, whichever comes first. Returns false when it
// ended because of the stop request (including one made before the call).
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until);

template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() +
                                         std::chrono::ceil<std::chrono::steady_clock::duration>(d));
}

}  // namespace qv
