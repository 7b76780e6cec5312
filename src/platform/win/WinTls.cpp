// TLS client sessions with Schannel (secur32) and the system's certificate
// store (crypt32): TLS 1.2, validated by hand (SCH_CRED_MANUAL_CRED_VALIDATION)
// with CertGetCertificateChain and CertVerifyCertificateChainPolicy
// (CERT_CHAIN_POLICY_SSL and the host name). A chain with any trust error is
// refused even when the policy lets it pass (Wine's policy accepts partial
// chains). The records travel through the table's send, recv and select; no
// call waits for the server: each takes what has arrived, and the caller
// waits on the socket.
//
// One credentials handle serves the whole process, so that Schannel's own
// session cache (kept per credentials and server name) resumes sessions; it
// is released when the library is unloaded.
#define SECURITY_WIN32
#include "platform/WindowsHeaders.h"

#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/ReentrantLock.h"
#include "platform/SystemCalls.h"
#include "platform/TlsTransport.h"

namespace quor::sys {

struct TlsSession {
    Socket socket = kInvalidSocket;
    std::string host;
    // How long a send waits for room; 0 once a send stalled: the server
    // reads no more, and neither QUIT nor the closing alert waits.
    Dword stallMilliseconds = kSendStallMilliseconds;
    CredHandle credentials{};  // the process's, not owned
    CtxtHandle context{};
    bool haveContext = false;
    bool needMore = false;     // the handshake needs more records than are held
    bool established = false;  // the handshake is complete and checked
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> incoming;  // records received, not yet decrypted
    size_t incomingUsed = 0;
    std::vector<char> plain;  // decrypted, not yet taken
    size_t plainStart = 0;

    ~TlsSession() {
        if (haveContext) ::DeleteSecurityContext(&context);
    }
};

namespace win_tls {
namespace {

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr size_t kRecordRoom = 16 * 1024 + 512;

// Sends all bytes within the session's stall limit; -1 with the socket's
// code, or kTlsSendStalled.
int SendRecord(TlsSession& session, const char* bytes, int length, int* error) {
    int sent = 0;
    const SendOutcome outcome =
        SendWithin(session.socket, bytes, length, session.stallMilliseconds, &sent, error);
    if (outcome == SendOutcome::Stalled) {
        session.stallMilliseconds = 0;
        return kTlsSendStalled;
    }
    return outcome == SendOutcome::Sent ? length : -1;
}

// Sends and frees the token a context call produced.
bool SendToken(TlsSession& session, SecBuffer& token, int* error) {
    bool ok = true;
    if (token.pvBuffer && token.cbBuffer > 0) {
        ok = SendRecord(session, static_cast<const char*>(token.pvBuffer),
                        static_cast<int>(token.cbBuffer), error) >= 0;
    }
    if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return ok;
}

// The process's credentials handle, acquired at the first session.
class SharedCredentials {
public:
    ~SharedCredentials() {
        if (have_) ::FreeCredentialsHandle(&handle_);
    }
    SECURITY_STATUS Get(CredHandle& out) {
        const ReentrantLock::Guard hold(lock_);
        if (!have_) {
            SCHANNEL_CRED settings{};
            settings.dwVersion = SCHANNEL_CRED_VERSION;
            settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
            TimeStamp expiry{};
            const SECURITY_STATUS status = ::AcquireCredentialsHandleA(
                nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                &settings, nullptr, nullptr, &handle_, &expiry);
            if (status != SEC_E_OK) return status;
            have_ = true;
        }
        out = handle_;
        return SEC_E_OK;
    }

private:
    // Not std::mutex: the DLLs' C++ runtime (win32 thread model) has none.
    ReentrantLock lock_;
    CredHandle handle_{};
    bool have_ = false;
};

SharedCredentials& Credentials() {
    static SharedCredentials credentials;
    return credentials;
}

// Receives, without waiting, more records after what is held: the count, 0
// when the server closed, -1 on failure with the socket's code in *error
// (kErrorWouldBlock when nothing has arrived).
int ReceiveMore(TlsSession& session, bool* arrived, int* error) {
    if (session.incoming.size() - session.incomingUsed < 4096) {
        session.incoming.resize(session.incoming.size() + kRecordRoom);
    }
    auto& calls = SystemCalls();
    const int n = calls.recv(session.socket, session.incoming.data() + session.incomingUsed,
                             static_cast<int>(session.incoming.size() - session.incomingUsed), 0);
    if (n > 0) {
        session.incomingUsed += static_cast<size_t>(n);
        *arrived = true;
    }
    if (n == kSocketError) *error = calls.WSAGetLastError();
    return n;
}

// Keeps only the last `extra` bytes of what is held.
void KeepExtra(TlsSession& session, const SecBuffer& buffer) {
    if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
        std::memmove(session.incoming.data(),
                     session.incoming.data() + session.incomingUsed - buffer.cbBuffer,
                     buffer.cbBuffer);
        session.incomingUsed = buffer.cbBuffer;
    } else {
        session.incomingUsed = 0;
    }
}

TlsError Failure(TlsFailure reason, long code) { return {reason, static_cast<int>(code)}; }

// The first token, the ClientHello: made and sent at the first step.
TlsStep StartHandshake(TlsSession& session, TlsError& failure) {
    SEC_CHAR* target = const_cast<SEC_CHAR*>(session.host.c_str());
    ULONG attributes = 0;
    TimeStamp expiry{};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    const SECURITY_STATUS status =
        ::InitializeSecurityContextA(&session.credentials, nullptr, target, kContextFlags, 0, 0,
                                     nullptr, 0, &session.context, &outDesc, &attributes, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer) ::FreeContextBuffer(out.pvBuffer);
        failure = Failure(TlsFailure::Handshake, status);
        return TlsStep::Failed;
    }
    session.haveContext = true;
    session.needMore = true;
    int error = 0;
    if (!SendToken(session, out, &error)) {
        failure = Failure(TlsFailure::Handshake, error);
        return TlsStep::Failed;
    }
    return TlsStep::Waiting;
}

// Goes on with the records that have arrived, until the handshake is done
// or needs what has not arrived.
TlsStep ContinueHandshake(TlsSession& session, bool* arrived, TlsError& failure) {
    SEC_CHAR* target = const_cast<SEC_CHAR*>(session.host.c_str());
    int error = 0;
    for (;;) {
        if (session.needMore || session.incomingUsed == 0) {
            const int n = ReceiveMore(session, arrived, &error);
            if (n == kSocketError && error == kErrorWouldBlock) return TlsStep::Waiting;
            if (n <= 0) {
                failure = Failure(TlsFailure::Handshake, n == 0 ? WSAECONNRESET : error);
                return TlsStep::Failed;
            }
            session.needMore = false;
        }
        SecBuffer in[2] = {{static_cast<unsigned long>(session.incomingUsed), SECBUFFER_TOKEN,
                            session.incoming.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        TimeStamp expiry{};
        SECURITY_STATUS status = ::InitializeSecurityContextA(
            &session.credentials, &session.context, target, kContextFlags, 0, 0, &inDesc, 0,
            nullptr, &outDesc, &attributes, &expiry);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (out.pvBuffer) ::FreeContextBuffer(out.pvBuffer);
            session.needMore = true;
            continue;
        }
        const bool tokenOk = SendToken(session, out, &error);
        if (FAILED(status)) {
            failure = Failure(status == SEC_E_UNSUPPORTED_FUNCTION ? TlsFailure::OldProtocol
                                                                   : TlsFailure::Handshake,
                              status);
            return TlsStep::Failed;
        }
        if (!tokenOk) {
            failure = Failure(TlsFailure::Handshake, error);
            return TlsStep::Failed;
        }
        KeepExtra(session, in[1]);
        if (status == SEC_E_OK) return TlsStep::Done;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // Asked for a client certificate: go on without one.
            session.needMore = false;
            continue;
        }
        if (status != SEC_I_CONTINUE_NEEDED) {
            failure = Failure(TlsFailure::Handshake, status);
            return TlsStep::Failed;
        }
        // Without left-over records the next step needs more from the server.
        session.needMore = session.incomingUsed == 0;
    }
}

// The protocol agreed on must be TLS 1.2 or later.
bool CheckProtocol(TlsSession& session, TlsError& failure) {
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS status =
        ::QueryContextAttributesA(&session.context, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) {
        failure = Failure(TlsFailure::Handshake, status);
        return false;
    }
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
        failure = Failure(TlsFailure::OldProtocol, static_cast<long>(info.dwProtocol));
        return false;
    }
    return true;
}

TlsFailure PolicyReason(DWORD error) {
    switch (error) {
        case static_cast<DWORD>(CERT_E_EXPIRED): return TlsFailure::Expired;
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return TlsFailure::WrongHost;
        default: return TlsFailure::Untrusted;
    }
}

// The server's chain against the system's trust store and the host name.
bool CheckCertificate(TlsSession& session, const char* host, TlsError& failure) {
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS status =
        ::QueryContextAttributesA(&session.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK || !certificate) {
        failure = Failure(TlsFailure::Untrusted, status);
        return false;
    }
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                   &chainPara, 0, nullptr, &chain)) {
        failure = Failure(TlsFailure::Untrusted, static_cast<long>(::GetLastError()));
        ::CertFreeCertificateContext(certificate);
        return false;
    }

    const int wideLength = ::MultiByteToWideChar(CP_ACP, 0, host, -1, nullptr, 0);
    std::wstring wideHost(wideLength > 0 ? static_cast<size_t>(wideLength) : 1, L'\0');
    if (wideLength > 0) ::MultiByteToWideChar(CP_ACP, 0, host, -1, wideHost.data(), wideLength);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wideHost.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    bool ok = true;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara,
                                            &policyStatus)) {
        failure = Failure(TlsFailure::Untrusted, static_cast<long>(::GetLastError()));
        ok = false;
    } else if (policyStatus.dwError != 0) {
        failure =
            Failure(PolicyReason(policyStatus.dwError), static_cast<long>(policyStatus.dwError));
        ok = false;
    } else if (const DWORD trust = chain->TrustStatus.dwErrorStatus; trust != 0) {
        failure = Failure(
            (trust & CERT_TRUST_IS_NOT_TIME_VALID) ? TlsFailure::Expired : TlsFailure::Untrusted,
            static_cast<long>(trust));
        ok = false;
    }
    ::CertFreeCertificateChain(chain);
    ::CertFreeCertificateContext(certificate);
    return ok;
}

// Decrypts the first whole record held into `plain`. SEC_E_INCOMPLETE_MESSAGE
// when no whole record is held.
SECURITY_STATUS DecryptHeld(TlsSession& session) {
    if (session.incomingUsed == 0) return SEC_E_INCOMPLETE_MESSAGE;
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(session.incomingUsed), SECBUFFER_DATA, session.incoming.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&session.context, &desc, 0, nullptr);
    if (status != SEC_E_OK) return status;
    SecBuffer* extra = nullptr;
    for (SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
            const char* data = static_cast<const char*>(buffer.pvBuffer);
            session.plain.erase(session.plain.begin(),
                                session.plain.begin() + static_cast<long>(session.plainStart));
            session.plainStart = 0;
            session.plain.insert(session.plain.end(), data, data + buffer.cbBuffer);
        }
        if (buffer.BufferType == SECBUFFER_EXTRA) extra = &buffer;
    }
    if (extra) {
        KeepExtra(session, *extra);
    } else {
        session.incomingUsed = 0;
    }
    return SEC_E_OK;
}

int TakePlain(TlsSession& session, char* buffer, int size) {
    const size_t held = session.plain.size() - session.plainStart;
    const size_t n = held < static_cast<size_t>(size) ? held : static_cast<size_t>(size);
    std::memcpy(buffer, session.plain.data() + session.plainStart, n);
    session.plainStart += n;
    return static_cast<int>(n);
}

}  // namespace

TlsSession* TlsConnect(Socket s, const char* host, int, TlsError* error) {
    auto* session = new (std::nothrow) TlsSession;
    if (!session) {
        *error = Failure(TlsFailure::Handshake, static_cast<long>(SEC_E_INSUFFICIENT_MEMORY));
        return nullptr;
    }
    session->socket = s;
    session->host = host;
    const SECURITY_STATUS status = Credentials().Get(session->credentials);
    if (status != SEC_E_OK) {
        *error = Failure(TlsFailure::Handshake, status);
        delete session;
        return nullptr;
    }
    return session;
}

TlsStep TlsHandshake(TlsSession* session, Dword sendWaitMilliseconds, bool* arrived,
                     TlsError* error) {
    *arrived = false;
    const Dword stall = session->stallMilliseconds;
    if (sendWaitMilliseconds < stall) session->stallMilliseconds = sendWaitMilliseconds;
    TlsError failure;
    TlsStep step = session->haveContext ? TlsStep::Waiting : StartHandshake(*session, failure);
    if (step == TlsStep::Waiting) step = ContinueHandshake(*session, arrived, failure);
    // A send that stalled failed the handshake; else later sends wait as usual.
    if (step != TlsStep::Failed) session->stallMilliseconds = stall;
    if (step == TlsStep::Done) {
        // The checks run on every connection, resumed or not.
        if (CheckProtocol(*session, failure) &&
            CheckCertificate(*session, session->host.c_str(), failure)) {
            const SECURITY_STATUS status = ::QueryContextAttributesA(
                &session->context, SECPKG_ATTR_STREAM_SIZES, &session->sizes);
            if (status == SEC_E_OK) {
                session->established = true;
                return TlsStep::Done;
            }
            failure = Failure(TlsFailure::Handshake, status);
        }
        step = TlsStep::Failed;
    }
    if (step == TlsStep::Failed) *error = failure;
    return step;
}

int TlsSend(TlsSession* session, const char* bytes, int length, int* error) {
    const SecPkgContext_StreamSizes& sizes = session->sizes;
    std::vector<char> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    int sent = 0;
    while (sent < length) {
        const unsigned long chunk =
            static_cast<unsigned long>(length - sent) < sizes.cbMaximumMessage
                ? static_cast<unsigned long>(length - sent)
                : sizes.cbMaximumMessage;
        std::memcpy(record.data() + sizes.cbHeader, bytes + sent, chunk);
        SecBuffer buffers[4] = {
            {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {chunk, SECBUFFER_DATA, record.data() + sizes.cbHeader},
            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + chunk},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = ::EncryptMessage(&session->context, 0, &desc, 0);
        if (status != SEC_E_OK) {
            *error = static_cast<int>(status);
            return -1;
        }
        const int total =
            static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        const int result = SendRecord(*session, record.data(), total, error);
        if (result < 0) return result;
        sent += static_cast<int>(chunk);
    }
    return length;
}

int TlsReceive(TlsSession* session, char* buffer, int size, bool* arrived, int* error) {
    *arrived = false;
    if (size <= 0) return 0;
    for (;;) {
        if (session->plain.size() > session->plainStart) return TakePlain(*session, buffer, size);
        const SECURITY_STATUS status = DecryptHeld(*session);
        if (status == SEC_E_OK) continue;
        if (status == SEC_I_CONTEXT_EXPIRED) return 0;  // the server's closing alert
        if (status != SEC_E_INCOMPLETE_MESSAGE) {
            *error = static_cast<int>(status);
            return -1;
        }
        const int n = ReceiveMore(*session, arrived, error);
        if (n == kSocketError && *error == kErrorWouldBlock) return kTlsNothingYet;
        if (n <= 0) return n;
    }
}

int TlsPending(TlsSession* session) {
    // Whole records held are decrypted; one that ends the session, or does
    // not decrypt, is for TlsReceive to report.
    while (session->plain.size() == session->plainStart && session->incomingUsed > 0) {
        const SECURITY_STATUS status = DecryptHeld(*session);
        if (status == SEC_E_INCOMPLETE_MESSAGE) break;
        if (status != SEC_E_OK) return 1;
    }
    return static_cast<int>(session->plain.size() - session->plainStart);
}

void TlsClose(TlsSession* session) {
    if (!session) return;
    if (!session->established) {
        delete session;
        return;
    }
    session->stallMilliseconds = 0;  // the closing alert only when there is room for it
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (::ApplyControlToken(&session->context, &controlDesc) == SEC_E_OK) {
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status = ::InitializeSecurityContextA(
            &session->credentials, &session->context, nullptr, kContextFlags, 0, 0, nullptr, 0,
            nullptr, &outDesc, &attributes, &expiry);
        int error = 0;
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            SendToken(*session, out, &error);
        } else if (out.pvBuffer) {
            ::FreeContextBuffer(out.pvBuffer);
        }
    }
    delete session;
}

}  // namespace win_tls
}  // namespace quor::sys
