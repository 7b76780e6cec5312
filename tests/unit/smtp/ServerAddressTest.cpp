// The server text: which host, port and transport security it names, and the
// text the entries quote.
#include "smtp/ServerAddress.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestText.h"

namespace quor {
namespace {

using test::T;
using test::Utf8;
using Sec = TransportSecurity;

TEST(ServerAddressTest, EachFormNamesHostPortAndSecurity) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        Sec security;
        const char* user;
        const char* display;
    };
    const Case cases[] = {
        // The plain forms, exactly as before.
        {"mail.example", "mail.example", 25, Sec::None, "", "mail.example"},
        {"127.0.0.1:2525", "127.0.0.1", 2525, Sec::None, "", "127.0.0.1:2525"},
        {"127.0.0.1:0", "127.0.0.1:0", 25, Sec::None, "", "127.0.0.1:0"},
        {"127.0.0.1:65536", "127.0.0.1:65536", 25, Sec::None, "", "127.0.0.1:65536"},
        {"127.0.0.1:", "127.0.0.1:", 25, Sec::None, "", "127.0.0.1:"},
        {"127.0.0.1:2x5", "127.0.0.1:2x5", 25, Sec::None, "", "127.0.0.1:2x5"},
        {":25", ":25", 25, Sec::None, "", ":25"},
        // A plain text with "@" is a host name like any other.
        {"ann@mail.example", "ann@mail.example", 25, Sec::None, "", "ann@mail.example"},
        // URL forms, each with its default port.
        {"smtp://mail.example", "mail.example", 25, Sec::None, "", "smtp://mail.example"},
        {"smtp://mail.example:26", "mail.example", 26, Sec::None, "", "smtp://mail.example:26"},
        {"smtp+starttls://mail.example", "mail.example", 587, Sec::StartTls, "",
         "smtp+starttls://mail.example"},
        {"smtp+starttls://mail.example:2587", "mail.example", 2587, Sec::StartTls, "",
         "smtp+starttls://mail.example:2587"},
        {"smtps://mail.example", "mail.example", 465, Sec::ImplicitTls, "", "smtps://mail.example"},
        {"SMTPS://mail.example:4650/", "mail.example", 4650, Sec::ImplicitTls, "",
         "SMTPS://mail.example:4650/"},
        {"smtps://mail.example:99999", "mail.example:99999", 465, Sec::ImplicitTls, "",
         "smtps://mail.example:99999"},
        // A user part picks the login and is never shown; a password in it is dropped.
        {"smtps://ann@mail.example", "mail.example", 465, Sec::ImplicitTls, "ann",
         "smtps://mail.example"},
        {"smtp+starttls://ann:secret@mail.example:2587", "mail.example", 2587, Sec::StartTls, "ann",
         "smtp+starttls://mail.example:2587"},
        {"smtps://ann@corp.example@mail.example", "mail.example", 465, Sec::ImplicitTls,
         "ann@corp.example", "smtps://mail.example"},
        // IPv6 addresses: in brackets in every form, the host without them;
        // bare with two colons or more, on the default port.
        {"[2001:db8::1]", "2001:db8::1", 25, Sec::None, "", "[2001:db8::1]"},
        {"[::1]:2525", "::1", 2525, Sec::None, "", "[::1]:2525"},
        {"::1", "::1", 25, Sec::None, "", "::1"},
        {"2001:db8::25", "2001:db8::25", 25, Sec::None, "", "2001:db8::25"},
        {"[127.0.0.1]:2525", "127.0.0.1", 2525, Sec::None, "", "[127.0.0.1]:2525"},
        {"smtp+starttls://[::1]", "::1", 587, Sec::StartTls, "", "smtp+starttls://[::1]"},
        {"smtp+starttls://[::1]:2587", "::1", 2587, Sec::StartTls, "",
         "smtp+starttls://[::1]:2587"},
        {"smtps://[2001:db8::1]", "2001:db8::1", 465, Sec::ImplicitTls, "",
         "smtps://[2001:db8::1]"},
        {"smtps://ann@[::1]:4650/", "::1", 4650, Sec::ImplicitTls, "ann", "smtps://[::1]:4650/"},
        // Brackets that do not close, hold nothing or are followed by no
        // port: all host, to be refused by the resolver.
        {"[::1", "[::1", 25, Sec::None, "", "[::1"},
        {"[]:25", "[]:25", 25, Sec::None, "", "[]:25"},
        {"[::1]:", "[::1]:", 25, Sec::None, "", "[::1]:"},
        {"[::1]:70000", "[::1]:70000", 25, Sec::None, "", "[::1]:70000"},
        {"[::1]x", "[::1]x", 25, Sec::None, "", "[::1]x"},
        {"smtps://[::1]:x", "[::1]:x", 465, Sec::ImplicitTls, "", "smtps://[::1]:x"},
        // Not a scheme of ours: all host.
        {"smtpx://mail.example", "smtpx://mail.example", 25, Sec::None, "", "smtpx://mail.example"},
    };
    for (const Case& c : cases) {
        const ServerAddress address = ServerAddress::Parse(T(c.text));
        EXPECT_EQ(Utf8(address.Host), c.host) << c.text;
        EXPECT_EQ(address.Port, c.port) << c.text;
        EXPECT_EQ(address.Security, c.security) << c.text;
        EXPECT_EQ(Utf8(address.User), c.user) << c.text;
        EXPECT_EQ(Utf8(address.Display), c.display) << c.text;
    }
}

// Login options after ";" in the user part: "auth=" (its key in any case)
// asks for a mechanism, the name before ";" still picks the netrc entry, and
// neither reaches the text the entries show.
TEST(ServerAddressTest, AuthOptionOfTheUserPartNamesTheMechanism) {
    const struct {
        const char* text;
        const char* user;
        const char* mechanism;
        const char* host;
    } cases[] = {
        {"smtps://ann;auth=SCRAM-SHA-256@mail.example", "ann", "SCRAM-SHA-256", "mail.example"},
        {"smtps://ann;AUTH=cram-md5@mail.example:4650", "ann", "cram-md5", "mail.example"},
        {"smtp+starttls://ann;auth=XOAUTH2:unused@mail.example", "ann", "XOAUTH2", "mail.example"},
        {"smtps://;auth=PLAIN@mail.example", "", "PLAIN", "mail.example"},
        // "*" is the client's own choice, as is an option of another name.
        {"smtps://ann;auth=*@mail.example", "ann", "", "mail.example"},
        {"smtps://ann;sasl-ir=1@mail.example", "ann", "", "mail.example"},
        {"smtps://ann;x=1;auth=LOGIN@mail.example", "ann", "LOGIN", "mail.example"},
        // After ":" everything belongs to the password, which is never read.
        {"smtps://ann:pw;auth=LOGIN@mail.example", "ann", "", "mail.example"},
        {"smtps://ann@corp.example;auth=PLAIN@[::1]", "ann@corp.example", "PLAIN", "::1"},
    };
    for (const auto& c : cases) {
        const ServerAddress address = ServerAddress::Parse(T(c.text));
        EXPECT_EQ(Utf8(address.User), c.user) << c.text;
        EXPECT_EQ(Utf8(address.Mechanism), c.mechanism) << c.text;
        EXPECT_EQ(Utf8(address.Host), c.host) << c.text;
        EXPECT_EQ(Utf8(address.Display).find("auth"), std::string::npos) << c.text;
    }
}

}  // namespace
}  // namespace quor
