// Lock rules the compiler checks: clang's thread-safety annotations on a
// small mutex wrapper, so that clang -Wthread-safety refuses a guarded field
// touched without its mutex. Under a compiler without the analysis (g++)
// the annotations are empty and Mutex is std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VOK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VOK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VOK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VOK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VOK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function the analysis leaves out (the tests' own access to guarded
// fields while no other thread runs).
#define NO_THREAD_SAFETY_ANALYSIS VOK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vok {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
  public:
    void Lock() ACQUIRE() { m_.lock(); }
    void Unlock() RELEASE() { m_.unlock(); }

  private:
    std::mutex m_;
};

// Holds a Mutex for one scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~MutexLock() RELEASE() { m_.Unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    Mutex &m_;
};

}  // namespace vok
