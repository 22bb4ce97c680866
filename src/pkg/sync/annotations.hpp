// The attributes of Clang's thread-safety analysis (-Wthread-safety), as macros: what a member
// is guarded by, which lock a function expects or takes, which types are locks. Clang then
// checks at compile time that every guarded member is touched with its lock held; for other
// compilers the macros are empty and the code builds as it would without them.
//
//   class Counter {
//    public:
//     void Add() KESTRIX_EXCLUDES(mu_) { sync::MutexLock lock(mu_); addLocked(); }
//    private:
//     void addLocked() KESTRIX_REQUIRES(mu_) { ++count_; }
//     sync::Mutex mu_;
//     int count_ KESTRIX_GUARDED_BY(mu_) = 0;
//   };
//
// Macros only: nothing here runs, so there is nothing to share between threads. The names carry
// the program's prefix because a macro belongs to no namespace.
#pragma once

#if defined(__clang__)
#define KESTRIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRIX_THREAD_ANNOTATION(x)  // only Clang checks them
#endif

// A type that is a lock (a "capability"); `name` is how the warnings call it.
#define KESTRIX_CAPABILITY(name) KESTRIX_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock from its construction to its destruction.
#define KESTRIX_SCOPED_CAPABILITY KESTRIX_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with `mu` held (shared for reading, exclusive for writing).
#define KESTRIX_GUARDED_BY(mu) KESTRIX_THREAD_ANNOTATION(guarded_by(mu))
// A pointer member whose pointee is read or written only with `mu` held.
#define KESTRIX_PT_GUARDED_BY(mu) KESTRIX_THREAD_ANNOTATION(pt_guarded_by(mu))

// A function its caller must call with the locks held (exclusively, or at least shared).
#define KESTRIX_REQUIRES(...) KESTRIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTRIX_REQUIRES_SHARED(...) \
  KESTRIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function its caller must not call with the locks held, because it takes them itself.
#define KESTRIX_EXCLUDES(...) KESTRIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that returns with the locks taken, or released; without arguments, the object's
// own lock (a mutex's lock and unlock, a scoped lock's destructor).
#define KESTRIX_ACQUIRE(...) KESTRIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTRIX_ACQUIRE_SHARED(...) \
  KESTRIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KESTRIX_RELEASE(...) KESTRIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTRIX_RELEASE_SHARED(...) \
  KESTRIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that takes the locks when it returns `result` (true or false), and only then.
#define KESTRIX_TRY_ACQUIRE(...) KESTRIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KESTRIX_TRY_ACQUIRE_SHARED(...) \
  KESTRIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// Turns the analysis off for one function whose locking is correct but beyond what the
// analysis can follow. Every use says why.
#define KESTRIX_NO_THREAD_SAFETY_ANALYSIS KESTRIX_THREAD_ANNOTATION(no_thread_safety_analysis)
