// Clang's thread-safety annotations. The clang build with SERVER_THREAD_SAFETY=ON checks them
// (-Wthread-safety as an error); other compilers see nothing, and the comment beside each lock
// stays its contract there.
#pragma once

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the lock before the call and still holds it afterwards.
#define REQUIRES(...) KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Without an argument, on a member function of a lock class, the lock meant is the object itself.
#define ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases a lock held either way, exclusive or shared.
#define RELEASE_GENERIC(...) KORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) KORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Adds no run-time test: the analysis takes the lock as held from the call on.
#define ASSERT_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(lock_returned(x))
// Switches off the check of the function's own body; its callers are still checked against its
// other annotations.
#define NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
