// The client side of SCRAM (RFC 5802; SCRAM-SHA-256 by RFC 7677), without
// channel binding (the GS2 header "n,,") and without an authorisation
// identity. The messages are bytes; AUTH carries them in Base64.
//
//   ScramClient scram(HashAlgorithm::Sha256);
//   scram.ClientFirst(user, first);                 // the initial response
//   scram.ClientFinal(serverFirst, password, final); // the answer to the first challenge
//   scram.VerifyServerFinal(serverFinal);          // the server proves it knew the password
//
// The user name's "=" and "," are written "=3D" and "=2C"; the password is
// used as given (UTF-8), without SASLprep. The client nonce is Base64 of
// random bytes from the system-call table. Every secret the client holds
// (the keys, the proof, the expected server signature) is wiped when it goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/SystemCalls.h"

namespace quor {

// A saslname (RFC 5802 section 5.1): the name with "=" and "," escaped as
// "=3D" and "=2C"; SCRAM's user name and OAUTHBEARER's authorisation
// identity.
std::string SaslName(std::string_view name);

class ScramClient {
public:
    enum class Failure {
        None,
        Random,           // the system gave no random bytes for the nonce
        Crypto,           // a hash, HMAC or PBKDF2 failed
        Malformed,        // a server message that breaks the protocol
        NonceMismatch,    // the server's nonce does not begin with the client's
        Iterations,       // an iteration count of 0 or above kMaxIterations
        Extension,        // a mandatory extension ("m=") this client does not know
        ServerError,      // the server ended the exchange with "e=" (Detail())
        ServerSignature,  // the server's signature is not the one expected
    };

    // Random bytes of the client nonce (32 characters of Base64).
    static constexpr size_t kNonceBytes = 24;
    // The most PBKDF2 rounds a server may ask for: far above what servers
    // use (4096 and up to a few hundred thousand), low enough that a hostile
    // server cannot hold the client for minutes.
    static constexpr unsigned long kMaxIterations = 1000000;

    explicit ScramClient(sys::HashAlgorithm algorithm, size_t nonceBytes = kNonceBytes);
    ~ScramClient();
    ScramClient(const ScramClient&) = delete;
    ScramClient& operator=(const ScramClient&) = delete;

    // "n,,n=USER,r=NONCE" into `out`; false (Failure::Random) without a nonce.
    bool ClientFirst(std::string_view user, std::string& out);
    // From the server-first message "r=...,s=...,i=...": "c=biws,r=...,p=PROOF"
    // into `out` (a secret: the caller wipes it). False with the reason.
    bool ClientFinal(std::string_view serverFirst, std::string_view password, std::string& out);
    // The server-final message: true when it is "v=" with the expected
    // signature; false with Failure::ServerSignature, ServerError (an "e="
    // message) or Malformed.
    bool VerifyServerFinal(std::string_view serverFinal);

    Failure LastFailure() const { return failure_; }
    // The server's "e=" value after Failure::ServerError.
    const std::string& Detail() const { return detail_; }

private:
    bool Fail(Failure why) {
        failure_ = why;
        return false;
    }

    sys::HashAlgorithm algorithm_;
    size_t nonceBytes_;
    std::string clientNonce_;
    std::string clientFirstBare_;
    std::string serverSignature_;  // secret until the server has shown it
    Failure failure_ = Failure::None;
    std::string detail_;
};

}  // namespace quor
