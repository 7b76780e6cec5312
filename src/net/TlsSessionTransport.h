// Bytes inside a TLS session over the socket, through the call table's TLS
// entries (OpenSSL on Linux, Schannel on Windows); Open runs the handshake,
// paced by a Deadline.
#pragma once

#include <memory>
#include <string>

#include "net/Deadline.h"
#include "net/Transport.h"
#include "text/Text.h"

namespace quor {

class TlsSessionTransport final : public Transport {
public:
    // The handshake on the connected `socket` (which stays its owner's) with
    // the certificate checked for `name`, the host's ASCII form, which SNI
    // carries too; `host` is the host as the entries name it. The server may
    // keep silent for `limits.silence` since the last byte that arrived, and
    // the handshake may take `limits.total`. Null after the entry when it
    // failed or ran out of time.
    static std::unique_ptr<TlsSessionTransport> Open(sys::Socket socket, const tchar* host,
                                                     const std::string& name, int port,
                                                     WaitLimits limits);
    // Sends the closing alert and frees the session.
    ~TlsSessionTransport() override;
    TlsSessionTransport(const TlsSessionTransport&) = delete;
    TlsSessionTransport& operator=(const TlsSessionTransport&) = delete;

    sys::SendOutcome Send(const char* bytes, int length, uint32_t stallMilliseconds, int& sent,
                          int& error) override;
    int Receive(char* bytes, int size, bool& arrived) override;
    int LastError() const override { return error_; }
    bool HasBuffered() override;
    bool IsSecure() const override { return true; }

private:
    explicit TlsSessionTransport(sys::TlsSession* session) : session_(session) {}

    sys::TlsSession* session_;  // owned
    int error_ = 0;
};

}  // namespace quor
