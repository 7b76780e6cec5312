// The transmission of one message: the commands, the data framed as the
// server receives it, recipients, the probe, and every failure report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"
#include "message/Base64.h"
#include "message/CSMTPMessage.h"
#include "smtp/CSMTPConnection.h"
#include "support/EventLogCapture.h"
#include "support/RedirectedOpen.h"
#include "support/ReferenceBase64.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::Address;
using test::EventLogCapture;
using test::ScriptedSmtpServer;
using test::SmtpReplies;
using test::SmtpScript;
using test::SmtpSession;
using test::T;
using test::TempFile;
using test::Utf8;

constexpr const char* kTextPartHeader =
    "\r\n--#BOUNDARY#\r\nContent-Type: text/plain; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n";

// An attachment's part header; after a body that ends with its own line
// end, the delimiter's line end follows it directly. The tests' ".txt" files
// hold ASCII text; the others are typed by no extension of theirs.
std::string PartHeader(const std::string& title, bool afterLineEnd = false) {
    const std::string type = title.ends_with(".txt") || title.ends_with(".txt\"")
                                 ? "text/plain; charset=us-ascii"
                                 : "application/octet-stream";
    return std::string(afterLineEnd ? "" : "\r\n") + "\r\n--#BOUNDARY#\r\nContent-Type: " + type +
           "; name=" + title +
           "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=" +
           title + "\r\n\r\n";
}

// Every byte the client sent after DATA, up to its QUIT.
std::string DataPhase(const SmtpSession& session) {
    const size_t start = session.received.find("DATA\r\n");
    const size_t end = session.received.rfind("QUIT\r\n");
    if (start == std::string::npos || end == std::string::npos || end < start + 6) return {};
    return session.received.substr(start + 6, end - start - 6);
}

// Unique per text build, so that both builds' tests may run at once.
std::string FileName(const std::string& name) { return (kWideBuild ? "u_" : "a_") + name; }

void FillSimpleMessage(CSMTPMessage& message) {
    message.From = Address("ann@example.com", "Ann ");
    message.To.push_back(Address("bob@example.com"));
    message.Subject = T("Hello");
    message.SetBodyText(T("Hi Bob,\r\n.a line with a dot\r\nbye"));
}

// Connects, sends, disconnects; the server's view of the session.
SmtpSession SendThrough(const ScriptedSmtpServer& server, const CSMTPMessage& message,
                        bool expected = true) {
    CSMTPConnection connection;
    EXPECT_TRUE(test::ConnectTo(connection, server));
    EXPECT_EQ(connection.MessageSend(message), expected);
    connection.Disconnect();
    return server.Session(server.ConnectionCount() - 1);
}

TEST(CSMTPConnectionMessageSendTest, TheWholeExchangeOfOneMessageByteForByte) {
    test::FixedHostName host;
    test::FixedDate date;
    ScriptedSmtpServer server;
    EventLogCapture log;
    CSMTPMessage message;
    FillSimpleMessage(message);
    message.Cc.push_back(Address("cy@example.com", "Cy "));
    message.Bcc.push_back(Address("dee@example.com"));

    const SmtpSession session = SendThrough(server, message);
    EXPECT_EQ(session.received,
              "HELO client.test\r\n"
              "GARBAGE\r\n"
              "MAIL FROM:<ann@example.com>\r\n"
              "RCPT TO:<bob@example.com>\r\n"
              "RCPT TO:<cy@example.com>\r\n"
              "RCPT TO:<dee@example.com>\r\n"
              "DATA\r\n"
              "From: Ann <ann@example.com>\r\n"
              "To: bob@example.com\r\n"
              "Cc: Cy <cy@example.com>\r\n"
              "Subject: Hello\r\n"
              "Date: " +
                  std::string(test::kFixedDate) +
                  "\r\n"
                  "X-Mailer: CSMTPConnection v1.21\r\n"
                  "\r\n"
                  "Hi Bob,\r\n..a line with a dot\r\nbye"
                  "\r\n.\r\n"
                  "QUIT\r\n");
    // The probe's 500 is the only refusal, and it is not reported.
    EXPECT_TRUE(log.Texts().empty()) << log.Texts()[0];
    EXPECT_EQ(session.error, "");
}

// The data of the message as the server receives it, for bodies and
// attachments: without attachments no MIME text at all; with them, each part
// exactly framed, in list order, and one closing delimiter. A body that ends
// with a line end gains none: the end of data or the next delimiter follows.
TEST(CSMTPConnectionMessageSendTest, TheDataIsFramedAsMultipartOnlyWithAttachments) {
    TempFile hello(FileName("report.txt"), "hello");
    TempFile bytes(FileName("data.bin"), std::string("\x00\x01\x02\xFF", 4));
    TempFile empty(FileName("empty.dat"), "");
    struct Case {
        std::string name;
        std::string body;
        std::vector<const TempFile*> files;
        std::string afterHeader;  // what follows the header text, the end of data included
    };
    const std::vector<Case> cases = {
        {"no attachment", "Body text", {}, "Body text\r\n.\r\n"},
        {"no attachment, body ends with a line end", "Body text\n", {}, "Body text\r\n.\r\n"},
        {"no attachment, empty body", "", {}, ".\r\n"},
        {"one attachment",
         "Body text",
         {&hello},
         kTextPartHeader + std::string("Body text") + PartHeader(FileName("report.txt")) +
             "aGVsbG8=\r\n" + "\r\n--#BOUNDARY#--\r\n.\r\n"},
        {"one attachment, body ends with a line end",
         "Body text\r\n",
         {&hello},
         kTextPartHeader + std::string("Body text\r\n") + PartHeader(FileName("report.txt"), true) +
             "aGVsbG8=\r\n" + "\r\n--#BOUNDARY#--\r\n.\r\n"},
        {"two attachments, empty body",
         "",
         {&hello, &bytes},
         kTextPartHeader + PartHeader(FileName("report.txt"), true) + "aGVsbG8=\r\n" +
             PartHeader(FileName("data.bin")) + "AAEC/w==\r\n" + "\r\n--#BOUNDARY#--\r\n.\r\n"},
        {"an attachment without encoded text",
         "x",
         {&empty, &hello},
         kTextPartHeader + std::string("x") + PartHeader(FileName("empty.dat")) +
             PartHeader(FileName("report.txt")) + "aGVsbG8=\r\n" + "\r\n--#BOUNDARY#--\r\n.\r\n"},
        // The text part is quoted-printable: "=" and trailing blanks survive,
        // long lines get soft breaks, and the data phase's dot lines stay.
        {"a quoted-printable text part",
         "a=b \n.dot\n" + std::string(80, 'x'),
         {&hello},
         kTextPartHeader + std::string("a=3Db=20\r\n..dot\r\n") + std::string(75, 'x') +
             "=\r\nxxxxx" + PartHeader(FileName("report.txt")) + "aGVsbG8=\r\n" +
             "\r\n--#BOUNDARY#--\r\n.\r\n"},
    };
    test::FixedDate date;
    ScriptedSmtpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPMessage message;
        FillSimpleMessage(message);
        message.SetBodyText(T(c.body));
        for (const TempFile* file : c.files) {
            EventLogCapture quiet;  // loading an empty file reports the encoder's refusal
            ASSERT_GT(message.AddAttachment(test::Attachment(*file)), 0);
        }
        const std::string header = message.FormatWireHeader();
        EXPECT_EQ(header.find("MIME-Version") != std::string::npos, !c.files.empty());

        EventLogCapture log;
        const SmtpSession session = SendThrough(server, message);
        ASSERT_EQ(session.messages.size(), 1u);
        EXPECT_EQ(DataPhase(session), header + c.afterHeader);
        if (c.files.empty()) {
            EXPECT_EQ(session.messages[0].find("#BOUNDARY#"), std::string::npos);
        }
        EXPECT_TRUE(log.Texts().empty());
    }
}

// An attachment's title is its file name, on one header line: a name that
// is not a MIME token is quoted, so the recipient sees the whole name; a
// token stays bare; a line break becomes a blank (and so is quoted). Every
// name opens one real file, so that names no file system takes are tried too.
TEST(CSMTPConnectionMessageSendTest, AttachmentTitlesAreQuotedUnlessTheyAreTokens) {
    const struct {
        const char* name;
        const char* onTheWire;  // the title as the part header names it
    } cases[] = {
        {"token.txt", "token.txt"},
        {"my report.txt", "\"my report.txt\""},
        {"a;b=c.txt", "\"a;b=c.txt\""},
        {"two\r\nlines.txt", "\"two lines.txt\""},
    };
    TempFile file(FileName("title.txt"), "x");
    test::RedirectedOpen open(file.Path());
    ScriptedSmtpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPMessage message;
        FillSimpleMessage(message);
        CSMTPAttachment attachment;
        ASSERT_TRUE(attachment.Attach(T(c.name)));
        ASSERT_EQ(message.AddAttachment(attachment), 1);
        const SmtpSession session = SendThrough(server, message);
        ASSERT_EQ(session.messages.size(), 1u);
        EXPECT_NE(session.messages[0].find(PartHeader(c.onTheWire)), std::string::npos)
            << session.messages[0];
    }
}

// RCPT for every non-empty recipient, To then Cc then Bcc, each list in
// order; empty ones are skipped with a warning naming their list and index.
// Bcc recipients appear nowhere in the data.
TEST(CSMTPConnectionMessageSendTest, RecipientsGoOutInOrderAndEmptyOnesAreSkippedWithAWarning) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    CSMTPMessage message;
    FillSimpleMessage(message);
    message.To = {Address("t0@example.com"), Address("", "Empty "), Address("t2@example.com")};
    message.Cc = {Address(""), Address("c1@example.com", "Cee ")};
    message.Bcc = {Address("b0@example.com"), Address(""), Address("secret@example.com", "Sec ")};

    const SmtpSession session = SendThrough(server, message);
    std::vector<std::string> rcpts;
    for (const auto& c : session.commands)
        if (c.rfind("RCPT", 0) == 0) rcpts.push_back(c);
    EXPECT_EQ(rcpts,
              (std::vector<std::string>{"RCPT TO:<t0@example.com>", "RCPT TO:<t2@example.com>",
                                        "RCPT TO:<c1@example.com>", "RCPT TO:<b0@example.com>",
                                        "RCPT TO:<secret@example.com>"}));
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e.type, sys::kEventWarning);
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPConnection::MessageSend: Message recipient at index (1) is empty.",
                  "CSMTPConnection::MessageSend: Message copy recipient at index (0) is empty.",
                  "CSMTPConnection::MessageSend: Message blind copy recipient at index (1) is "
                  "empty."}));
    ASSERT_EQ(session.messages.size(), 1u);
    for (const char* hidden : {"b0@example.com", "secret@example.com", "Sec", "Bcc"})
        EXPECT_EQ(session.messages[0].find(hidden), std::string::npos) << hidden;
}

// Each reply of the transaction decides how it goes on: a refusal of MAIL,
// of a RCPT, of DATA or of the end of data ends it with its reports, a
// refused recipient named by its list; without any recipient the data still
// goes out, and a server that wants recipients refuses it.
TEST(CSMTPConnectionMessageSendTest, EachRefusalEndsTheTransactionWithItsReports) {
    const std::string mail = "MAIL FROM:<ann@example.com>";
    const std::string toBob = "RCPT TO:<bob@example.com>";
    const std::string toRefused = "RCPT TO:<refused@example.com>";
    const CSMTPAddress refused = Address("refused@example.com", "Ref ");
    const CSMTPAddress empty = Address("");
    const std::string emptyTo =
        "CSMTPConnection::MessageSend: Message recipient at index (0) is empty.";
    const std::string rcpt550 =
        "CSMTPConnection::ReadResponse: Expected response (250) does not match received "
        "response (550).\r\nLast command response: '550 no'";
    const std::string rcptRefused =
        "CSMTPConnection::SendRCPTCommand: Unexpected response was received for ('RCPT "
        "TO:<refused@example.com>\r\n') command.";
    struct Case {
        std::string name;
        SmtpScript script;
        std::vector<CSMTPAddress> to, cc, bcc;
        bool sent;
        size_t messages;                    // data phases the server received
        std::vector<std::string> commands;  // after the greeting's HELO
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"MAIL refused",
         SmtpScript::WellBehaved({{"MAIL", "553 sender refused\r\n"}}),
         {Address("bob@example.com")},
         {},
         {},
         false,
         0,
         {"GARBAGE", mail, "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (250) does not match received "
          "response (553).\r\nLast command response: '553 sender refused'",
          "CSMTPConnection::MessageSend: Unexpected response was received for ('MAIL "
          "FROM:<ann@example.com>\r\n') command."}},
        {"the end of data refused",
         SmtpScript::WellBehaved({{".", "552 too big\r\n"}}),
         {Address("bob@example.com")},
         {},
         {},
         false,
         1,
         {"GARBAGE", mail, toBob, "DATA", "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (250) does not match received "
          "response (552).\r\nLast command response: '552 too big'",
          "CSMTPConnection::MessageSend: Unexpected response was received for ('\r\n.\r\n') "
          "command."}},
        // A reply that comes with the 354, before any data, answers nothing:
        // the end of data's reply is the one that comes after it.
        {"a reply sent early with the 354",
         SmtpScript::WellBehaved(
             {{"DATA", "354 go ahead\r\n250 early\r\n"}, {".", "554 rejected\r\n"}}),
         {Address("bob@example.com")},
         {},
         {},
         false,
         1,
         {"GARBAGE", mail, toBob, "DATA", "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (250) does not match received "
          "response (554).\r\nLast command response: '554 rejected'",
          "CSMTPConnection::MessageSend: Unexpected response was received for ('\r\n.\r\n') "
          "command."}},
        {"every recipient skipped",
         SmtpScript::WellBehaved(),
         {empty},
         {},
         {},
         true,
         1,
         {"GARBAGE", mail, "DATA", "QUIT"},
         {emptyTo}},
        {"every recipient skipped, DATA refused",
         SmtpScript::WellBehaved({{"DATA", "554 5.5.1 Error: no valid recipients\r\n"}}),
         {empty},
         {},
         {},
         false,
         0,
         {"GARBAGE", mail, "DATA", "QUIT"},
         {emptyTo,
          "CSMTPConnection::ReadResponse: Expected response (354) does not match received "
          "response (554).\r\nLast command response: '554 5.5.1 Error: no valid recipients'",
          "CSMTPConnection::MessageSend: Unexpected response was received for ('DATA\r\n') "
          "command."}},
        // Every RCPT is refused, so the first one tried is the list's own.
        {"a To recipient refused",
         SmtpScript::WellBehaved({{"RCPT", "550 no\r\n"}}),
         {refused},
         {},
         {},
         false,
         0,
         {"GARBAGE", mail, toRefused, "QUIT"},
         {rcpt550, rcptRefused,
          "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient ('Ref "
          "<refused@example.com>')."}},
        {"a Cc recipient refused",
         SmtpScript::WellBehaved({{"RCPT", "550 no\r\n"}}),
         {empty},
         {refused},
         {},
         false,
         0,
         {"GARBAGE", mail, toRefused, "QUIT"},
         {emptyTo, rcpt550, rcptRefused,
          "CSMTPConnection::MessageSend: Failed to send RCPT command for copy recipient ('Ref "
          "<refused@example.com>')."}},
        {"a Bcc recipient refused",
         SmtpScript::WellBehaved({{"RCPT", "550 no\r\n"}}),
         {empty},
         {},
         {refused},
         false,
         0,
         {"GARBAGE", mail, toRefused, "QUIT"},
         {emptyTo, rcpt550, rcptRefused,
          "CSMTPConnection::MessageSend: Failed to send RCPT command for blind copy "
          "recipient ('Ref <refused@example.com>')."}},
        {"the third of four recipients refused",
         SmtpScript()
             .Send("220 hi\r\n")
             .Answer("250 hello\r\n")
             .Answer("500 what\r\n")
             .Answer("250 sender ok\r\n")
             .Answer("250 to ok\r\n")
             .Answer("250 cc ok\r\n")
             .Answer("550 5.1.1 no such user\r\n")
             .Serve(),
         {Address("bob@example.com")},
         {Address("c0@example.com"), Address("c1@example.com", "Cee One ")},
         {Address("b0@example.com")},
         false,
         0,
         {"GARBAGE", mail, toBob, "RCPT TO:<c0@example.com>", "RCPT TO:<c1@example.com>", "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (250) does not match received "
          "response (550).\r\nLast command response: '550 5.1.1 no such user'",
          "CSMTPConnection::SendRCPTCommand: Unexpected response was received for ('RCPT "
          "TO:<c1@example.com>\r\n') command.",
          "CSMTPConnection::MessageSend: Failed to send RCPT command for copy recipient "
          "('Cee One <c1@example.com>')."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        CSMTPMessage message;
        FillSimpleMessage(message);
        message.To = c.to;
        message.Cc = c.cc;
        message.Bcc = c.bcc;
        EventLogCapture log;
        const SmtpSession session = SendThrough(server, message, c.sent);
        ASSERT_FALSE(session.commands.empty());
        EXPECT_EQ(session.commands[0].rfind("HELO ", 0), 0u) << session.commands[0];
        EXPECT_EQ(std::vector<std::string>(session.commands.begin() + 1, session.commands.end()),
                  c.commands);
        EXPECT_EQ(session.messages.size(), c.messages);
        EXPECT_EQ(log.Texts(), c.texts);
    }
}

TEST(CSMTPConnectionMessageSendTest, MessagesThatCannotBeSentSendNothing) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    {
        CSMTPConnection unconnected;
        CSMTPMessage message;
        FillSimpleMessage(message);
        EXPECT_FALSE(unconnected.MessageSend(message));
    }
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    CSMTPMessage noSender;
    FillSimpleMessage(noSender);
    noSender.From = Address("", "Ann ");
    EXPECT_FALSE(connection.MessageSend(noSender));
    CSMTPMessage noRecipient;
    FillSimpleMessage(noRecipient);
    noRecipient.To.clear();
    noRecipient.Cc = {Address("cy@example.com")};
    EXPECT_FALSE(connection.MessageSend(noRecipient));
    connection.Disconnect();

    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPConnection::MessageSend: Cannot send message without first making a valid "
                  "connection to SMTP server.",
                  "CSMTPConnection::MessageSend: Message's From address is empty.",
                  "CSMTPConnection::MessageSend: Message's does not have any (To:) recipients."}));
    EXPECT_EQ(server.Session(0).commands.size(), 2u) << "HELO and QUIT only";
}

// Every send of the transaction that can fail, and its report.
TEST(CSMTPConnectionMessageSendTest, EachFailedSendIsReportedAndEndsTheTransaction) {
    test::FixedDate date;
    TempFile file(FileName("part.txt"), "hello");
    const std::string sendA = "CSMTPSocket::SendA: Failed to send buffer. send returned (10054).";
    const std::string send = "CSMTPSocket::Send: SendA failed.";
    CSMTPMessage message;
    FillSimpleMessage(message);
    message.SetBodyText(T("BODY-MARK"));
    ASSERT_EQ(message.AddAttachment(test::Attachment(file)), 1);
    const std::string header = Utf8(message.FormatHeader());
    const std::string path = Utf8(file.Path());

    struct Case {
        std::string marker;  // the connection breaks just before it
        bool atEnd;          // only where it ends a send
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        {"MAIL FROM:",
         false,
         {sendA, send,
          "CSMTPConnection::MessageSend: Failed to send ('MAIL FROM:<ann@example.com>\r\n') "
          "command."}},
        {"RCPT TO:",
         false,
         {sendA, send,
          "CSMTPConnection::SendRCPTCommand: Failed to send ('RCPT TO:<bob@example.com>\r\n') "
          "command.",
          "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
          "('bob@example.com')."}},
        {"DATA\r\n",
         true,
         {sendA, send, "CSMTPConnection::MessageSend: Failed to send ('DATA\r\n') command."}},
        {"Subject: Hello",
         false,
         {sendA, send,
          "CSMTPConnection::MessageSend: Failed to send the message header\r\n" + header}},
        {"Content-Type: text/plain",
         false,
         {sendA, send,
          "CSMTPConnection::MessageSend: Failed to send the message body header\r\n" +
              std::string(kTextPartHeader)}},
        {"BODY-MARK",
         false,
         {sendA, send,
          "CSMTPConnection::MessageSend: Failed to send the message body (length = 9)."}},
        {"Content-Disposition: attachment",
         false,
         {sendA, send,
          "CSMTPConnection::MessageSend: Failed to send Mime header for attachment ('" + path +
              "') at index (0)."}},
        {"aGVsbG8=",
         false,
         {sendA, "CSMTPConnection::MessageSend: Failed to send Mime encoded body of attachment ('" +
                     path + "') at index (0)."}},
        {"#BOUNDARY#--",
         false,
         {sendA, send, "CSMTPConnection::MessageSend: Failed to send Mime final boundary."}},
        {"\r\n.\r\n",
         true,
         {sendA, send,
          "CSMTPConnection::MessageSend: Failed to send the end of message indicator "
          "('\r\n.\r\n')."}},
    };
    ScriptedSmtpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        auto connection = std::make_unique<CSMTPConnection>();
        ASSERT_TRUE(test::ConnectTo(*connection, server));
        std::vector<std::string> texts;
        {
            EventLogCapture log;
            test::FailingSend fail(c.marker, c.atEnd);
            EXPECT_FALSE(connection->MessageSend(message));
            EXPECT_TRUE(connection->IsConnected()) << "the session stays for the QUIT";
            texts = log.Texts();
        }
        EXPECT_EQ(texts, c.reports);
        // The server may be waiting inside the data: do not wait for its QUIT reply.
        test::RunawayClock clock;
        EventLogCapture quiet;
        connection.reset();
    }
}

// The data phase goes out in as few sends as it needs: a small mail, with or
// without a small attachment, in one (no piece waits behind another for its
// acknowledgement); large content from its own buffer, the pieces around it
// gathered, in a few: a large attachment goes out in blocks of its file
// (two here), each from its own buffer but for a tail gathered with what
// follows. Either way the data arrives whole.
TEST(CSMTPConnectionMessageSendTest, TheDataGoesOutWholeInAsFewSendsAsItNeeds) {
    std::string large(300 * 1024, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    const struct {
        const char* name;
        std::optional<std::string> content;  // of the attachment, if any
        int maxSends;
    } cases[] = {
        {"without attachments", std::nullopt, 1},
        {"with a small attachment", "hello", 1},
        {"with a large attachment", large, 5},
    };
    const std::string body = "Hi Bob,\r\n..a line with a dot\r\nbye";  // dots doubled
    test::FixedDate date;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TempFile> file;
        ScriptedSmtpServer server;
        CSMTPMessage message;
        FillSimpleMessage(message);
        std::string data = body;
        if (c.content) {
            file.emplace(FileName("sends.bin"), *c.content);
            ASSERT_EQ(message.AddAttachment(test::Attachment(*file)), 1);
            const CSMTPAttachment& attachment = message.Attachments[0];
            std::string encoded(
                static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(c.content->size()))),
                '\0');
            encoded.resize(
                EncodeBase64Lines(reinterpret_cast<const unsigned char*>(c.content->data()),
                                  c.content->size(), encoded.data()));
            EXPECT_EQ(encoded.size(), static_cast<size_t>(attachment.EncodedLength()));
            data = kTextPartHeader + body + PartHeader(FileName("sends.bin")) + encoded +
                   "\r\n--#BOUNDARY#--";
        }
        data = message.FormatWireHeader() + data;
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        {
            test::SendCounter count("DATA\r\n");
            EXPECT_TRUE(connection.MessageSend(message));
            EXPECT_GE(count.After(), 1);
            EXPECT_LE(count.After(), c.maxSends);
        }
        connection.Disconnect();
        const SmtpSession session = server.Session(0);
        ASSERT_EQ(session.messages.size(), 1u);
        EXPECT_EQ(session.messages[0], data);
    }
}

// The probe's outcome changes nothing: answered with another code, not
// answered at all, or not even sent, it leaves only the lower layers'
// entries and the mail goes on.
// The probe's reply changes nothing: another code than 500 is a warning
// (a sent mail leaves no error entry), a late one is waited for like any
// reply. A probe that is not answered at all leaves the session out of
// step: the mail fails before MAIL, and no QUIT follows.
TEST(CSMTPConnectionMessageSendTest, TheProbesReplyChangesNothingButItsFailedReadFailsTheMail) {
    const std::string timeout =
        "CSMTPConnection::ReadResponse: Timeout error (current timeout = 300 seconds).\r\nLast "
        "command response: ''";
    enum class Clock { Real, Slow, Fast };
    struct Case {
        std::string name;
        SmtpScript script;
        Clock clock;
        bool sendFails;
        bool sent;
        std::vector<std::pair<sys::Word, std::string>> entries;  // type, text
        bool quit;                                               // QUIT came last
    };
    const auto greeted = [] { return SmtpScript().Send("220 hi\r\n").Answer("250 hello\r\n"); };
    const Case cases[] = {
        {"answered with 502",
         SmtpScript::WellBehaved({{"GARBAGE", "502 5.5.2 not implemented\r\n"}}),
         Clock::Real,
         false,
         true,
         {{2,
           "CSMTPConnection::ReadResponse: Expected response (500) does not match received "
           "response (502).\r\nLast command response: '502 5.5.2 not implemented'"}},
         true},
        {"answered some 30 s late",
         greeted().ReadLine().Silence(300ms).Send("500 what\r\n").Serve(),
         Clock::Slow,
         false,
         true,
         {},
         true},
        {"not answered",
         SmtpScript::WellBehaved({{"GARBAGE", ""}}),
         Clock::Fast,
         false,
         false,
         {{1, timeout},
          {1,
           "CSMTPConnection::MessageSend: Unexpected response was received for ('GARBAGE\r\n') "
           "command."}},
         false},
        {"its send fails",
         SmtpScript::WellBehaved(),
         Clock::Real,
         true,
         true,
         {{1, "CSMTPSocket::SendA: Failed to send buffer. send returned (10054)."},
          {1, "CSMTPSocket::Send: SendA failed."}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        CSMTPMessage message;
        FillSimpleMessage(message);
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        std::vector<std::pair<sys::Word, std::string>> entries;
        {
            EventLogCapture log;
            std::optional<test::FailingSend> fail;
            if (c.sendFails) fail.emplace("GARBAGE\r\n", true);
            // Each wait moves the clock on by 1 s, or by 10 s where the
            // reply never comes.
            std::optional<test::SlowWaits> slow;
            if (c.clock != Clock::Real) slow.emplace(c.clock == Clock::Slow ? 1000 : 10000);
            EXPECT_EQ(connection.MessageSend(message), c.sent);
            if (c.clock == Clock::Slow) {
                EXPECT_GE(test::SlowWaits::Ahead(), 10000u) << "late on the clock";
            }
            for (const test::CapturedEvent& e : log.Events())
                entries.emplace_back(e.type, e.Utf8Text());
            EXPECT_EQ(connection.Disconnect(), c.quit);
        }
        EXPECT_EQ(entries, c.entries);
        const SmtpSession session = server.Session(0);
        EXPECT_EQ(session.messages.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(session.received.ends_with("QUIT\r\n"), c.quit) << session.received;
        if (!c.sent) {
            EXPECT_EQ(session.received.find("MAIL"), std::string::npos);
        }
    }
}

// Several threads, each with its own sessions, through one server.
TEST(CSMTPConnectionMessageSendTest, ConcurrentSessionsDeliverEveryMessageOnce) {
    constexpr int kThreads = 8, kMailsPerThread = 5;
    ScriptedSmtpServer server;
    std::vector<std::thread> threads;
    std::atomic<int> sent{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &server, &sent] {
            for (int m = 0; m < kMailsPerThread; ++m) {
                CSMTPMessage message;
                FillSimpleMessage(message);
                message.Subject = T("mail " + std::to_string(t) + "-" + std::to_string(m));
                CSMTPConnection connection;
                if (test::ConnectTo(connection, server) && connection.MessageSend(message) &&
                    connection.Disconnect())
                    ++sent;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sent, kThreads * kMailsPerThread);
    ASSERT_TRUE(server.WaitForSessions(kThreads * kMailsPerThread));
    std::vector<std::string> subjects;
    for (const auto& session : server.Sessions()) {
        ASSERT_EQ(session.messages.size(), 1u);
        const size_t at = session.messages[0].find("Subject: ");
        subjects.push_back(
            session.messages[0].substr(at, session.messages[0].find("\r\n", at) - at));
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(std::unique(subjects.begin(), subjects.end()), subjects.end());
    EXPECT_EQ(subjects.size(), static_cast<size_t>(kThreads * kMailsPerThread));
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

using test::EventLogCapture;
using test::ScriptedSmtpServer;
using test::SmtpSession;
using test::T;
using test::TempFile;

// The bytes of the one attachment of a mail as `session` carried them: its
// Base64 lines, from the part header to the closing delimiter, decoded.
std::optional<std::string> AttachedBytes(const SmtpSession& session) {
    if (session.messages.size() != 1) return std::nullopt;
    const std::string& data = session.messages[0];
    const size_t start = data.find("Content-Disposition: attachment;");
    const size_t text = data.find("\r\n\r\n", start);
    const size_t end = data.rfind("\r\n--#BOUNDARY#--");
    if (start == std::string::npos || text == std::string::npos || end == std::string::npos)
        return std::nullopt;
    std::string lines = data.substr(text + 4, end - text - 4), joined;
    joined.reserve(lines.size());
    for (const char c : lines)
        if (c != '\r' && c != '\n') joined += c;
    std::string bytes;
    if (!test::DecodeBase64(joined, bytes)) return std::nullopt;
    return bytes;
}

// A file is read again in blocks while it is sent: ten MiB of random bytes
// (44 blocks) arrive byte for byte.
TEST(CSMTPConnectionMessageSendTest, ATenMebibyteRandomFileArrivesByteForByte) {
    std::string content(10 << 20, '\0');
    std::mt19937_64 random(20270104);
    for (size_t i = 0; i < content.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(content.data() + i, &word, 8);
    }
    const TempFile file(FileName("ten_mib.bin"), content);
    CSMTPMessage message;
    message.From = test::Address("ann@example.com");
    message.To.push_back(test::Address("bob@example.com"));
    message.SetBodyText(T("See the file."));
    ASSERT_EQ(message.AddAttachment(test::Attachment(file)), 1);
    ScriptedSmtpServer server;
    const SmtpSession session = SendThrough(server, message);
    const std::optional<std::string> arrived = AttachedBytes(session);
    ASSERT_TRUE(arrived.has_value());
    EXPECT_TRUE(*arrived == content) << "the bytes differ";
}

bool NothingMoreRead(sys::Handle, void*, sys::Dword, sys::Dword* read, void*) {
    *read = 0;
    return true;
}

bool ReadFails(sys::Handle, void*, sys::Dword, sys::Dword* read, void*) {
    *read = 0;
    return false;
}

// A file that is not the one attached when the data phase reads it again,
// or that cannot be read again: the mail fails with the attachment's entry,
// and the session ends inside the data phase, so that nothing is delivered
// (no end of data, no QUIT, which would be message text).
TEST(CSMTPConnectionMessageSendTest, AFileChangedSinceItWasAttachedAbandonsTheMail) {
    const std::string original(1000, 'o');
    using ReadFile = bool (*)(sys::Handle, void*, sys::Dword, sys::Dword*, void*);
    const struct {
        const char* name;
        std::optional<std::string> now;  // the file's content when it is sent; none: removed
        ReadFile read;                   // the data phase's ReadFile, if not the system's
        std::string entry;               // the attachment's entry, after "File ('path') "
    } cases[] = {
        {"other bytes", std::string(999, 'o') + "x", nullptr,
         "changed after it was attached (the same size, other bytes); the message is abandoned."},
        {"truncated", std::string(10, 'o'), nullptr,
         "changed after it was attached (1000 bytes then, 10 bytes now); the message is "
         "abandoned."},
        {"grown", original + "more", nullptr,
         "changed after it was attached (1000 bytes then, 1004 bytes now); the message is "
         "abandoned."},
        {"shorter while it is read", original, &NothingMoreRead,
         "changed after it was attached (1000 bytes then, 0 bytes now); the message is "
         "abandoned."},
        {"removed", std::nullopt, nullptr, ""},
        {"unreadable", original, &ReadFails, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = FileName("changing.bin");
        std::optional<TempFile> file(std::in_place, name, original);
        CSMTPMessage message;
        message.From = test::Address("ann@example.com");
        message.To.push_back(test::Address("bob@example.com"));
        message.SetBodyText(T("body"));
        ASSERT_EQ(message.AddAttachment(test::Attachment(*file)), 1);
        const std::string path = Utf8(message.Attachments[0].FileName);
        if (c.now) {
            file.emplace(name, *c.now);
        } else {
            file.reset();
        }
        ScriptedSmtpServer server;
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        EventLogCapture log;
        {
            std::optional<
                test::ScopedSystemCall<bool(sys::Handle, void*, sys::Dword, sys::Dword*, void*)>>
                read;
            if (c.read) read.emplace(&sys::SystemCallTable::ReadFile, c.read);
            EXPECT_FALSE(connection.MessageSend(message));
        }
        EXPECT_FALSE(connection.IsConnected());
        EXPECT_TRUE(connection.Disconnect()) << "nothing is left to end";
        std::vector<std::string> texts = log.Texts();
        ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
        const std::string& entry = texts[0];
        if (!c.entry.empty()) {
            EXPECT_EQ(entry, "CSMTPAttachment::Send: File ('" + path + "') " + c.entry);
        } else if (!c.now) {
            EXPECT_EQ(entry, "CSMTPAttachment::Send: Failed to open file ('" + path +
                                 "') again.  CreateFile returned (2).");
        } else {
            EXPECT_EQ(entry.rfind("CSMTPAttachment::Send: Failed to read in contents of file ('" +
                                      path + "').  ReadFile returned (",
                                  0),
                      0u)
                << entry;
        }
        EXPECT_EQ(texts[1],
                  "CSMTPConnection::MessageSend: Failed to send Mime encoded body of "
                  "attachment ('" +
                      path + "') at index (0).");
        const SmtpSession session = server.Session(0);
        EXPECT_TRUE(session.messages.empty()) << "the mail was ended";
        const size_t data = session.received.find("DATA\r\n");
        ASSERT_NE(data, std::string::npos);
        EXPECT_EQ(session.received.find(".\r\n", data), std::string::npos);
        EXPECT_EQ(session.received.find("QUIT"), std::string::npos);
    }
}

}  // namespace
}  // namespace quor
