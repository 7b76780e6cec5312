#include "net/PlainTransport.h"

namespace quor {

sys::SendOutcome PlainTransport::Send(const char* bytes, int length, uint32_t stallMilliseconds,
                                      int& sent, int& error) {
    return sys::SendWithin(socket_, bytes, length, stallMilliseconds, &sent, &error);
}

int PlainTransport::Receive(char* bytes, int size, bool& arrived) {
    shownError_ = 0;
    arrived = false;
    if (resetAfterConnect_ != 0) {
        // The reset the connect phase saw is the first receive's failure.
        shownError_ = resetAfterConnect_;
        resetAfterConnect_ = 0;
        return sys::kSocketError;
    }
    auto& calls = sys::SystemCalls();
    const int received = calls.recv(socket_, bytes, size, 0);
    arrived = received > 0;
    // A readiness that did not hold: nothing has arrived after all.
    if (received == sys::kSocketError && calls.WSAGetLastError() == sys::kErrorWouldBlock)
        return kNothingYet;
    return received;
}

int PlainTransport::LastError() const {
    return shownError_ != 0 ? shownError_ : sys::SystemCalls().WSAGetLastError();
}

}  // namespace quor
