// SCRAM against the exchanges of RFC 5802 (SHA-1) and RFC 7677 (SHA-256),
// the nonce injected through the call table's random entry, and the server
// messages the client must refuse.
#include <gtest/gtest.h>

#include <string>

#include "SaslTestSupport.h"
#include "smtp/ScramClient.h"

namespace quor::test {
namespace {

using Failure = ScramClient::Failure;

struct Vector {
    const char* name;
    sys::HashAlgorithm algorithm;
    const char* nonce;
    const char* serverFirst;
    const char* clientFinal;
    const char* serverFinal;
};

const Vector kVectors[] = {
    {"RFC 5802", sys::HashAlgorithm::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"RFC 7677", sys::HashAlgorithm::Sha256, "rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

TEST(ScramClientTest, TheExchangesOfTheRfcsGiveTheirProofsAndAcceptTheirSignatures) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const ChosenRandom random(v.nonce);
        ScramClient scram(v.algorithm, random.Size());
        std::string first, final;
        ASSERT_TRUE(scram.ClientFirst("user", first));
        EXPECT_EQ(first, std::string("n,,n=user,r=") + v.nonce);
        ASSERT_TRUE(scram.ClientFinal(v.serverFirst, "pencil", final));
        EXPECT_EQ(final, v.clientFinal);
        EXPECT_TRUE(scram.VerifyServerFinal(v.serverFinal));
    }
}

// A signature that differs in one character, is cut short, or is not there
// at all proves nothing; an "e=" is the server's error.
TEST(ScramClientTest, VerifyServerFinalRefusesAnySignatureButTheExpectedOne) {
    const Vector& v = kVectors[1];
    const struct {
        std::string serverFinal;
        Failure failure;
    } cases[] = {
        {"v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", Failure::ServerSignature},
        {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4", Failure::ServerSignature},
        {"v=", Failure::ServerSignature},
        // The other vector's signature, for the same exchange.
        {kVectors[0].serverFinal, Failure::ServerSignature},
        {"", Failure::Malformed},
        {"x=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", Failure::Malformed},
        {"e=invalid-proof", Failure::ServerError},
    };
    for (const auto& c : cases) {
        const ChosenRandom random(v.nonce);
        ScramClient scram(v.algorithm, random.Size());
        std::string first, final;
        ASSERT_TRUE(scram.ClientFirst("user", first));
        ASSERT_TRUE(scram.ClientFinal(v.serverFirst, "pencil", final));
        EXPECT_FALSE(scram.VerifyServerFinal(c.serverFinal)) << c.serverFinal;
        EXPECT_EQ(scram.LastFailure(), c.failure) << c.serverFinal;
    }
    // Nor before the client has computed one.
    ScramClient early(v.algorithm);
    EXPECT_FALSE(early.VerifyServerFinal(v.serverFinal));
}

TEST(ScramClientTest, ClientFinalRefusesServerFirstMessagesThatBreakTheMechanism) {
    const char* nonce = "rOprNGfwEbeRWgbNEkqO";
    const struct {
        const char* serverFirst;
        Failure failure;
    } cases[] = {
        // The server's nonce must extend the client's.
        {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Failure::NonceMismatch},
        {"r=XOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Failure::NonceMismatch},
        {"r=rOprNG,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Failure::NonceMismatch},
        {"r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", Failure::Iterations},
        {"r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001", Failure::Iterations},
        {"r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-1", Failure::Malformed},
        {"r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999", Failure::Malformed},
        {"r=rOprNGfwEbeRWgbNEkqOabc,s=not base64,i=4096", Failure::Malformed},
        {"r=rOprNGfwEbeRWgbNEkqOabc,s=,i=4096", Failure::Malformed},
        {"r=rOprNGfwEbeRWgbNEkqOabc,i=4096", Failure::Malformed},
        {"s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqOabc,i=4096", Failure::Malformed},
        {"r=rOprNGfwEbeRWgbNEkqO\x7f,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Failure::Malformed},
        {"m=ext,r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         Failure::Extension},
        {"e=unknown-user", Failure::ServerError},
    };
    for (const auto& c : cases) {
        const ChosenRandom random(nonce);
        ScramClient scram(sys::HashAlgorithm::Sha256, random.Size());
        std::string first, final;
        ASSERT_TRUE(scram.ClientFirst("user", first));
        EXPECT_FALSE(scram.ClientFinal(c.serverFirst, "pencil", final)) << c.serverFirst;
        EXPECT_EQ(scram.LastFailure(), c.failure) << c.serverFirst;
    }
}

// The user name's "=" and "," are escaped; the default nonce is 32
// characters of Base64; no random bytes, no exchange.
TEST(ScramClientTest, ClientFirstEscapesTheNameAndNeedsRandomBytes) {
    {
        const ChosenRandom random("AAAA");
        ScramClient scram(sys::HashAlgorithm::Sha256);
        std::string first;
        ASSERT_TRUE(scram.ClientFirst("a=b,c", first));
        EXPECT_EQ(first, "n,,n=a=3Db=2Cc,r=" + std::string(32, 'A'));
    }
    const ChosenRandom none("AAAA", true);
    ScramClient scram(sys::HashAlgorithm::Sha1);
    std::string first;
    EXPECT_FALSE(scram.ClientFirst("user", first));
    EXPECT_EQ(scram.LastFailure(), Failure::Random);
}

// A failing hash entry fails the step, and no proof comes out.
TEST(ScramClientTest, ClientFinalFailsWhenTheSystemCannotDeriveTheKey) {
    const Vector& v = kVectors[0];
    const ChosenRandom random(v.nonce);
    const ScopedSystemCall pbkdf2(&sys::SystemCallTable::DeriveKeyPbkdf2,
                                  [](sys::HashAlgorithm, const void*, size_t, const void*, size_t,
                                     sys::Dword, unsigned char*, size_t) { return false; });
    ScramClient scram(v.algorithm, random.Size());
    std::string first, final;
    ASSERT_TRUE(scram.ClientFirst("user", first));
    EXPECT_FALSE(scram.ClientFinal(v.serverFirst, "pencil", final));
    EXPECT_EQ(scram.LastFailure(), Failure::Crypto);
    EXPECT_EQ(final.find("p="), std::string::npos);
}

}  // namespace
}  // namespace quor::test
