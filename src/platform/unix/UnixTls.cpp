// TLS client sessions with OpenSSL: the system's trust store (with OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR), host-name verification, TLS 1.2 or later.
// The records travel through a BIO of our own over the table's send, recv and
// select, so every wait is limited and no write raises SIGPIPE.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <new>

#include "platform/TlsTransport.h"
#include "platform/unix/UnixCalls.h"

namespace quor::sys {

struct TlsSession {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    Socket socket = kInvalidSocket;
    Dword waitMilliseconds = 0;
    int lastSocketError = 0;   // of the last failed send or receive under the BIO
    bool sendStalled = false;  // the last failed send under the BIO took no byte in time
    // How long a send under the BIO waits for room; 0 once a send stalled:
    // the server reads no more, and neither QUIT nor the closing alert waits.
    Dword stallMilliseconds = kSendStallMilliseconds;
    bool withoutWaiting = false;  // reads take only what has arrived
    ~TlsSession() {
        SSL_free(ssl);  // frees the BIO too
        SSL_CTX_free(context);
    }
};

namespace unix_impl {
namespace {

int BioWrite(BIO* bio, const char* data, int length) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    int sent = 0;
    const SendOutcome outcome =
        SendWithin(session->socket, data, length, session->stallMilliseconds, &sent,
                   &session->lastSocketError);
    session->sendStalled = outcome == SendOutcome::Stalled;
    if (session->sendStalled) session->stallMilliseconds = 0;
    return outcome == SendOutcome::Sent ? length : -1;
}

int BioRead(BIO* bio, char* buffer, int size) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Without waiting, what has not arrived is for a later read.
    const Dword wait = session->withoutWaiting ? 0 : session->waitMilliseconds;
    const int n = ReceiveWithin(session->socket, buffer, size, wait, &session->lastSocketError);
    if (n < 0 && session->withoutWaiting && session->lastSocketError == kErrorTimedOut) {
        session->lastSocketError = 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return n;
}

long BioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default: return 0;
    }
}

BIO_METHOD* SocketMethod() {
    // Made once, kept for the life of the process (OpenSSL owns it then).
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioControl);
            BIO_meth_set_create(m, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

bool IsIpAddress(const char* host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

// The reason of a failed handshake: the chain's verification result when
// there is one, else OpenSSL's first queued error.
TlsError Classify(const TlsSession& session) {
    TlsError error;
    const long verify = SSL_get_verify_result(session.ssl);
    if (verify != X509_V_OK) {
        error.code = static_cast<int>(verify);
        switch (verify) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID: error.reason = TlsFailure::Expired; break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH: error.reason = TlsFailure::WrongHost; break;
            default: error.reason = TlsFailure::Untrusted; break;
        }
        return error;
    }
    const unsigned long queued = ERR_peek_error();
    if (queued == 0) {
        // No OpenSSL error: the socket failed or the server closed.
        error.reason = TlsFailure::Handshake;
        error.code = session.lastSocketError;
        return error;
    }
    error.code = ERR_GET_REASON(queued);
    switch (error.code) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE: error.reason = TlsFailure::OldProtocol; break;
        default: error.reason = TlsFailure::Handshake; break;
    }
    return error;
}

// The code of a failed read or write: the socket's when the socket failed.
int FailureCode(const TlsSession& session, int result) {
    const int kind = SSL_get_error(session.ssl, result);
    if (kind == SSL_ERROR_SYSCALL && session.lastSocketError) return session.lastSocketError;
    const unsigned long queued = ERR_peek_error();
    return queued ? ERR_GET_REASON(queued) : kind;
}

}  // namespace

TlsSession* TlsConnect(Socket s, const char* host, Dword waitMilliseconds, TlsError* error) {
    ERR_clear_error();
    auto* session = new (std::nothrow) TlsSession;
    if (!session) {
        *error = {TlsFailure::Handshake, ENOMEM};
        return nullptr;
    }
    session->socket = s;
    session->waitMilliseconds = waitMilliseconds;
    const auto fail = [&](TlsError why) {
        *error = why;
        ERR_clear_error();
        delete session;
        return nullptr;
    };
    session->context = SSL_CTX_new(TLS_client_method());
    if (!session->context) return fail({TlsFailure::Handshake, ERR_GET_REASON(ERR_peek_error())});
    SSL_CTX_set_min_proto_version(session->context, TLS1_2_VERSION);
    // A server that closes without the closing alert has closed, as with plain
    // TCP: each reply is complete by its own line ends.
    SSL_CTX_set_options(session->context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(session->context);
    session->ssl = SSL_new(session->context);
    BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (!session->ssl || !bio) {
        BIO_free(bio);
        return fail({TlsFailure::Handshake, ERR_GET_REASON(ERR_peek_error())});
    }
    BIO_set_data(bio, session);
    SSL_set_bio(session->ssl, bio, bio);

    X509_VERIFY_PARAM* param = SSL_get0_param(session->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (IsIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        X509_VERIFY_PARAM_set1_host(param, host, 0);
        SSL_ctrl(session->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host));  // SSL_set_tlsext_host_name
    }
    if (SSL_connect(session->ssl) != 1) return fail(Classify(*session));
    return session;
}

int TlsSend(TlsSession* session, const char* bytes, int length, int* error) {
    if (length == 0) return 0;
    ERR_clear_error();
    session->lastSocketError = 0;
    session->sendStalled = false;
    const int n = SSL_write(session->ssl, bytes, length);
    if (n <= 0) {
        if (session->sendStalled) {
            ERR_clear_error();
            return kTlsSendStalled;
        }
        *error = FailureCode(*session, n);
        ERR_clear_error();
        return -1;
    }
    return n;
}

int TlsReceive(TlsSession* session, char* buffer, int size, int* error) {
    if (size <= 0) return 0;
    ERR_clear_error();
    session->lastSocketError = 0;
    const int n = SSL_read(session->ssl, buffer, size);
    if (n > 0) return n;
    const int kind = SSL_get_error(session->ssl, n);
    if (kind == SSL_ERROR_ZERO_RETURN ||
        (kind == SSL_ERROR_SYSCALL && session->lastSocketError == 0)) {
        ERR_clear_error();
        return 0;  // a closing alert, or the server just closed
    }
    *error = FailureCode(*session, n);
    ERR_clear_error();
    return -1;
}

int TlsPending(TlsSession* session) {
    if (SSL_pending(session->ssl) > 0) return SSL_pending(session->ssl);
    // Takes in the records that have arrived (session tickets, say) without
    // waiting for more, so that a ticket never passes for a reply.
    session->withoutWaiting = true;
    char byte = 0;
    SSL_peek(session->ssl, &byte, 1);
    session->withoutWaiting = false;
    ERR_clear_error();
    return SSL_pending(session->ssl);
}

void TlsClose(TlsSession* session) {
    if (!session) return;
    // The closing alert only, when there is room for it; the answer is not
    // waited for.
    session->waitMilliseconds = 0;
    session->stallMilliseconds = 0;
    SSL_shutdown(session->ssl);
    ERR_clear_error();
    delete session;
}

}  // namespace unix_impl
}  // namespace quor::sys
