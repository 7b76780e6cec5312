// The login mechanisms (SASL, RFC 4422) this client speaks, the set an EHLO
// AUTH line offers, and the choice among them.
//
// Without a mechanism asked for, the first offered of SCRAM-SHA-256,
// SCRAM-SHA-1, PLAIN, LOGIN and CRAM-MD5 is taken. XOAUTH2 and OAUTHBEARER
// take a bearer token for the password, so they are used only when asked
// for (";auth=NAME" in the server text).
#pragma once

#include <cstdint>
#include <optional>

#include "text/Text.h"

namespace quor {

enum class SaslMechanism : uint8_t {
    ScramSha256,
    ScramSha1,
    Plain,
    Login,
    CramMd5,
    XOAuth2,
    OAuthBearer,
};

// A set of mechanisms.
class SaslMechanismSet {
public:
    void Add(SaslMechanism mechanism) { bits_ |= Bit(mechanism); }
    bool Has(SaslMechanism mechanism) const { return (bits_ & Bit(mechanism)) != 0; }
    bool Empty() const { return bits_ == 0; }
    void AddAll(const SaslMechanismSet& other) { bits_ |= other.bits_; }

    // The mechanisms among the words of an EHLO AUTH line ("PLAIN LOGIN
    // CRAM-MD5"), in any case; other words are left out.
    static SaslMechanismSet FromAuthWords(tstring_view words);

private:
    static uint32_t Bit(SaslMechanism mechanism) { return 1u << static_cast<unsigned>(mechanism); }
    uint32_t bits_ = 0;
};

// The mechanism of a name, in any case ("scram-sha-256"); none for a name
// this client does not speak.
std::optional<SaslMechanism> ParseSaslMechanism(tstring_view name);

// The name of a mechanism as AUTH sends it ("SCRAM-SHA-256").
const tchar* SaslMechanismName(SaslMechanism mechanism);

// The mechanism to log in with: `requested` when the server offers it, else
// (nothing requested) the first offered in the order of preference. None
// when the requested one, or every one of the order, is not offered.
std::optional<SaslMechanism> ChooseSaslMechanism(const SaslMechanismSet& offered,
                                                 std::optional<SaslMechanism> requested);

}  // namespace quor
