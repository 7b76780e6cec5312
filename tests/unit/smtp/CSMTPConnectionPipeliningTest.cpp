// PIPELINING (RFC 2920) in the EHLO session, against the scripted server
// through the pass-through TLS engine: which commands go out as one group,
// how each reply of a group counts, and the plain session's one command at a
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "message/CSMTPMessage.h"
#include "smtp/CSMTPConnection.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::EventLogCapture;
using test::FixedHostName;
using test::PassThroughTls;
using test::ScopedSystemCall;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::T;

// Every send the client makes, as it went out.
struct SendRecord {
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_sends;
    SendRecord() { Clear(); }
    static void Clear() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_sends.clear();
    }
    static std::vector<std::string> Sends() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_sends;
    }
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* bytes, int length, int flags) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                s_sends.emplace_back(bytes, static_cast<size_t>(std::max(length, 0)));
            }
            return sys::DefaultSystemCalls().send(s, bytes, length, flags);
        }};
};

class CSMTPConnectionPipeliningTest : public ::testing::Test {
protected:
    // Connects with implicit TLS, sends `message`, disconnects; the result of
    // MessageSend and the server's session.
    bool Send(ScriptedSmtpServer& server, const CSMTPMessage& message) {
        SendRecord::Clear();
        CSMTPConnection connection;
        EXPECT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(),
                                       TransportSecurity::ImplicitTls, nullptr));
        log_.Clear();
        const bool sent = connection.MessageSend(message);
        texts_ = log_.Texts();
        // Also where the session had to end inside the data phase; not
        // after a failed read, which sends no QUIT.
        EXPECT_EQ(connection.Disconnect(), disconnects_);
        EXPECT_EQ(log_.Texts(), texts_) << "QUIT adds no entry";
        session_ = server.Session(0);
        return sent;
    }

    FixedHostName hostName_;
    PassThroughTls tls_;
    EventLogCapture log_;
    SendRecord sends_;
    std::vector<std::string> texts_;
    test::SmtpSession session_;
    bool disconnects_ = true;
};

// The greeting and an EHLO reply that offers PIPELINING.
SmtpScript OfferingPipelining() {
    return SmtpScript()
        .Send("220 ready\r\n")
        .Answer("250-hello\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
}

void ThreeRecipients(CSMTPMessage& message) {
    message.From = test::Address("ann@example.com");
    message.To = {test::Address("bob@example.com"), test::Address(""),
                  test::Address("carl@example.com", "Carl")};
    message.Cc = {test::Address("dave@example.com")};
    message.Subject = T("Hello");
    message.SetBodyText(T("Hi all"));
}

// The server reads the whole group before it answers, and then answers all
// of it in one send: a client that waited for a reply before its next
// command would never get one, and one that dropped what followed a reply
// would lose the next replies.
TEST_F(CSMTPConnectionPipeliningTest, EachReplyOfOneGroupCountsAsItWouldOneCommandAtATime) {
    const std::string group =
        "GARBAGE\r\nMAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.com>\r\n"
        "RCPT TO:<carl@example.com>\r\nRCPT TO:<dave@example.com>\r\nDATA\r\n";
    const std::vector<std::string> groupLines = {"GARBAGE",
                                                 "MAIL FROM:<ann@example.com>",
                                                 "RCPT TO:<bob@example.com>",
                                                 "RCPT TO:<carl@example.com>",
                                                 "RCPT TO:<dave@example.com>",
                                                 "DATA"};
    const std::string empty1 =
        "CSMTPConnection::MessageSend: Message recipient at index (1) is empty.";
    const auto mismatch = [](int expected, int received) {
        return "CSMTPConnection::ReadResponse: Expected response (" + std::to_string(expected) +
               ") does not match received response (" + std::to_string(received) + ").";
    };
    const auto refused = [](const std::string& address) {
        return "CSMTPConnection::SendRCPTCommand: Unexpected response was received for ('RCPT "
               "TO:<" +
               address + ">\r\n') command.";
    };
    const std::string bobFailed =
        "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
        "('bob@example.com').";
    const std::string carlFailed =
        "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
        "('Carl<carl@example.com>').";
    struct Case {
        const char* name;
        std::string replies;  // the answers to the group, in one send
        SmtpScript rest;      // what the server does after them
        bool sent;
        std::vector<std::string> entries;  // their beginnings, in order
        std::vector<std::string> after;    // the commands after the group
        size_t messages;                   // data phases the server saw
        bool disconnects = true;           // Disconnect gives true
    };
    const Case cases[] = {
        {"all accepted",
         "500 what\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SmtpScript().ReadData().Send("250 queued\r\n").Serve(),
         true,
         {empty1},
         {"QUIT"},
         1},
        {"the probe answered 502",
         "502 no\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SmtpScript().ReadData().Send("250 queued\r\n").Serve(),
         true,
         {mismatch(500, 502), empty1},
         {"QUIT"},
         1},
        // The other recipients were taken: a "." would deliver an empty
        // message to them, so the connection ends inside the data phase.
        {"the second recipient refused",
         "500 what\r\n250 ok\r\n250 ok\r\n550 no carl\r\n250 ok\r\n354 go\r\n",
         SmtpScript().Serve(),
         false,
         {empty1, mismatch(250, 550), refused("carl@example.com"), carlFailed},
         {},
         0},
        {"the first recipient refused, no warning after it",
         "500 what\r\n250 ok\r\n550 no bob\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SmtpScript().Serve(),
         false,
         {mismatch(250, 550), refused("bob@example.com"), bobFailed},
         {},
         0},
        {"every recipient refused, DATA refused",
         "500 what\r\n250 ok\r\n550 no\r\n550 no\r\n550 no\r\n554 no valid recipients\r\n",
         SmtpScript().Serve(),
         false,
         {mismatch(250, 550), refused("bob@example.com"), bobFailed},
         {"QUIT"},
         0},
        // No recipient was taken: the lone "." ends an empty data phase.
        {"every recipient refused, DATA taken all the same",
         "500 what\r\n250 ok\r\n550 no\r\n550 no\r\n550 no\r\n354 go\r\n",
         SmtpScript().ReadData().Send("554 no valid recipients\r\n").Serve(),
         false,
         {mismatch(250, 550), refused("bob@example.com"), bobFailed},
         {"QUIT"},
         1},
        {"MAIL refused",
         "500 what\r\n550 no\r\n503 first MAIL\r\n503 first MAIL\r\n503 first MAIL\r\n503 no\r\n",
         SmtpScript().Serve(),
         false,
         {mismatch(250, 550),
          "CSMTPConnection::MessageSend: Unexpected response was received for ('MAIL "
          "FROM:<ann@example.com>\r\n') command."},
         {"QUIT"},
         0},
        // The read ends at the close, and no QUIT follows a read that failed.
        {"the server closes after MAIL's reply",
         "500 what\r\n250 ok\r\n",
         SmtpScript().Close(),
         false,
         {"CSMTPConnection::ReadResponse: The server closed the connection before its reply was "
          "complete.",
          refused("bob@example.com"), bobFailed},
         {},
         0,
         false},
        {"DATA refused",
         "500 what\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n451 later\r\n",
         SmtpScript().Serve(),
         false,
         {empty1, mismatch(354, 451),
          "CSMTPConnection::MessageSend: Unexpected response was received for ('DATA\r\n') "
          "command."},
         {"QUIT"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script = OfferingPipelining();
        for (size_t i = 0; i < groupLines.size(); ++i) script.ReadLine();
        script.Send(c.replies);
        for (const SmtpScript::Step& step : c.rest.Steps()) {
            switch (step.kind) {
                case SmtpScript::Step::Kind::ReadData: script.ReadData(); break;
                case SmtpScript::Step::Kind::Send: script.Send(step.text); break;
                case SmtpScript::Step::Kind::Close: script.Close(); break;
                default: script.Serve(step.replies); break;
            }
        }
        ScriptedSmtpServer server(script);
        CSMTPMessage message;
        ThreeRecipients(message);
        disconnects_ = c.disconnects;
        EXPECT_EQ(Send(server, message), c.sent);
        const std::vector<std::string> sends = SendRecord::Sends();
        EXPECT_EQ(std::count(sends.begin(), sends.end(), group), 1) << "the group in one send";
        ASSERT_EQ(texts_.size(), c.entries.size()) << ::testing::PrintToString(texts_);
        for (size_t i = 0; i < texts_.size(); ++i)
            EXPECT_EQ(texts_[i].rfind(c.entries[i], 0), 0u) << texts_[i];
        std::vector<std::string> commands = {"EHLO client.test"};
        commands.insert(commands.end(), groupLines.begin(), groupLines.end());
        commands.insert(commands.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(session_.commands, commands);
        ASSERT_EQ(session_.messages.size(), c.messages);
        if (!c.sent && c.messages == 1) {
            EXPECT_EQ(session_.messages[0], "") << "nothing of the mail";
        }
        EXPECT_EQ(session_.received.find("Subject:") != std::string::npos, c.sent);
    }
}

TEST_F(CSMTPConnectionPipeliningTest, OnlyAnEhloThatOffersItPipelines) {
    struct Case {
        const char* name;
        std::string ehloReply;
        bool pipelined;
    };
    const Case cases[] = {
        {"offered", "250-hello\r\n250 PIPELINING\r\n", true},
        {"offered in lower case", "250-hello\r\n250 pipelining\r\n", true},
        {"not offered", "250-hello\r\n250 8BITMIME\r\n", false},
        {"a longer word", "250-hello\r\n250 PIPELININGX\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(SmtpScript().Send("220 ready\r\n").Answer(c.ehloReply).Serve());
        CSMTPMessage message;
        ThreeRecipients(message);
        EXPECT_TRUE(Send(server, message));
        const std::vector<std::string> sends = SendRecord::Sends();
        const bool mailAlone =
            std::find(sends.begin(), sends.end(), "MAIL FROM:<ann@example.com>\r\n") != sends.end();
        EXPECT_EQ(mailAlone, !c.pipelined);
        EXPECT_EQ(session_.messages.size(), 1u);
        EXPECT_TRUE(texts_.size() == 1u) << ::testing::PrintToString(texts_);  // the empty To entry
    }
}

// 150 recipients: two groups, the second sent once every reply of the first
// has been read; every recipient gets its RCPT once, in order.
TEST_F(CSMTPConnectionPipeliningTest, ManyRecipientsGoOutInGroupsOfAHundredCommands) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 PIPELINING\r\n").Serve());
    CSMTPMessage message;
    message.From = test::Address("ann@example.com");
    for (int i = 0; i < 150; ++i)
        message.To.push_back(test::Address("r" + std::to_string(i) + "@example.com"));
    message.SetBodyText(T("Hi"));
    EXPECT_TRUE(Send(server, message));
    EXPECT_TRUE(texts_.empty()) << ::testing::PrintToString(texts_);
    std::vector<size_t> groupSizes;
    for (const std::string& sent : SendRecord::Sends()) {
        if (sent.find("RCPT TO:") == std::string::npos) continue;
        size_t lines = 0;
        for (size_t at = sent.find("\r\n"); at != std::string::npos; at = sent.find("\r\n", at + 2))
            ++lines;
        groupSizes.push_back(lines);
    }
    EXPECT_EQ(groupSizes, (std::vector<size_t>{100, 53}));  // probe, MAIL, 98 RCPT | 52 RCPT, DATA
    std::vector<std::string> rcpts;
    for (const std::string& command : session_.commands)
        if (command.rfind("RCPT", 0) == 0) rcpts.push_back(command);
    ASSERT_EQ(rcpts.size(), 150u);
    EXPECT_EQ(rcpts[0], "RCPT TO:<r0@example.com>");
    EXPECT_EQ(rcpts[149], "RCPT TO:<r149@example.com>");
    EXPECT_EQ(session_.messages.size(), 1u);
}

// A group that cannot be sent is reported as the send of its first command
// that counts, as one command at a time would be: MAIL for the first group
// (the probe's failure counts for nothing), the RCPT that begins a later one.
TEST_F(CSMTPConnectionPipeliningTest, AGroupThatCannotBeSentIsReportedAsItsFirstCommand) {
    struct Case {
        const char* name;
        std::string marker;  // the send that begins with it fails
        std::vector<std::string> lastEntries;
    };
    const Case cases[] = {
        {"the first group",
         "GARBAGE\r\n",
         {"CSMTPConnection::MessageSend: Failed to send ('MAIL FROM:<ann@example.com>\r\n') "
          "command."}},
        {"the second group",
         "RCPT TO:<r98@example.com>",
         {"CSMTPConnection::SendRCPTCommand: Failed to send ('RCPT TO:<r98@example.com>\r\n') "
          "command.",
          "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
          "('r98@example.com')."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(
            SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 PIPELINING\r\n").Serve());
        CSMTPMessage message;
        message.From = test::Address("ann@example.com");
        for (int i = 0; i < 150; ++i)
            message.To.push_back(test::Address("r" + std::to_string(i) + "@example.com"));
        CSMTPConnection connection;
        ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(),
                                       TransportSecurity::ImplicitTls, nullptr));
        log_.Clear();
        {
            test::FailingSend failing(c.marker, false);
            EXPECT_FALSE(connection.MessageSend(message));
        }
        const std::vector<std::string> texts = log_.Texts();
        ASSERT_GE(texts.size(), c.lastEntries.size());
        const std::vector<std::string> last(texts.end() - static_cast<long>(c.lastEntries.size()),
                                            texts.end());
        EXPECT_EQ(last, c.lastEntries) << ::testing::PrintToString(texts);
        connection.Disconnect();
    }
}

// The plain session speaks HELO and never pipelines, whatever is offered.
TEST_F(CSMTPConnectionPipeliningTest, ThePlainSessionSendsOneCommandAtATime) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 PIPELINING\r\n").Serve());
    CSMTPConnection connection;
    ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port()));
    CSMTPMessage message;
    ThreeRecipients(message);
    EXPECT_TRUE(connection.MessageSend(message));
    connection.Disconnect();
    const std::vector<std::string> sends = SendRecord::Sends();
    const std::vector<std::string> commands(sends.begin(), sends.begin() + 7);
    EXPECT_EQ(commands,
              (std::vector<std::string>{
                  "HELO client.test\r\n", "GARBAGE\r\n", "MAIL FROM:<ann@example.com>\r\n",
                  "RCPT TO:<bob@example.com>\r\n", "RCPT TO:<carl@example.com>\r\n",
                  "RCPT TO:<dave@example.com>\r\n", "DATA\r\n"}));
}

}  // namespace
}  // namespace quor
