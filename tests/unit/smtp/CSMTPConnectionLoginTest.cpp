// The login exchanges against the scripted server (inside a TLS stand-in
// that passes the bytes through): the AUTH lines each mechanism sends, the
// challenges it answers, the server signature SCRAM checks, the OAuth error
// challenge, ";auth=" asking for a mechanism, and the entries of each
// failure. No entry holds the password, the token or a proof.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SaslTestSupport.h"
#include "SmtpTestSupport.h"
#include "smtp/CSMTPConnection.h"
#include "support/EventLogCapture.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

// Runs the login part of Connect against a server that only plays back replies, so a case is a
// script plus the lines and log entries it must produce. Offering builds the script, a Case pairs
// it with the expectations, and Check makes one connection per Case and compares. The scripted
// server does not verify what it reads; a wrong proof or token shows up only when Check compares
// the recorded commands. The encoded constants below are fixed results for fixed inputs, so
// kToken, the user names and the fixture's random bytes cannot change without recomputing them.
constexpr const char* kToken = "pw-Sesame-8Qz!";
// The SCRAM-SHA-256 exchange of RFC 7677's salt and server nonce for user
// "user" and password "pencil", with the client nonce the repeated random
// bytes of RFC 5802's (fyko+d2lbbFgONRv9qkxdawLfyko+d2l), all in Base64.
constexpr const char* kScramFirst =
    "biwsbj11c2VyLHI9ZnlrbytkMmxiYkZnT05Sdjlxa3hkYXdMZnlrbytkMmw=";
// Carries the client nonce extended by the server, so it fits only the bytes that random_
// supplies. With other bytes the nonce would no longer begin with the client's, and the exchange
// would end as in the case "SCRAM nonce not extended".
constexpr const char* kScramServerFirst =
    "cj1meWtvK2QybGJiRmdPTlJ2OXFreGRhd0xmeWtvK2QybCVodllEcFdVYTJSYVRDQWZ1eEZJbGopaE5sRiRrMCxzPVcy"
    "MlphSjBTTlk3c29Fc1VFamI2Z1E9PSxpPTQwOTY=";
// The client's proof, computed over both first messages as well as the password. It goes out
// before the server has proved anything, which is why the wrong-signature case expects it too.
// Check also searches the log entries for it.
constexpr const char* kScramFinal =
    "Yz1iaXdzLHI9ZnlrbytkMmxiYkZnT05Sdjlxa3hkYXdMZnlrbytkMmwlaHZZRHBXVWEyUmFUQ0FmdXhGSWxqKWhObEYk"
    "azAscD1Ca3NDZ093NEorSnRtT1F3MjNGS1lJcmhpRXFyRjRiUjQzdGpHRklZTVFJPQ==";
// The server's signature over the same exchange. It arrives as a 334, so the client has to answer
// it with an empty line before the 235 comes; that is the "" at the end of the SCRAM case's
// commands.
constexpr const char* kScramServerFinal =
    "dj1ZZGVMaXFkcUgvVVdsWDNNYU9TMEZpa2Z5MS9YeGZaKzNOZkZJMzl4Y3BFPQ==";
// "v=" and a signature of zeros.
constexpr const char* kWrongServerFinal =
    "dj1BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBPQ==";
// RFC 2195's challenge, and the answer for "ann" and kToken.
constexpr const char* kCramChallenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
// A keyed digest of the challenge, so it holds for this user, kToken and kCramChallenge together;
// a change to one of the three needs a new answer.
constexpr const char* kCramAnswer = "YW5uIDA0NWY0ZjA1ODE2OWViN2FjNDBjM2NjMjE4OTg5NzY4";
// Contains the token itself, merely encoded, so Check looks for this form in the entries as well
// as for the plain password. It travels on the AUTH line, and a script for it therefore starts
// with the verdict and not with a 334 asking for data.
constexpr const char* kXOAuth2 = "dXNlcj1hbm4BYXV0aD1CZWFyZXIgcHctU2VzYW1lLThReiEBAQ==";
// The same user and token in OAUTHBEARER's own framing, also sent on the AUTH line.
constexpr const char* kOAuthBearer = "bixhPWFubiwBYXV0aD1CZWFyZXIgcHctU2VzYW1lLThReiEBAQ==";
// {"status":"invalid_token","schemes":"bearer","scope":"https://mail.example/"}
constexpr const char* kErrorJson =
    "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NoZW1lcyI6ImJlYXJlciIsInNjb3BlIjoiaHR0cHM6Ly9tYWlsLmV4"
    "YW1wbGUvIn0=";

// Lets Check build the login in one statement from a Case's two strings. Connect receives a
// pointer to it, so the object has to outlive that call.
struct TestLogin : NetrcLogin {
    TestLogin(const char* user, const char* password) {
        Login = user;
        Password.Assign(password);
    }
};

// The greeting and an EHLO that offers `auth`, then `steps` (each reads one
// line and sends its reply), then a well-behaved server.
SmtpScript Offering(const std::string& auth, const std::vector<std::string>& steps) {
    // `auth` is the whole capability line, keyword included, so that a case can offer "AUTH PLAIN"
    // or the form "AUTH=CRAM-MD5". The hyphen in "250-hello" says that another line follows; the
    // space after the second 250 marks the last one.
    SmtpScript script = SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 " + auth + "\r\n");
    // Steps are written without their line end, which is added here. With no steps the script goes
    // straight from EHLO to the well-behaved server, which suits cases where no AUTH may be sent.
    for (const std::string& reply : steps) script.Answer(reply + "\r\n");
    return script.Serve();
}

// The tables fill this by position, so a field added in the middle shifts the values of each case.
// `connects` is the result of Connect, which includes the login: a refused login means false even
// though the TCP connection was made.
struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* requested;  // the server text's ";auth=" value
    SmtpScript script;
    bool connects;
    std::vector<std::string> commands;  // after EHLO
    std::vector<std::string> entries;   // beginnings of the entries, in order
};

class CSMTPConnectionLoginTest : public ::testing::Test {
protected:
    // Plays one Case from connecting to QUIT and compares the result, the commands and the
    // entries. The password must not be empty: an empty string is found in any text, so the search
    // for secrets would fail on the first entry.
    void Check(const Case& c) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        // The fixture lives for a whole test and so through many Cases; without this, the entries
        // of the previous Case would count towards this one.
        log_.Clear();
        const TestLogin login(c.user, c.password);
        CSMTPConnection connection;
        // Has to precede Connect, because the login takes place inside it.
        connection.RequestLoginMechanism(T(c.requested));
        const bool connected = connection.Connect(QT("127.0.0.1"), server.Port(),
                                                  TransportSecurity::ImplicitTls, &login);
        EXPECT_EQ(connected, c.connects);
        // On success the test ends the session itself. After a failure nothing here does, so the
        // QUIT expected below must have come from Connect.
        if (connected) connection.Disconnect();
        const SmtpSession session = server.Session(0);
        std::vector<std::string> commands = c.commands;
        // EHLO and QUIT frame each session, failed ones included, so a Case lists just what lies
        // between. An empty list thus asserts that no AUTH line was sent.
        commands.insert(commands.begin(), "EHLO client.test");
        commands.push_back("QUIT");
        EXPECT_EQ(session.commands, commands);
        // The port the entries name is the server's, shown here as "%d".
        std::vector<std::string> texts = log_.Texts();
        const std::string port = "(" + std::to_string(server.Port()) + ")";
        // The port differs from server to server. With port 50123, "on port (50123)" becomes "on
        // port (%d)", which the tables can spell out as kServer + "%d)".
        for (std::string& text : texts) {
            const size_t at = text.find(port);
            if (at != std::string::npos) text.replace(at, port.size(), "(%d)");
        }
        // ASSERT and not EXPECT, because the loop below indexes c.entries by the position in
        // texts. It leaves Check only; the caller's loop goes on with the next Case.
        ASSERT_EQ(texts.size(), c.entries.size()) << ::testing::PrintToString(texts);
        for (size_t i = 0; i < texts.size(); ++i) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. What
            // follows the prefix in the entry is left open.
            EXPECT_EQ(texts[i].rfind(c.entries[i], 0), 0u) << texts[i];
            for (const char* secret : {c.password, kScramFinal, kXOAuth2, kOAuthBearer}) {
                EXPECT_EQ(texts[i].find(secret), std::string::npos) << texts[i];
            }
        }
    }

    FixedHostName hostName_;
    PassThroughTls tls_;
    EventLogCapture log_;
    // These 24 Base64 characters are 18 bytes, while the nonce in kScramFirst has 32 characters,
    // or 24 bytes. The bytes therefore start over after the 18th, and the nonce ends in the first
    // eight characters again.
    ChosenRandom random_{"fyko+d2lbbFgONRv9qkxdawL"};
};

// Stops right after the parenthesis: a Case appends "%d)" and more text where it checks what
// follows the port, or uses it bare where the prefix may end there.
const std::string kServer = "SMTP server ('127.0.0.1') on port (";

// The empty entry lists matter: a successful login must log nothing. The requested names appear in
// both upper and lower case, and asking for CRAM-MD5 wins although PLAIN is offered beside it.
TEST_F(CSMTPConnectionLoginTest, EachMechanismLogsInWithItsExchange) {
    const Case cases[] = {
        {"SCRAM-SHA-256 first of all offered",
         "user",
         "pencil",
         "",
         Offering("AUTH PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256",
                  {std::string("334 ") + kScramServerFirst, std::string("334 ") + kScramServerFinal,
                   "235 2.7.0 welcome"}),
         true,
         {std::string("AUTH SCRAM-SHA-256 ") + kScramFirst, kScramFinal, ""},
         {}},
        {"CRAM-MD5 when alone",
         "ann",
         kToken,
         "",
         Offering("AUTH=CRAM-MD5", {std::string("334 ") + kCramChallenge, "235 welcome"}),
         true,
         {"AUTH CRAM-MD5", kCramAnswer},
         {}},
        {"CRAM-MD5 asked for over PLAIN",
         "ann",
         kToken,
         "cram-md5",
         Offering("AUTH PLAIN CRAM-MD5", {std::string("334 ") + kCramChallenge, "235 welcome"}),
         true,
         {"AUTH CRAM-MD5", kCramAnswer},
         {}},
        {"XOAUTH2 asked for",
         "ann",
         kToken,
         "XOAUTH2",
         Offering("AUTH PLAIN XOAUTH2", {"235 2.7.0 accepted"}),
         true,
         {std::string("AUTH XOAUTH2 ") + kXOAuth2},
         {}},
        {"OAUTHBEARER asked for",
         "ann",
         kToken,
         "oauthbearer",
         Offering("AUTH OAUTHBEARER", {"235 2.7.0 accepted"}),
         true,
         {std::string("AUTH OAUTHBEARER ") + kOAuthBearer},
         {}},
    };
    for (const Case& c : cases) Check(c);
}

// A "*" among the commands is the client cancelling an exchange that is still open, and the 501
// answering it adds no entry. Where the server has already given its final reply, as with 235 or
// 535, there is nothing to cancel and no "*" is expected.
TEST_F(CSMTPConnectionLoginTest, EachFailureOfTheLoginLeavesItsEntriesAndEndsTheSession) {
    // The decoded text of kErrorJson, shared by both refused-token cases; the two have to be
    // changed together.
    const std::string quoted = "{\"status\":\"invalid_token\",\"schemes\":\"bearer\",\"scope\":"
                               "\"https://mail.example/\"}";
    const Case cases[] = {
        // The server cannot prove it knows the password: the call fails
        // although the server said 235, or would have.
        {"SCRAM wrong server signature",
         "user",
         "pencil",
         "",
         Offering("AUTH SCRAM-SHA-256",
                  {std::string("334 ") + kScramServerFirst, std::string("334 ") + kWrongServerFinal,
                   "501 cancelled"}),
         false,
         {std::string("AUTH SCRAM-SHA-256 ") + kScramFirst, kScramFinal, "*"},
         {"CSMTPConnection::Login: " + kServer + "%d) did not prove that it knows the password"}},
        {"SCRAM 235 without a server signature",
         "user",
         "pencil",
         "",
         Offering("AUTH SCRAM-SHA-256", {std::string("334 ") + kScramServerFirst, "235 fine"}),
         false,
         {std::string("AUTH SCRAM-SHA-256 ") + kScramFirst, kScramFinal},
         {"CSMTPConnection::ReadResponse: Expected response (334) does not match received "
          "response (235).",
          "CSMTPConnection::Login: " + kServer}},
        {"SCRAM server error",
         "user",
         "pencil",
         "",
         // "e=unknown-user"
         Offering("AUTH SCRAM-SHA-1", {"334 ZT11bmtub3duLXVzZXI=", "501 cancelled"}),
         false,
         {"AUTH SCRAM-SHA-1 biwsbj11c2VyLHI9ZnlrbytkMmxiYkZnT05Sdjlxa3hkYXdMZnlrbytkMmw=", "*"},
         {"CSMTPConnection::Login: " + kServer + "%d) ended the login as ('user') with the error "
                                                 "(unknown-user)."}},
        {"SCRAM nonce not extended",
         "user",
         "pencil",
         "",
         // "r=other,s=QSXCR+Q6sek8bf92,i=4096"
         Offering("AUTH SCRAM-SHA-1", {"334 cj1vdGhlcixzPVFTWENSK1E2c2VrOGJmOTIsaT00MDk2",
                                       "501 cancelled"}),
         false,
         {"AUTH SCRAM-SHA-1 biwsbj11c2VyLHI9ZnlrbytkMmxiYkZnT05Sdjlxa3hkYXdMZnlrbytkMmw=", "*"},
         {"CSMTPConnection::Login: " + kServer +
          "%d) sent a login challenge that cannot be answered: its nonce does not begin"}},
        {"challenge not Base64",
         "ann",
         kToken,
         "",
         Offering("AUTH CRAM-MD5", {"334 not*base64", "501 cancelled"}),
         false,
         {"AUTH CRAM-MD5", "*"},
         {"CSMTPConnection::Login: " + kServer + "%d) sent a login challenge that is not Base64."}},
        {"CRAM-MD5 refused",
         "ann",
         kToken,
         "",
         Offering("AUTH CRAM-MD5", {std::string("334 ") + kCramChallenge, "535 5.7.8 no"}),
         false,
         {"AUTH CRAM-MD5", kCramAnswer},
         {"CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (535).",
          "CSMTPConnection::Connect: Login as ('ann') was refused by " + kServer}},
        // A refused token: the JSON challenge is answered, the refusal read,
        // and the entry quotes the server's reason.
        {"XOAUTH2 token refused",
         "ann",
         kToken,
         "XOAUTH2",
         Offering("AUTH XOAUTH2", {std::string("334 ") + kErrorJson, "535 5.7.8 refused"}),
         false,
         {std::string("AUTH XOAUTH2 ") + kXOAuth2, ""},
         {"CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (334).",
          "CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (535).",
          "CSMTPConnection::Login: " + kServer + "%d) refused the XOAUTH2 token of ('ann'): " +
              quoted}},
        {"OAUTHBEARER token refused",
         "ann",
         kToken,
         "OAUTHBEARER",
         Offering("AUTH OAUTHBEARER", {std::string("334 ") + kErrorJson, "535 5.7.8 refused"}),
         false,
         {std::string("AUTH OAUTHBEARER ") + kOAuthBearer, "AQ=="},
         {"CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (334).",
          "CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (535).",
          "CSMTPConnection::Login: " + kServer + "%d) refused the OAUTHBEARER token of ('ann'): " +
              quoted}},
        // A 334 where PLAIN expects 235 is no challenge of PLAIN's.
        {"PLAIN challenged",
         "ann",
         kToken,
         "",
         Offering("AUTH PLAIN", {"334 " + std::string(kErrorJson)}),
         false,
         {"AUTH PLAIN AGFubgBwdy1TZXNhbWUtOFF6IQ=="},
         {"CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (334).",
          "CSMTPConnection::Connect: Login as ('ann') was refused by " + kServer}},
        {"asked for and not offered",
         "ann",
         kToken,
         "SCRAM-SHA-256",
         Offering("AUTH PLAIN SCRAM-SHA-1", {}),
         false,
         {},
         {"CSMTPConnection::Login: " + kServer +
          "%d) does not offer the login mechanism (SCRAM-SHA-256) that the server text asks for; "
          "it offers (PLAIN SCRAM-SHA-1)."}},
        {"asked for and no AUTH at all",
         "ann",
         kToken,
         "PLAIN",
         SmtpScript().Send("220 ready\r\n").Answer("250 hello\r\n").Serve(),
         false,
         {},
         {"CSMTPConnection::Login: " + kServer + "%d) does not offer the login mechanism (PLAIN)"}},
        {"asked for a mechanism unknown",
         "ann",
         kToken,
         "GSSAPI",
         Offering("AUTH GSSAPI PLAIN", {}),
         false,
         {},
         {"CSMTPConnection::Login: The server text asks for the login mechanism ('GSSAPI'), which "
          "this library does not know."}},
    };
    for (const Case& c : cases) Check(c);
}

// The system's cryptography fails: no AUTH goes out without a nonce, and
// CRAM-MD5's HMAC cancels the exchange.
TEST_F(CSMTPConnectionLoginTest, FailingRandomBytesOrHmacFailTheLogin) {
    {
        // Confined to this block so that it is gone before the HMAC case below runs.
        const ChosenRandom none("AAAA", true);
        Check({"no random bytes",
               "user",
               "pencil",
               "",
               Offering("AUTH SCRAM-SHA-256", {}),
               false,
               {},
               {"CSMTPConnection::Login: The system's random numbers or cryptography failed: the "
                "SCRAM-SHA-256 login cannot be made."}});
    }
    // Only HmacData is replaced. AUTH CRAM-MD5 carries no data of its own, so the failure shows
    // after the challenge has come, when the exchange is open and has to be cancelled with "*".
    const ScopedSystemCall hmac(&sys::SystemCallTable::HmacData,
                                [](sys::HashAlgorithm, const void*, size_t, const void*, size_t,
                                   unsigned char*) { return false; });
    Check({"no HMAC",
           "ann",
           kToken,
           "",
           Offering("AUTH CRAM-MD5", {std::string("334 ") + kCramChallenge, "501 cancelled"}),
           false,
           {"AUTH CRAM-MD5", "*"},
           {"CSMTPConnection::Login: The system's cryptography failed to answer the login "
            "challenge of " + kServer}});
}

}  // namespace
}  // namespace quor::test
