// Critical sections (recursive pthread mutexes), the tick count, sleeping
// and local time.
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <new>

#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {
namespace {

// Builds a recursive pthread mutex in place inside the caller's CriticalSection, so a section must
// be initialized before it is entered and deleted only when unlocked. The clock, sleep and
// local-time functions share no state with it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage),
              "a pthread mutex fits in a critical section");
static_assert(alignof(pthread_mutex_t) <= alignof(CriticalSection),
              "a critical section is aligned for a pthread mutex");

pthread_mutex_t* Mutex(CriticalSection* section) {
    // The mutex was made by placement new in storage of another type, so the cast pointer needs
    // launder to reach it.
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->storage));
}

}  // namespace

void InitializeCriticalSection(CriticalSection* section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (section->storage) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(CriticalSection* section) { pthread_mutex_lock(Mutex(section)); }

void LeaveCriticalSection(CriticalSection* section) { pthread_mutex_unlock(Mutex(section)); }

void DeleteCriticalSection(CriticalSection* section) { pthread_mutex_destroy(Mutex(section)); }

// Milliseconds of the monotonic clock, wrapping at 2^32 like Win32's.
Dword GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits: 4294967 s and 296 ms give 0.
    return static_cast<Dword>(ms);
}

void Sleep(Dword milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second.
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept time in wait, so the loop sleeps only the rest.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

std::time_t time(std::time_t* out) { return std::time(out); }

bool localtime(const std::time_t* when, std::tm* out) {
    // localtime_r fills the caller's struct, not a static one shared between threads.
    return when && out && localtime_r(when, out) != nullptr;
}

}  // namespace quor::sys::unix_impl
