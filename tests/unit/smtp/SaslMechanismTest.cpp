// The mechanisms an AUTH line offers, their names, and the choice among them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "smtp/SaslMechanism.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

using M = SaslMechanism;

TEST(SaslMechanismTest, ChooseSaslMechanismTakesTheFirstOfThePreferenceOrOnlyTheOneAskedFor) {
    const struct {
        const char* offered;  // the words of the AUTH line
        const char* requested;
        std::optional<M> chosen;
    } cases[] = {
        {"PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256", "", M::ScramSha256},
        {"CRAM-MD5 SCRAM-SHA-1 PLAIN", "", M::ScramSha1},
        {"LOGIN PLAIN CRAM-MD5", "", M::Plain},
        {"CRAM-MD5 LOGIN", "", M::Login},
        {"CRAM-MD5", "", M::CramMd5},
        {"cram-md5 gssapi", "", M::CramMd5},
        // The bearer tokens only when asked for.
        {"XOAUTH2 OAUTHBEARER", "", std::nullopt},
        {"GSSAPI NTLM SCRAM-SHA-256-PLUS", "", std::nullopt},
        {"", "", std::nullopt},
        {"XOAUTH2 PLAIN", "xoauth2", M::XOAuth2},
        {"PLAIN OAUTHBEARER", "OAuthBearer", M::OAuthBearer},
        {"SCRAM-SHA-256 PLAIN", "PLAIN", M::Plain},
        {"SCRAM-SHA-256 PLAIN CRAM-MD5", "Cram-MD5", M::CramMd5},
        {"SCRAM-SHA-256 PLAIN", "LOGIN", std::nullopt},
        {"SCRAM-SHA-1", "SCRAM-SHA-256", std::nullopt},
    };
    for (const auto& c : cases) {
        const SaslMechanismSet offered = SaslMechanismSet::FromAuthWords(T(c.offered));
        std::optional<M> requested;
        if (*c.requested) {
            requested = ParseSaslMechanism(T(c.requested));
            ASSERT_TRUE(requested) << c.requested;
        }
        EXPECT_EQ(ChooseSaslMechanism(offered, requested), c.chosen)
            << c.offered << " / " << c.requested;
    }
}

TEST(SaslMechanismTest, ParseSaslMechanismKnowsEachNameInAnyCaseAndNoOther) {
    for (const M m : {M::ScramSha256, M::ScramSha1, M::Plain, M::Login, M::CramMd5, M::XOAuth2,
                      M::OAuthBearer}) {
        const tstring name = SaslMechanismName(m);
        EXPECT_EQ(ParseSaslMechanism(name), m) << Utf8(name);
        tstring lower = name;
        for (tchar& c : lower) c = c >= QT('A') && c <= QT('Z') ? static_cast<tchar>(c + 32) : c;
        EXPECT_EQ(ParseSaslMechanism(lower), m) << Utf8(lower);
    }
    for (const char* other : {"", "SCRAM-SHA-256-PLUS", "PLAINX", "CRAM", "GSSAPI", " PLAIN"})
        EXPECT_EQ(ParseSaslMechanism(T(other)), std::nullopt) << other;
}

}  // namespace
}  // namespace quor::test
