/*
 * Both loops try the socket call, use select to wait when it would block, and try again, with Left
 * turning the tick count into the time that remains. The receive measures from one fixed start,
 * while the send restarts its clock whenever bytes are taken.
 */
#include "platform/TlsTransport.h"

namespace quor::sys {

namespace {

// The remainder becomes microseconds below one million: 2500 ms gives 2 s and 500000 us.
TimeVal Wait(Dword milliseconds) {
    return TimeVal{static_cast<decltype(TimeVal{}.tv_sec)>(milliseconds / 1000),
                   static_cast<decltype(TimeVal{}.tv_usec)>(milliseconds % 1000 * 1000)};
}

// select on one socket's read or write set.
int WaitFor(Socket s, bool write, Dword milliseconds) {
    // Built anew for each call, because select overwrites the set it is given.
    FdSet set{};
    set.fd_count = 1;
    set.fd_array[0] = s;
    const TimeVal wait = Wait(milliseconds);
    return SystemCalls().select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait);
}

// What is left of `limit` milliseconds since `start`.
Dword Left(Dword start, Dword limit) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    const Dword elapsed = SystemCalls().GetTickCount() - start;
    return elapsed >= limit ? 0 : limit - elapsed;
}

}  // namespace

int ReceiveWithin(Socket s, char* buffer, int size, Dword waitMilliseconds, int* error) {
    auto& calls = SystemCalls();
    const Dword start = calls.GetTickCount();
    for (;;) {
        // With no time left this still polls once, so data already waiting is received even with a
        // limit of 0.
        const int ready = WaitFor(s, false, Left(start, waitMilliseconds));
        if (ready == kSocketError) {
            *error = calls.WSAGetLastError();
            return -1;
        }
        if (ready == 0) {
            *error = kErrorTimedOut;
            return -1;
        }
        const int n = calls.recv(s, buffer, size, 0);
        if (n != kSocketError) return n;
        *error = calls.WSAGetLastError();
        if (*error != kErrorWouldBlock) return -1;
    }
}

SendOutcome SendWithin(Socket s, const char* bytes, int length, Dword stallMilliseconds, int* sent,
                       int* error) {
    auto& calls = SystemCalls();
    *sent = 0;
    Dword lastTaken = calls.GetTickCount();
    do {
        const int n = calls.send(s, bytes + *sent, length - *sent, 0);
        if (n > 0) {
            *sent += n;
            lastTaken = calls.GetTickCount();
            continue;
        }
        // For length 0 the do-while still sends once, and this ends it without a wait.
        if (n == 0 && *sent == length) break;  // the one send of 0 bytes
        if (n == kSocketError) {
            *error = calls.WSAGetLastError();
            if (*error != kErrorWouldBlock) return SendOutcome::Failed;
        }
        // No room: wait for some, as long as the stall limit leaves.
        const Dword left = Left(lastTaken, stallMilliseconds);
        if (left == 0) {
            *error = kErrorTimedOut;
            return SendOutcome::Stalled;
        }
        // A time-out here is no failure yet: send gets one more try before Left returns 0 and the
        // result is Stalled.
        if (WaitFor(s, true, left) == kSocketError) {
            *error = calls.WSAGetLastError();
            return SendOutcome::Failed;
        }
    } while (*sent < length);
    return SendOutcome::Sent;
}

}  // namespace quor::sys
