// SIZE (RFC 1870) in the EHLO session, against the scripted server through
// the pass-through TLS engine: the size MAIL declares is the data as it went
// out, and a mail over the server's limit stops before MAIL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "message/CSMTPMessage.h"
#include "smtp/CSMTPConnection.h"
#include "support/EventLogCapture.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::EventLogCapture;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::T;

// The EHLO reply's SIZE line; none for an empty one.
ScriptedSmtpServer Offering(const std::string& size) {
    return ScriptedSmtpServer(SmtpScript::WellBehaved(
        {{"EHLO",
          "250-hello\r\n" + (size.empty() ? "" : "250-" + size + "\r\n") + "250 8BITMIME\r\n"}}));
}

struct Outcome {
    bool sent;
    test::SmtpSession session;
    std::vector<std::string> texts;
};

Outcome SendSecure(ScriptedSmtpServer& server, const CSMTPMessage& message) {
    CSMTPConnection connection;
    EXPECT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(), TransportSecurity::ImplicitTls,
                                   nullptr));
    EventLogCapture log;
    Outcome outcome;
    outcome.sent = connection.MessageSend(message);
    outcome.texts = log.Texts();
    connection.Disconnect();
    outcome.session = server.Session(0);
    return outcome;
}

// The MAIL command's SIZE value; none without one.
std::optional<uint64_t> DeclaredSize(const test::SmtpSession& session) {
    for (const std::string& command : session.commands) {
        if (command.rfind("MAIL FROM:", 0) != 0) continue;
        const size_t at = command.find(" SIZE=");
        if (at == std::string::npos) return std::nullopt;
        return std::stoull(command.substr(at + 6));
    }
    return std::nullopt;
}

// The bytes after DATA up to the end of data's "." line, as they went out.
std::string DataSent(const test::SmtpSession& session) {
    const size_t start = session.received.find("DATA\r\n");
    const size_t end = session.received.find("\r\n.\r\nQUIT\r\n");
    if (start == std::string::npos || end == std::string::npos) return "<no data phase>";
    return session.received.substr(start + 6, end + 2 - start - 6);
}

class CSMTPConnectionSizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        message_.From = test::Address("ann@example.com");
        message_.To = {test::Address("bob@example.com")};
        message_.Subject = T("Sizes");
    }
    test::FixedHostName hostName_;
    test::FixedDate date_;
    test::PassThroughTls tls_;
    CSMTPMessage message_;
};

// Bodies with dots to double and without a last line end, quoted-printable
// and plain, attachments whose text ends on a whole line or not and an empty
// one: the size declared is the size of what went out.
TEST_F(CSMTPConnectionSizeTest, TheDeclaredSizeIsTheDataThatWentOut) {
    test::TempFile even(std::string(kWideBuild ? "u_" : "a_") + "size_even.bin",
                        std::string(57 * 3, 'e'));
    test::TempFile odd(std::string(kWideBuild ? "u_" : "a_") + "size_odd.bin",
                       std::string(1000, '.'));
    test::TempFile empty(std::string(kWideBuild ? "u_" : "a_") + "size_empty.bin", "");
    const struct {
        const char* name;
        std::string body;
        std::vector<const test::TempFile*> files;
    } cases[] = {
        {"empty body", "", {}},
        {"dots, no last line end", ".one\r\n..two\r\n.", {}},
        {"dots, a last line end", ".\r\nbody\r\n", {}},
        {"quoted-printable", ".caf\xC3\xA9\r\n" + std::string(200, '.'), {}},
        {"attachments", ".x\r\n", {&even, &odd, &empty}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server = Offering("SIZE 10000000");
        message_.SetBodyText(T(c.body));
        message_.Attachments.clear();
        for (const test::TempFile* file : c.files)
            ASSERT_GT(message_.AddAttachment(test::Attachment(*file)), 0);
        const Outcome outcome = SendSecure(server, message_);
        EXPECT_TRUE(outcome.sent);
        const std::string data = DataSent(outcome.session);
        ASSERT_TRUE(DeclaredSize(outcome.session).has_value()) << outcome.session.received;
        EXPECT_EQ(*DeclaredSize(outcome.session), data.size());
        EXPECT_EQ(outcome.session.messages.size(), 1u);
    }
}

// The limit against the size (of the data as it goes out, the first case
// learns it): over it, -10 at the entry and nothing sent after EHLO; at it,
// sent; "SIZE" alone and "SIZE 0" state no limit; a plain HELO session
// declares nothing.
TEST_F(CSMTPConnectionSizeTest, AMailOverTheServersLimitFailsBeforeMail) {
    message_.SetBodyText(T(std::string(5000, 'x') + "\r\n.dot\r\n"));
    ScriptedSmtpServer probe = Offering("SIZE");
    const Outcome first = SendSecure(probe, message_);
    ASSERT_TRUE(first.sent);
    ASSERT_TRUE(DeclaredSize(first.session).has_value());
    const uint64_t size = *DeclaredSize(first.session);
    EXPECT_EQ(size, DataSent(first.session).size());

    ScriptedSmtpServer limited = Offering("SIZE " + std::to_string(size - 1));
    const Outcome over = SendSecure(limited, message_);
    EXPECT_FALSE(over.sent);
    EXPECT_EQ(over.texts,
              (std::vector<std::string>{
                  "CSMTPConnection::MessageSend: The message's size (" + std::to_string(size) +
                  " bytes) exceeds the server's limit (" + std::to_string(size - 1) + " bytes)."}));
    for (const std::string& command : over.session.commands)
        EXPECT_TRUE(command.rfind("MAIL", 0) != 0 && command != "DATA") << command;

    for (const std::string& offer : {"SIZE " + std::to_string(size), std::string("SIZE 0"),
                                     std::string("size 99999999999999999999999")}) {
        SCOPED_TRACE(offer);
        ScriptedSmtpServer server = Offering(offer);
        const Outcome outcome = SendSecure(server, message_);
        EXPECT_TRUE(outcome.sent);
        EXPECT_EQ(DeclaredSize(outcome.session), size);
    }

    ScriptedSmtpServer none = Offering("");
    EXPECT_EQ(DeclaredSize(SendSecure(none, message_).session), std::nullopt);

    ScriptedSmtpServer plain;
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, plain));
    EXPECT_TRUE(connection.MessageSend(message_));
    connection.Disconnect();
    EXPECT_EQ(plain.Session(0).commands.at(2), "MAIL FROM:<ann@example.com>");
}

}  // namespace
}  // namespace quor
