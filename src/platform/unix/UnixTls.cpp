// TLS client sessions with OpenSSL: the system's trust store (with OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR), host-name verification, TLS 1.2 or later.
// The records travel through a BIO of our own over the table's send, recv
// and select: its reads take only what has arrived, so the caller waits on
// the socket and owns every time limit, and no write raises SIGPIPE.
//
// One SSL_CTX serves the whole process: it is built at the first session,
// with the trust store loaded once, and built again when SSL_CERT_FILE or
// SSL_CERT_DIR has changed since. It keeps one session per server (host and
// port) for resumption: a TLS 1.3 ticket or a TLS 1.2 session.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/TlsTransport.h"
#include "platform/unix/UnixCalls.h"

namespace quor::sys {

struct TlsSession {
    SSL* ssl = nullptr;
    Socket socket = kInvalidSocket;
    std::string server;        // "host:port", the key of the session cache
    int lastSocketError = 0;   // of the last failed send or receive under the BIO
    bool sendStalled = false;  // the last failed send under the BIO took no byte in time
    bool arrived = false;      // bytes came off the socket in the current call
    bool established = false;  // the handshake is complete
    // How long a send under the BIO waits for room; 0 once a send stalled:
    // the server reads no more, and neither QUIT nor the closing alert waits.
    Dword stallMilliseconds = kSendStallMilliseconds;
    ~TlsSession() { SSL_free(ssl); }  // frees the BIO too
};

namespace unix_impl {
namespace {

// The most servers whose sessions are kept.
constexpr size_t kMaxKeptSessions = 64;

// The process's context and its session cache.
class SharedContext {
public:
    ~SharedContext() {
        Forget();
        SSL_CTX_free(context_);
    }

    // A new SSL of the current context, with the session kept for `server`
    // when there is one; null when no context can be built.
    SSL* NewSsl(const std::string& server) {
        const std::lock_guard<std::mutex> hold(lock_);
        std::optional<std::string> file = Variable(X509_get_default_cert_file_env());
        std::optional<std::string> dir = Variable(X509_get_default_cert_dir_env());
        if (!context_ || file != certFile_ || dir != certDir_) {
            SSL_CTX* fresh = Build();
            if (!fresh) return nullptr;
            // Sessions of the old context were checked against the old store.
            Forget();
            SSL_CTX_free(context_);  // sessions in flight hold their own reference
            context_ = fresh;
            certFile_ = std::move(file);
            certDir_ = std::move(dir);
        }
        SSL* ssl = SSL_new(context_);
        if (!ssl) return nullptr;
        if (const auto kept = sessions_.find(server); kept != sessions_.end()) {
            // A copy of its own: OpenSSL changes a connection's session as
            // it goes, and the kept one may be replaced by another thread.
            SSL_SESSION* copy = SSL_SESSION_dup(kept->second);
            if (copy) SSL_set_session(ssl, copy);  // takes its own reference
            SSL_SESSION_free(copy);
        }
        return ssl;
    }

    // Keeps a copy of `session`, the connection's own, for the server of
    // `ssl`, unless `ssl` belongs to a context no longer current.
    void Keep(SSL* ssl, const SSL_SESSION* session) {
        const auto* owner = static_cast<const TlsSession*>(SSL_get_app_data(ssl));
        if (!owner || !SSL_SESSION_is_resumable(session)) return;
        SSL_SESSION* copy = SSL_SESSION_dup(session);
        if (!copy) return;
        const std::lock_guard<std::mutex> hold(lock_);
        if (SSL_get_SSL_CTX(ssl) != context_) {
            SSL_SESSION_free(copy);
            return;
        }
        if (sessions_.size() >= kMaxKeptSessions && !sessions_.count(owner->server)) {
            // A process that writes to many servers keeps a bounded number.
            SSL_SESSION_free(sessions_.begin()->second);
            sessions_.erase(sessions_.begin());
        }
        SSL_SESSION*& slot = sessions_[owner->server];
        SSL_SESSION_free(slot);
        slot = copy;
    }

    // Drops the session kept for `server`: its handshake failed.
    void Drop(const std::string& server) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (const auto kept = sessions_.find(server); kept != sessions_.end()) {
            SSL_SESSION_free(kept->second);
            sessions_.erase(kept);
        }
    }

private:
    static std::optional<std::string> Variable(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    static int NewSession(SSL* ssl, SSL_SESSION* session);

    static SSL_CTX* Build() {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (!context) return nullptr;
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        // A server that closes without the closing alert has closed, as with
        // plain TCP: each reply is complete by its own line ends.
        SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(context);
        // Each certificate of the store works out what its extensions say
        // at its first use; done here, before any thread shares the store.
        const STACK_OF(X509_OBJECT)* objects =
            X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
        for (int k = 0; k < sk_X509_OBJECT_num(objects); ++k) {
            if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, k)))
                X509_check_purpose(certificate, -1, 0);
        }
        // The client's cache is ours (sessions_), keyed by server.
        SSL_CTX_set_session_cache_mode(context,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context, NewSession);
        return context;
    }

    void Forget() {
        for (auto& kept : sessions_) SSL_SESSION_free(kept.second);
        sessions_.clear();
    }

    std::mutex lock_;
    SSL_CTX* context_ = nullptr;
    std::optional<std::string> certFile_, certDir_;  // as the context was built with them
    std::map<std::string, SSL_SESSION*> sessions_;
};

SharedContext& Shared() {
    // OpenSSL first, so that its own clean-up at exit comes after ours.
    static const bool initialised = OPENSSL_init_ssl(0, nullptr) == 1;
    static SharedContext shared;
    (void)initialised;
    return shared;
}

int SharedContext::NewSession(SSL* ssl, SSL_SESSION* session) {
    Shared().Keep(ssl, session);
    return 0;  // the connection's own reference stays OpenSSL's
}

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

// Takes what has arrived and never waits: "retry" when nothing has.
int BioRead(BIO* bio, char* buffer, int size) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto& calls = SystemCalls();
    const int n = calls.recv(session->socket, buffer, size, 0);
    if (n > 0) {
        session->arrived = true;
        return n;
    }
    if (n == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    }
    const int error = calls.WSAGetLastError();
    if (error == kErrorWouldBlock) {
        BIO_set_retry_read(bio);
    } else {
        session->lastSocketError = error;
    }
    return -1;
}

long BioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default: return 0;
    }
}

// The BIO method of every session's socket: made at the first session, freed
// when the library is unloaded (or the process ends), after every session.
class SocketBioMethod {
public:
    SocketBioMethod()
        : method_(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor socket")) {
        if (!method_) return;
        BIO_meth_set_write(method_, BioWrite);
        BIO_meth_set_read(method_, BioRead);
        BIO_meth_set_ctrl(method_, BioControl);
        BIO_meth_set_create(method_, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
    }
    ~SocketBioMethod() { BIO_meth_free(method_); }
    SocketBioMethod(const SocketBioMethod&) = delete;
    SocketBioMethod& operator=(const SocketBioMethod&) = delete;

    BIO_METHOD* Get() const { return method_; }

private:
    BIO_METHOD* method_;
};

BIO_METHOD* SocketMethod() {
    // After OpenSSL's start (Shared), so that it is freed before OpenSSL's
    // own clean-up at exit.
    Shared();
    static const SocketBioMethod method;
    return method.Get();
}

bool IsIpAddress(const char* host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

// The reason for a chain that did not verify.
TlsError VerifyFailure(long verify) {
    TlsError error;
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

// The reason of a failed handshake: the chain's verification result when
// there is one, else OpenSSL's first queued error.
TlsError Classify(const TlsSession& session) {
    const long verify = SSL_get_verify_result(session.ssl);
    if (verify != X509_V_OK) return VerifyFailure(verify);
    TlsError error;
    const unsigned long queued = ERR_peek_error();
    if (queued == 0) {
        // No OpenSSL error: the socket failed or the server closed.
        error.reason = TlsFailure::Handshake;
        error.code = session.lastSocketError ? session.lastSocketError : ECONNRESET;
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

// A resumed session brings no certificate: the chain kept from its full
// handshake is verified again, against today's store, time and host name,
// as a full handshake would verify it.
TlsError CheckResumed(const TlsSession& session) {
    X509* leaf = SSL_get0_peer_certificate(session.ssl);
    if (!leaf) return {TlsFailure::Untrusted, X509_V_ERR_UNSPECIFIED};
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    if (!check) return {TlsFailure::Handshake, ENOMEM};
    long verify = X509_V_ERR_UNSPECIFIED;
    if (X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(session.ssl)), leaf,
                            SSL_get_peer_cert_chain(session.ssl)) == 1 &&
        X509_STORE_CTX_set_default(check, "ssl_server") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), SSL_get0_param(session.ssl)) ==
            1) {
        verify = X509_verify_cert(check) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check);
    }
    X509_STORE_CTX_free(check);
    return verify == X509_V_OK ? TlsError{} : VerifyFailure(verify);
}

// The code of a failed read or write: the socket's when the socket failed.
int FailureCode(const TlsSession& session, int result) {
    const int kind = SSL_get_error(session.ssl, result);
    if (kind == SSL_ERROR_SYSCALL && session.lastSocketError) return session.lastSocketError;
    const unsigned long queued = ERR_peek_error();
    return queued ? ERR_GET_REASON(queued) : kind;
}

}  // namespace

TlsSession* TlsConnect(Socket s, const char* host, int port, TlsError* error) {
    ERR_clear_error();
    auto* session = new (std::nothrow) TlsSession;
    if (!session) {
        *error = {TlsFailure::Handshake, ENOMEM};
        return nullptr;
    }
    session->socket = s;
    session->server = std::string(host) + ":" + std::to_string(port);
    session->ssl = Shared().NewSsl(session->server);
    BIO* bio = session->ssl && SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        const unsigned long queued = ERR_peek_error();
        *error = {TlsFailure::Handshake, queued ? ERR_GET_REASON(queued) : ENOMEM};
        ERR_clear_error();
        delete session;
        return nullptr;
    }
    BIO_set_data(bio, session);
    SSL_set_bio(session->ssl, bio, bio);
    SSL_set_app_data(session->ssl, session);
    SSL_set_connect_state(session->ssl);

    X509_VERIFY_PARAM* param = SSL_get0_param(session->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (IsIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        X509_VERIFY_PARAM_set1_host(param, host, 0);
        SSL_ctrl(session->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host));  // SSL_set_tlsext_host_name
    }
    return session;
}

TlsStep TlsHandshake(TlsSession* session, Dword sendWaitMilliseconds, bool* arrived,
                     TlsError* error) {
    ERR_clear_error();
    session->lastSocketError = 0;
    session->arrived = false;
    session->sendStalled = false;
    const Dword stall = session->stallMilliseconds;
    if (sendWaitMilliseconds < stall) session->stallMilliseconds = sendWaitMilliseconds;
    const int result = SSL_connect(session->ssl);
    *arrived = session->arrived;
    // A send that stalled failed the handshake; else later sends wait as usual.
    if (!session->sendStalled) session->stallMilliseconds = stall;
    if (result == 1) {
        const TlsError resumed =
            SSL_session_reused(session->ssl) ? CheckResumed(*session) : TlsError{};
        if (resumed.reason == TlsFailure::None) {
            session->established = true;
            return TlsStep::Done;
        }
        *error = resumed;
    } else if (SSL_get_error(session->ssl, result) == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return TlsStep::Waiting;
    } else {
        *error = Classify(*session);
    }
    ERR_clear_error();
    Shared().Drop(session->server);
    return TlsStep::Failed;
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

int TlsReceive(TlsSession* session, char* buffer, int size, bool* arrived, int* error) {
    *arrived = false;
    if (size <= 0) return 0;
    ERR_clear_error();
    session->lastSocketError = 0;
    session->arrived = false;
    const int n = SSL_read(session->ssl, buffer, size);
    *arrived = session->arrived;
    if (n > 0) return n;
    const int kind = SSL_get_error(session->ssl, n);
    if (kind == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return kTlsNothingYet;
    }
    if (kind == SSL_ERROR_ZERO_RETURN ||
        (kind == SSL_ERROR_SYSCALL && session->lastSocketError == 0)) {
        ERR_clear_error();
        return 0;  // a closing alert, or the server just closed
    }
    *error = FailureCode(*session, n);
    ERR_clear_error();
    return -1;
}

int TlsPending(TlsSession* session) { return SSL_pending(session->ssl); }

void TlsClose(TlsSession* session) {
    if (!session) return;
    if (session->established) {
        // The closing alert only, when there is room for it; the answer is
        // not waited for.
        session->stallMilliseconds = 0;
        SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    delete session;
}

}  // namespace unix_impl
}  // namespace quor::sys
