// The messages of each mechanism, as bytes: PLAIN, LOGIN, CRAM-MD5 with the
// example of RFC 2195, XOAUTH2 and OAUTHBEARER with their error challenge,
// and SCRAM's order of steps.
#include <gtest/gtest.h>

#include <string>

#include "SaslTestSupport.h"
#include "smtp/SaslClient.h"

namespace quor::test {
namespace {

using M = SaslMechanism;
using namespace std::string_literals;

TEST(SaslClientTest, EachMechanismSendsItsMessagesAndExpectsItsReplies) {
    struct Step {
        int expected;           // the code expected before the challenge
        std::string challenge;  // decoded
        std::string response;
    };
    const struct {
        M mechanism;
        const char* user;
        const char* secret;
        bool hasInitial;
        std::string initial;
        std::vector<Step> steps;
    } cases[] = {
        {M::Plain, "ann", "pw", true, "\0ann\0pw"s, {}},
        {M::Login, "ann", "pw", false, "", {{334, "Username:", "ann"}, {334, "Password:", "pw"}}},
        // RFC 2195's example.
        {M::CramMd5,
         "tim",
         "tanstaaftanstaaf",
         false,
         "",
         {{334, "<1896.697170952@postoffice.reston.mci.net>",
           "tim b913a602c7eda7a495b4e6e7334d3890"}}},
        {M::XOAuth2, "ann@example.test", "ya29.tok", true,
         "user=ann@example.test\x01" "auth=Bearer ya29.tok\x01\x01", {}},
        {M::OAuthBearer, "a=b,c", "tok", true, "n,a=a=3Db=2Cc,\x01" "auth=Bearer tok\x01\x01", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        SaslClient client(c.mechanism, c.user, c.secret);
        std::string out;
        bool hasInitial = false;
        ASSERT_TRUE(client.InitialResponse(out, hasInitial));
        EXPECT_EQ(hasInitial, c.hasInitial);
        EXPECT_EQ(out, c.initial);
        for (const Step& step : c.steps) {
            EXPECT_EQ(client.ExpectedCode(), step.expected);
            ASSERT_TRUE(client.Respond(step.challenge, out));
            EXPECT_EQ(out, step.response);
        }
        EXPECT_EQ(client.ExpectedCode(), 235);
        EXPECT_TRUE(client.MayComplete());
    }
}

// A refused token comes back as a challenge of JSON where 235 was expected:
// it is kept and answered (XOAUTH2 with nothing, OAUTHBEARER with "\1"),
// once; PLAIN takes no challenge at all.
TEST(SaslClientTest, TheOAuthMechanismsAnswerTheirErrorChallengeOnce) {
    const std::string json = R"({"status":"invalid_token","scope":"mail"})";
    for (const auto& [mechanism, answer] :
         {std::pair{M::XOAuth2, ""s}, std::pair{M::OAuthBearer, "\x01"s}}) {
        SaslClient client(mechanism, "ann", "tok");
        std::string out;
        bool hasInitial = false;
        ASSERT_TRUE(client.InitialResponse(out, hasInitial));
        EXPECT_EQ(client.ExpectedCode(), 235);
        EXPECT_TRUE(client.TakesErrorChallenge());
        ASSERT_TRUE(client.Respond(json, out));
        EXPECT_EQ(out, answer);
        EXPECT_EQ(client.ErrorDetail(), json);
        EXPECT_FALSE(client.TakesErrorChallenge());
    }
    SaslClient plain(M::Plain, "ann", "pw");
    EXPECT_FALSE(plain.TakesErrorChallenge());
    std::string out;
    EXPECT_FALSE(plain.Respond("anything", out));
}

// SCRAM: 334 twice, and a 235 believed only once the server's signature
// has been checked.
TEST(SaslClientTest, ScramMayCompleteOnlyAfterTheServerSignature) {
    const ChosenRandom random("fyko+d2lbbFgONRv9qkxdawL");
    // The client's own nonce is 32 characters: repeated bytes of the one above.
    SaslClient client(M::ScramSha1, "user", "pencil");
    std::string first;
    bool hasInitial = false;
    ASSERT_TRUE(client.InitialResponse(first, hasInitial));
    ASSERT_EQ(first.substr(0, 12), "n,,n=user,r=");
    const std::string nonce = first.substr(12);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(client.ExpectedCode(), 334);
    EXPECT_FALSE(client.MayComplete());
    std::string final;
    ASSERT_TRUE(client.Respond("r=" + nonce + "srv,s=QSXCR+Q6sek8bf92,i=4096", final));
    EXPECT_EQ(final.rfind("c=biws,r=" + nonce + "srv,p=", 0), 0u) << final;
    EXPECT_EQ(client.ExpectedCode(), 334);
    EXPECT_FALSE(client.MayComplete());
    std::string empty = "x";
    EXPECT_FALSE(client.Respond("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", empty));
    EXPECT_EQ(client.Failure(), ScramClient::Failure::ServerSignature);
    EXPECT_FALSE(client.MayComplete());
}

}  // namespace
}  // namespace quor::test
