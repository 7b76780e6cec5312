#include "platform/TlsTransport.h"

namespace quor::sys {

int ReceiveWithin(Socket s, char* buffer, int size, Dword waitMilliseconds, int* error) {
    auto& calls = SystemCalls();
    FdSet readSet{};
    readSet.fd_count = 1;
    readSet.fd_array[0] = s;
    const TimeVal wait{static_cast<decltype(TimeVal{}.tv_sec)>(waitMilliseconds / 1000),
                       static_cast<decltype(TimeVal{}.tv_usec)>(waitMilliseconds % 1000 * 1000)};
    const int ready = calls.select(0, &readSet, nullptr, nullptr, &wait);
    if (ready == kSocketError) {
        *error = calls.WSAGetLastError();
        return -1;
    }
    if (ready == 0) {
        *error = kErrorTimedOut;
        return -1;
    }
    const int n = calls.recv(s, buffer, size, 0);
    if (n == kSocketError) {
        *error = calls.WSAGetLastError();
        return -1;
    }
    return n;
}

bool SendAll(Socket s, const char* bytes, int length, int* error) {
    auto& calls = SystemCalls();
    int sent = 0;
    do {
        const int n = calls.send(s, bytes + sent, length - sent, 0);
        if (n == kSocketError || (n == 0 && sent < length)) {
            *error = calls.WSAGetLastError();
            return false;
        }
        sent += n;
    } while (sent < length);
    return true;
}

}  // namespace quor::sys
