// Process identity and the kernel's random numbers.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {

Dword GetCurrentProcessId() { return static_cast<Dword>(::getpid()); }

bool RtlGenRandom(void* buffer, Dword length) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t left = length;
    while (left > 0) {
        // Never blocks: an entropy pool that is not yet ready counts as none.
        const ssize_t got = ::getrandom(out, left, GRND_NONBLOCK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        left -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace quor::sys::unix_impl
