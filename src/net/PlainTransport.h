// Bytes straight on the socket, through the call table's send and recv.
#pragma once

#include "net/Transport.h"

namespace quor {

class PlainTransport final : public Transport {
public:
    // `socket` stays its owner's. `resetAfterConnect`: a reset the connect
    // phase saw on the connection, given as the first receive's failure.
    PlainTransport(sys::Socket socket, int resetAfterConnect)
        : socket_(socket), resetAfterConnect_(resetAfterConnect) {}

    sys::SendOutcome Send(const char* bytes, int length, uint32_t stallMilliseconds, int& sent,
                          int& error) override;
    int Receive(char* bytes, int size, bool& arrived) override;
    int LastError() const override;
    bool HasBuffered() override { return false; }
    bool IsSecure() const override { return false; }

private:
    sys::Socket socket_;
    int resetAfterConnect_;
    // The error of the last receive when it was the connect phase's reset.
    int shownError_ = 0;
};

}  // namespace quor
