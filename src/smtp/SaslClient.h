// One login exchange of one mechanism, in bytes and without I/O: what the
// client sends first, what it answers to each challenge (the server's 334
// text, Base64-decoded), and what reply comes next. CSMTPConnection::Login
// carries the messages in Base64 over the session.
//
//   PLAIN        AUTH PLAIN <"\0user\0password">                       235
//   LOGIN        AUTH LOGIN; 334 -> user; 334 -> password              235
//   CRAM-MD5     AUTH CRAM-MD5; 334 <challenge> -> "user HEXHMAC"      235 (RFC 2195)
//   SCRAM-*      AUTH SCRAM-SHA-256 <client-first>; 334 <server-first> ->
//                <client-final>; 334 <server-final, checked> -> ""     235
//   XOAUTH2      AUTH XOAUTH2 <"user=U\1auth=Bearer T\1\1">            235
//   OAUTHBEARER  AUTH OAUTHBEARER <"n,a=U,\1auth=Bearer T\1\1">        235 (RFC 7628)
//
// A refused token gets a 334 challenge of JSON in place of the 235: it is
// kept (ErrorDetail) and answered as the mechanism asks (XOAUTH2 an empty
// line, OAUTHBEARER "\1"), and the refusal follows. The user and the secret
// (the password, or the token) are borrowed: they must outlive the client.
// Every response is a secret; the caller wipes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "smtp/SaslMechanism.h"
#include "smtp/ScramClient.h"

namespace quor {

class SaslClient {
public:
    SaslClient(SaslMechanism mechanism, std::string_view user, std::string_view secret);
    ~SaslClient();
    SaslClient(const SaslClient&) = delete;
    SaslClient& operator=(const SaslClient&) = delete;

    // The AUTH command's initial response into `out`; `hasResponse` says
    // whether there is one (LOGIN and CRAM-MD5 have none). False when it
    // cannot be made (Failure()).
    bool InitialResponse(std::string& out, bool& hasResponse);
    // The reply code that should come next: 334 while the mechanism waits
    // for a challenge, else 235.
    int ExpectedCode() const;
    // Whether a 334 may come where 235 is expected: the OAuth mechanisms'
    // error challenge, once.
    bool TakesErrorChallenge() const;
    // The answer to a challenge; false when the challenge cannot be
    // answered (Failure()).
    bool Respond(std::string_view challenge, std::string& out);
    // Whether a 235 now means the login holds: for SCRAM, only once the
    // server's signature was checked.
    bool MayComplete() const;

    // Why the last call failed (ScramClient's reasons; Failure::Crypto for
    // CRAM-MD5's HMAC).
    ScramClient::Failure Failure() const;
    // SCRAM's "e=" value, or the OAuth error challenge's JSON.
    const std::string& ErrorDetail() const;

private:
    SaslMechanism mechanism_;
    std::string_view user_;
    std::string_view secret_;
    std::unique_ptr<ScramClient> scram_;  // SCRAM only
    int step_ = 0;                        // challenges answered
    bool serverVerified_ = false;
    ScramClient::Failure failure_ = ScramClient::Failure::None;
    std::string errorDetail_;
};

}  // namespace quor
