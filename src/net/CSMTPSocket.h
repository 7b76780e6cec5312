// One TCP stream connection for the SMTP client, non-blocking, so that every
// wait has a limit. The host's addresses come from AddressResolver and the
// connect phase is ConnectRace's; the bytes go through a Transport, plain
// (PlainTransport) or inside TLS (TlsSessionTransport). Every operation
// reports its own failure to the event log and returns a failure value.
//
// Text passed to Connect, Send and Receive is of the build's character type;
// the wire carries 8-bit bytes, converted with ToWire and FromWire
// (text/TextConversion.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "net/AddressResolver.h"
#include "net/TimeLimits.h"
#include "net/Transport.h"
#include "platform/SystemCalls.h"
#include "text/Text.h"

namespace quor {

class CSMTPSocket {
public:
    // Holds no socket; makes sure the socket environment is started.
    CSMTPSocket();
    // Closes the connection it holds.
    virtual ~CSMTPSocket();
    CSMTPSocket(const CSMTPSocket&) = delete;
    CSMTPSocket& operator=(const CSMTPSocket&) = delete;

    // Ready for Connect, once the socket environment has started; a
    // connection held from before is closed first. No system socket is made
    // yet: each connect attempt makes its own, of its address's family.
    bool Create();

    // Connects to a dotted IPv4 address (used as it stands) or to every
    // address, IPv4 and IPv6, that a host name (an internationalised one in
    // its ASCII form) or an IPv6 address resolves to, in the resolver's
    // order, as ConnectRace races them (limits::kConnectPhase in all). Only
    // the low 16 bits of `port` count; reports quote the values as passed.
    // A failed connect changes nothing the socket holds; a successful one
    // holds the new connection (closing one held before), non-blocking,
    // with send coalescing off.
    bool Connect(const tchar* host, int port);
    bool Connect(const sys::SockAddr* address, int length);

    // Sends every byte the first `length` characters of `text` stand for on
    // the wire (SendConverted).
    bool Send(const tchar* text, int length);
    // Sends text already in its wire form; a failure is reported by SendA
    // and then as a failed Send.
    bool SendConverted(std::string_view wire);
    // Sends `length` bytes, with as many send calls as it takes to hand them
    // all to the system (one call for 0 bytes), waiting for room while the
    // server does not read. Fails when no byte was taken for
    // kSendStallMilliseconds; after that, later sends do not wait at all.
    bool SendA(const char* bytes, int length);
    // SendA for `bytes`, giving in `sent` how many went out, also when it
    // fails.
    bool SendBytes(std::string_view bytes, size_t& sent);
    // The entry of a failed Send, for text that went out inside a larger
    // send of bytes.
    static void ReportSendFailure();

    // What Receive and ReceiveBytes give when nothing had arrived after all
    // (the socket looked readable, but the receive would wait); no report.
    static constexpr int kNothingYet = Transport::kNothingYet;

    // One receive of at most `size` units into `buffer`: the count stored, 0
    // when the peer has closed the connection, -1 on failure, kNothingYet.
    // The 8-bit build stores the bytes as they come and does not terminate
    // them. The 16-bit build receives at most `size` - 1 bytes, stores every
    // character they convert to, and a NUL after the last one.
    int Receive(tchar* buffer, int size);
    // One receive of at most `size` bytes as they come off the wire, with the
    // checks and reports of Receive.
    int ReceiveBytes(char* bytes, int size);

    void Close();

    // Whether data (or the peer's close) is waiting, waiting at most
    // `waitMilliseconds` for it (0: just look).
    bool IsReadable(bool& readable, uint32_t waitMilliseconds = 0);

    // Throws away, without a report, whatever has arrived and not been read
    // (up to 64 KiB); stops at once when nothing is waiting or the peer has
    // closed.
    void DiscardPending();

    // Between Create and Close.
    bool HoldsSocket() const { return created_; }

    // The IPv4 or IPv6 address the connected socket has on this host, and
    // its length; false, without a report, when the system gives none.
    bool LocalAddress(sys::SockAddrStorage& address, int& length) const;

    // The TLS handshake on the connected socket, with the certificate checked
    // for `host` (an internationalised name: for its ASCII form, which SNI
    // carries too), and the session of an earlier handshake with `host` and
    // `port` resumed when the server takes it; from then on every byte sent
    // and received is inside TLS. The server may keep silent for
    // `limits.silence` since the last byte that arrived (or the start), and
    // the handshake may take `limits.total` in all; the entry of a time-out
    // names the limit that ran out.
    bool StartTls(const tchar* host, int port, WaitLimits limits = limits::kTlsHandshake);
    bool IsSecure() const { return transport_ && transport_->IsSecure(); }
    // Whether the last receive took bytes off the socket, also when it gave
    // kNothingYet: inside TLS, part of a record, or a record without text.
    bool BytesArrived() const { return bytesArrived_; }

private:
    // The connect phase over `candidates`; the connection kept on success.
    bool ConnectAny(const std::vector<ConnectCandidate>& candidates);
    // The handle check and the null check of SendA and SendBytes.
    bool CanSend(const void* bytes);
    // The loop of SendA; `sent` counts what went out.
    bool SendAll(const char* bytes, int length, int& sent);
    // The one place bytes arrive; no report.
    int ReceiveOnce(char* bytes, int size);
    // Whether bytes wait (in the transport or on the socket): select's
    // result, or kSocketError.
    int WaitReadable(uint32_t waitMilliseconds);
    // The handle check and the null check of Receive and ReceiveBytes.
    bool CanReceiveInto(const void* buffer);
    // The code of the last failed receive.
    int LastError() const;

    bool created_ = false;
    sys::Socket socketHandle_ = sys::kInvalidSocket;  // the connected socket
    std::unique_ptr<Transport> transport_;            // on it; ended before it closes
    bool bytesArrived_ = false;
    // How long a send waits for the server to take a byte.
    sys::Dword sendStallLimit_ = sys::kSendStallMilliseconds;
};

}  // namespace quor
