/*
 * Turns a millisecond limit into a select call on one socket's read set.
 */
#include "net/Transport.h"

namespace quor {

int WaitReadable(sys::Socket socket, uint32_t waitMilliseconds) {
    sys::FdSet readSet{};
    readSet.fd_count = 1;
    readSet.fd_array[0] = socket;
    sys::TimeVal limit{};
    limit.tv_sec = static_cast<decltype(limit.tv_sec)>(waitMilliseconds / 1000);
    // The rest below a second, in microseconds: 1500 ms gives 1 and 500000.
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>((waitMilliseconds % 1000) * 1000);
    return sys::SystemCalls().select(0, &readSet, nullptr, nullptr, &limit);
}

}  // namespace quor
