#pragma once

// Lock annotations for clang's -Wthread-safety. g++ ignores them, so they expand to nothing
// there; the clang-tsa preset builds with the checks on.
#if defined(__clang__)
#define VORREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORREL_THREAD_ANNOTATION(x)
#endif

#define VORREL_CAPABILITY(x) VORREL_THREAD_ANNOTATION(capability(x))
#define VORREL_SCOPED_CAPABILITY VORREL_THREAD_ANNOTATION(scoped_lockable)
#define VORREL_GUARDED_BY(x) VORREL_THREAD_ANNOTATION(guarded_by(x))
#define VORREL_PT_GUARDED_BY(x) VORREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VORREL_REQUIRES(...) VORREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORREL_EXCLUDES(...) VORREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORREL_ACQUIRE(...) VORREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORREL_RELEASE(...) VORREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORREL_TRY_ACQUIRE(...) VORREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORREL_ASSERT_CAPABILITY(x) VORREL_THREAD_ANNOTATION(assert_capability(x))
#define VORREL_NO_THREAD_SAFETY_ANALYSIS VORREL_THREAD_ANNOTATION(no_thread_safety_analysis)
