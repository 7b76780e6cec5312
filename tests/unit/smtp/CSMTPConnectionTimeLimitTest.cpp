// The time limits of a session, on fake tick counts so that limits of minutes
// take no real time: the silence and the total limit of one reply read, the
// limit in force for each command's reply (net/TimeLimits.h), the session
// that ends without QUIT after a failed read, and the send that stops when
// the server stops reading.
#include "smtp/CSMTPConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"
#include "support/EventLogCapture.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::EventLogCapture;
using test::ScopedSystemCall;
using test::ScriptedSmtpServer;
using test::SmtpReplies;
using test::SmtpScript;
using test::SmtpSession;
using test::T;

sys::Dword Milliseconds(const sys::TimeVal* t) {
    return t ? static_cast<sys::Dword>(t->tv_sec * 1000 + t->tv_usec / 1000) : 0xFFFFFFFFu;
}

// What the server sends, and when, in fake milliseconds from the start of
// the read; an empty text closes the connection.
struct Arrival {
    sys::Dword at;
    std::string bytes;
};

// A reply that arrives as scripted: select and recv are the script's, the
// tick count moves only by the waits. `spurious` selects say readable before
// the first arrival while the receive would block.
struct ScriptedReply {
    static inline sys::Dword s_now = 0;
    static inline std::vector<Arrival> s_arrivals;
    static inline size_t s_next = 0;
    static inline int s_spurious = 0;
    static inline bool s_closed = false;

    ScriptedReply(std::vector<Arrival> arrivals, int spurious) {
        s_now = 5000;
        s_arrivals = std::move(arrivals);
        for (Arrival& a : s_arrivals) a.at += s_now;
        s_next = 0;
        s_spurious = spurious;
        s_closed = false;
    }
    static bool Due() {
        return s_closed || (s_next < s_arrivals.size() && s_arrivals[s_next].at <= s_now);
    }

    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] { return s_now; }};
    ScopedSystemCall<void(sys::Dword)> sleep{&sys::SystemCallTable::Sleep,
                                             [](sys::Dword ms) { s_now += ms; }};
    ScopedSystemCall<int()> lastError{&sys::SystemCallTable::WSAGetLastError,
                                      [] { return sys::kErrorWouldBlock; }};
    ScopedSystemCall<int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*)> select{
        &sys::SystemCallTable::select,
        [](int, sys::FdSet* read, sys::FdSet*, sys::FdSet*, const sys::TimeVal* wait) {
            if (s_spurious > 0 || Due()) return 1;
            const sys::Dword until = s_now + Milliseconds(wait);
            if (s_next < s_arrivals.size() && s_arrivals[s_next].at <= until) {
                s_now = s_arrivals[s_next].at;
                return 1;
            }
            s_now = until;
            read->fd_count = 0;
            return 0;
        }};
    ScopedSystemCall<int(sys::Socket, char*, int, int)> recv{
        &sys::SystemCallTable::recv, [](sys::Socket, char* buffer, int size, int) {
            if (!Due()) {
                --s_spurious;
                return sys::kSocketError;  // would block
            }
            if (s_closed || s_arrivals[s_next].bytes.empty()) {
                s_closed = true;
                return 0;
            }
            std::string& bytes = s_arrivals[s_next].bytes;
            const size_t n = std::min(bytes.size(), static_cast<size_t>(size));
            std::memcpy(buffer, bytes.data(), n);
            bytes.erase(0, n);
            if (bytes.empty()) ++s_next;
            return static_cast<int>(n);
        }};
};

// `text` every `every` ms from `every` on, up to `until`.
std::vector<Arrival> Drip(const std::string& text, sys::Dword every, sys::Dword until) {
    std::vector<Arrival> arrivals;
    for (sys::Dword at = every; at <= until; at += every) arrivals.push_back({at, text});
    return arrivals;
}

std::vector<Arrival> Then(std::vector<Arrival> arrivals, Arrival last) {
    arrivals.push_back(std::move(last));
    return arrivals;
}

std::string Silence(int seconds, const std::string& held = "") {
    return "CSMTPConnection::ReadResponse: Timeout error (current timeout = " +
           std::to_string(seconds) + " seconds).\r\nLast command response: '" + held + "'";
}

std::string Closed(const std::string& held = "") {
    return "CSMTPConnection::ReadResponse: The server closed the connection before its reply was "
           "complete.\r\nLast command response: '" +
           held + "'";
}

std::string Incomplete(int seconds, const std::string& held) {
    return "CSMTPConnection::ReadResponse: Timeout error (reply not complete after " +
           std::to_string(seconds) + " seconds).\r\nLast command response: '" + held;
}

// One reply read against a scripted arrival: whether it is accepted, the
// entry it leaves (only its beginning for the long texts) and when it ends.
TEST(CSMTPConnectionTimeLimitTest, ReplyTimeLimitsEachReadEndsAtItsSilenceOrItsTotalLimit) {
    const ReplyLimits normal = CSMTPConnection::kDefaultReplyLimits;
    const ReplyLimits endOfData = CSMTPConnection::kEndOfDataReplyLimits;
    const ReplyLimits shortSilence{2000, 300000};
    struct Case {
        const char* name;
        ReplyLimits limits;
        std::vector<Arrival> arrivals;
        int spurious;
        bool accepted;
        std::string entry;  // its beginning; empty when none
        sys::Dword endsAt;  // fake ms after the start
    };
    const Case cases[] = {
        {"silence, any reply", normal, {}, 0, false, Silence(300), 300001},
        {"250 within the silence", normal, {{299000, "250 ok\r\n"}}, 0, true, "", 299000},
        {"250 after the silence", normal, {{300100, "250 ok\r\n"}}, 0, false, Silence(300), 300001},
        {"250- at once, the last line 6 s later",
         normal,
         {{10, "250-wait\r\n"}, {6010, "250 ok\r\n"}},
         0,
         true,
         "",
         6010},
        {"a short silence limit, 250 after it",
         shortSilence,
         {{2100, "250 ok\r\n"}},
         0,
         false,
         Silence(2),
         2001},
        {"silence after the end of data", endOfData, {}, 0, false, Silence(600), 600001},
        {"250 queued after 9:59 at the end of data",
         endOfData,
         {{599000, "250 queued\r\n"}},
         0,
         true,
         "",
         599000},
        {"the peer closes after the end of data",
         endOfData,
         {{1000, ""}},
         0,
         false,
         Closed(),
         1000},
        {"the peer closes within a reply",
         normal,
         {{100, "250-one\r\n"}, {200, ""}},
         0,
         false,
         Closed("250-one\r\n"),
         200},
        {"a drip without a line end", normal, Drip("x", 300, 400000), 0, false,
         Incomplete(300, std::string(1000, 'x') + "'"), 300001},
        {"a drip of continuation lines", normal, Drip("250-more\r\n", 1000, 400000), 0, false,
         Incomplete(300, "250-more\r\n"), 300001},
        {"a drip after the end of data, past the full buffer", endOfData, Drip("x", 300, 700000), 0,
         false, Incomplete(600, std::string(1023, 'x') + "'"), 600001},
        {"continuation lines 1.5 s apart, then the last line", normal,
         Then(Drip("250-more\r\n", 1500, 60000), {61000, "250 done\r\n"}), 0, true, "", 61000},
        {"readiness that did not hold, then the reply",
         normal,
         {{100, "250 ok\r\n"}},
         3,
         true,
         "",
         100},
    };
    ScriptedSmtpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        std::vector<std::string> texts;
        sys::Dword took = 0;
        {
            EventLogCapture log;
            ScriptedReply reply(c.arrivals, c.spurious);
            const sys::Dword start = ScriptedReply::s_now;
            EXPECT_EQ(connection.CheckResponse(250, c.limits), c.accepted);
            took = ScriptedReply::s_now - start;
            texts = log.Texts();
        }
        EXPECT_EQ(took, c.endsAt);
        if (c.entry.empty()) {
            EXPECT_TRUE(texts.empty()) << texts.front();
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].substr(0, c.entry.size()), c.entry);
        }
        // After a failed read the session ends without QUIT, and so without
        // a reply to it.
        EXPECT_EQ(connection.Disconnect(), c.accepted);
    }
}

// QUIT's reply after a success keeps the usual limits; after a failure it
// gets 2 s of silence and 2 s in all, however its bytes arrive.
TEST(CSMTPConnectionTimeLimitTest, ReplyTimeLimitsQuitAfterAFailureWaitsTwoSecondsInAll) {
    const std::string quit =
        "CSMTPConnection::Disconnect: Unexpected response was received for "
        "('QUIT\r\n') command.";
    struct Case {
        const char* name;
        bool failedFirst;  // a MessageSend failed before the QUIT
        std::vector<Arrival> arrivals;
        bool accepted;
        std::vector<std::string> entries;  // their beginnings
        sys::Dword endsAt;
    };
    const auto dripped = Then(Drip("221-bye\r\n", 1500, 60000), {61000, "221 bye\r\n"});
    const Case cases[] = {
        {"a success, a slow but live reply", false, dripped, true, {}, 61000},
        {"a failure, the same reply",
         true,
         dripped,
         false,
         {Incomplete(2, "221-bye\r\n"), quit},
         2001},
        {"a failure, a reply within the 2 s", true, {{1900, "221 bye\r\n"}}, true, {}, 1900},
        {"a failure, no reply", true, {}, false, {Silence(2), quit}, 2001},
        {"a success, no reply", false, {}, false, {Silence(300), quit}, 300001},
        {"a failure, the server closes", true, {{100, ""}}, false, {Closed(), quit}, 100},
    };
    ScriptedSmtpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        if (c.failedFirst) {
            EventLogCapture quiet;
            EXPECT_FALSE(connection.MessageSend(CSMTPMessage()));  // no sender: fails at once
        }
        std::vector<std::string> texts;
        sys::Dword took = 0;
        {
            EventLogCapture log;
            ScriptedReply reply(c.arrivals, 0);
            const sys::Dword start = ScriptedReply::s_now;
            EXPECT_EQ(connection.Disconnect(), c.accepted);
            took = ScriptedReply::s_now - start;
            texts = log.Texts();
        }
        EXPECT_EQ(took, c.endsAt);
        ASSERT_EQ(texts.size(), c.entries.size());
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(texts[i].substr(0, c.entries[i].size()), c.entries[i]);
    }
}

// An RCPT answered by 10,000 continuation lines (130 KB): the read stops at
// the 64 KiB cap at once, with an entry that names it, and the mail fails
// as for any refused recipient.
void FillMessage(CSMTPMessage& message);

TEST(CSMTPConnectionTimeLimitTest, ReplySizeLimitAReplyOverTheCapFailsAtOnceNamingTheCap) {
    std::string huge;
    for (int i = 0; i < 10000; ++i) huge += "250-this line is one of too many\r\n";
    ScriptedSmtpServer server(SmtpScript::WellBehaved(SmtpReplies{{"RCPT", huge + "250 ok\r\n"}}));
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    CSMTPMessage message;
    FillMessage(message);
    EventLogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.MessageSend(message));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "no time-out is waited for";
    const std::vector<std::string> texts = log.Texts();
    const std::string cap =
        "CSMTPConnection::ReadResponse: Reply is longer than the limit of "
        "65536 bytes.\r\nLast command response: '250-this line";
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].substr(0, cap.size()), cap);
    EXPECT_EQ(texts[1],
              "CSMTPConnection::SendRCPTCommand: Unexpected response was received for "
              "('RCPT TO:<bob@example.com>\r\n') command.");
    EXPECT_EQ(texts[2],
              "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
              "('bob@example.com').");
    connection.Disconnect();
}

// From the send that ends with `arming` on (or from the first wait for room
// to send), waits take no real time: select only looks, and when it finds
// nothing the tick count moves on by the wait it was given.
struct InstantWaits {
    using SelectFn = int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*);
    static inline std::mutex s_mutex;
    static inline std::string s_arming;
    static inline bool s_armed = false;
    static inline sys::Dword s_ahead = 0;

    explicit InstantWaits(std::string arming) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_arming = std::move(arming);
        s_armed = false;
        s_ahead = 0;
    }
    // How far the tick count has been moved on.
    static sys::Dword Ahead() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_ahead;
    }
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* bytes, int length, int flags) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                const std::string_view sent(bytes, static_cast<size_t>(std::max(length, 0)));
                if (!s_arming.empty() && sent.ends_with(s_arming)) s_armed = true;
            }
            return sys::DefaultSystemCalls().send(s, bytes, length, flags);
        }};
    ScopedSystemCall<SelectFn> select{
        &sys::SystemCallTable::select, [](int n, sys::FdSet* read, sys::FdSet* write,
                                          sys::FdSet* except, const sys::TimeVal* wait) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                if (write) s_armed = true;
                if (!s_armed) return sys::DefaultSystemCalls().select(n, read, write, except, wait);
            }
            const sys::TimeVal now{};
            const int ready = sys::DefaultSystemCalls().select(n, read, write, except, &now);
            std::lock_guard<std::mutex> lock(s_mutex);
            if (ready == 0) s_ahead += Milliseconds(wait);
            return ready;
        }};
    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] {
                                            std::lock_guard<std::mutex> lock(s_mutex);
                                            return sys::DefaultSystemCalls().GetTickCount() +
                                                   s_ahead;
                                        }};
};

void FillMessage(CSMTPMessage& message) {
    message.From = test::Address("ann@example.com");
    message.To.push_back(test::Address("bob@example.com"));
    message.Subject = T("Hello");
    message.SetBodyText(T("Hi Bob"));
}

// Each reply of a mail transaction waits as long as net/TimeLimits.h says
// for its command (RFC 5321 4.5.3.2): the entry names the limit, the fake
// clock shows it was waited out, and the session then ends without QUIT, so
// that a late reply is never read as QUIT's.
TEST(CSMTPConnectionTimeLimitTest, ReplyTimeLimitsEachCommandWaitsItsOwnLimit) {
    const auto unexpected = [](const std::string& command) {
        return "CSMTPConnection::MessageSend: Unexpected response was received for ('" + command +
               "') command.";
    };
    struct Case {
        const char* unanswered;  // the command whose reply never comes
        std::string sent;        // how that command ends on the wire
        ReplyLimits limits;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"GARBAGE", "GARBAGE\r\n", limits::kProbe, {Silence(300), unexpected("GARBAGE\r\n")}},
        {"MAIL",
         "MAIL FROM:<ann@example.com>\r\n",
         limits::kMail,
         {Silence(300), unexpected("MAIL FROM:<ann@example.com>\r\n")}},
        {"RCPT",
         "RCPT TO:<bob@example.com>\r\n",
         limits::kRcpt,
         {Silence(300),
          "CSMTPConnection::SendRCPTCommand: Unexpected response was received for ('RCPT "
          "TO:<bob@example.com>\r\n') command.",
          "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
          "('bob@example.com')."}},
        {"DATA", "DATA\r\n", limits::kData, {Silence(120), unexpected("DATA\r\n")}},
        {".", "\r\n.\r\n", limits::kEndOfData, {Silence(600), unexpected("\r\n.\r\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unanswered);
        ScriptedSmtpServer server(SmtpScript::WellBehaved(SmtpReplies{{c.unanswered, ""}}));
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        CSMTPMessage message;
        FillMessage(message);
        std::vector<std::string> texts;
        const auto start = std::chrono::steady_clock::now();
        {
            EventLogCapture log;
            InstantWaits waits(c.sent);
            EXPECT_FALSE(connection.MessageSend(message));
            EXPECT_GE(InstantWaits::Ahead(), c.limits.silence);
            EXPECT_LT(InstantWaits::Ahead(), c.limits.silence + 1000);
            EXPECT_FALSE(connection.Disconnect());
            texts = log.Texts();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(texts, c.texts);
        const SmtpSession session = server.Session(0);
        EXPECT_FALSE(session.received.ends_with("QUIT\r\n")) << "no QUIT after a time-out";
    }
}

// An RCPT answered after its limit: the late 250 arrives once the read has
// given up, and no later command takes it for its own reply (QUIT once read
// it and reported "Expected response (221) ... received (250)"). The session
// just closes.
TEST(CSMTPConnectionTimeLimitTest, AfterATimeOutNoCommandReadsTheLateReply) {
    ScriptedSmtpServer server(SmtpScript()
                                  .Send("220 hi\r\n")
                                  .Answer("250 hello\r\n")
                                  .Answer("500 what\r\n")
                                  .Answer("250 sender ok\r\n")
                                  .ReadLine()
                                  .Silence(800ms)
                                  .Send("250 recipient ok, late\r\n")
                                  .Serve());
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    CSMTPMessage message;
    FillMessage(message);
    std::vector<std::string> texts;
    {
        EventLogCapture log;
        // Each empty wait moves the clock on by 10 s: the 5 minutes pass
        // within some 300 ms of real time, well before the late reply.
        test::SlowWaits waits(10000);
        EXPECT_FALSE(connection.MessageSend(message));
        std::this_thread::sleep_for(1s);  // the late reply has come by now
        EXPECT_FALSE(connection.Disconnect());
        texts = log.Texts();
    }
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], Silence(300));
    const SmtpSession session = server.Session(0);
    EXPECT_FALSE(session.received.ends_with("QUIT\r\n")) << session.received;
    EXPECT_EQ(session.commands.back(), "RCPT TO:<bob@example.com>");
}

// The same for the replies of Connect: the greeting, HELO and EHLO,
// STARTTLS (each wait for a reply moves the clock on by 10 s).
TEST(CSMTPConnectionTimeLimitTest, ReplyTimeLimitsEachConnectStepWaitsItsOwnLimit) {
    struct Case {
        const char* name;
        SmtpScript script;
        TransportSecurity security;
        std::string failure;
    };
    const Case cases[] = {
        {"greeting", SmtpScript().Silence(30s), TransportSecurity::None,
         "CSMTPConnection::Connect: Unexpected response was received for login command on SMTP "
         "Server ('127.0.0.1') on port ("},
        {"HELO", SmtpScript().Send("220 hi\r\n").ReadLine().Silence(30s), TransportSecurity::None,
         "CSMTPConnection::Connect: Unexpected response was received for ('HELO client.test\r\n') "
         "command."},
        {"EHLO", SmtpScript().Send("220 hi\r\n").ReadLine().Silence(30s),
         TransportSecurity::StartTls,
         "CSMTPConnection::Connect: Unexpected response was received for ('EHLO client.test\r\n') "
         "command."},
        {"STARTTLS",
         SmtpScript()
             .Send("220 hi\r\n")
             .Answer("250-hello\r\n250 STARTTLS\r\n")
             .ReadLine()
             .Silence(30s),
         TransportSecurity::StartTls,
         "CSMTPConnection::Connect: Unexpected response was received for ('STARTTLS\r\n') "
         "command."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        test::FixedHostName name;
        std::vector<std::string> texts;
        {
            EventLogCapture log;
            test::SlowWaits waits(10000);
            CSMTPConnection connection;
            EXPECT_FALSE(connection.Connect(QT("127.0.0.1"), server.Port(), c.security, nullptr));
            EXPECT_GE(test::SlowWaits::Ahead(), 300000u);
            // Below the next longer limit (the end of data's 10 minutes); the
            // waits for the earlier replies count too, and a loaded machine
            // makes more of them.
            EXPECT_LT(test::SlowWaits::Ahead(), 600000u);
            texts = log.Texts();
        }
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], Silence(300));
        EXPECT_EQ(texts[1].substr(0, c.failure.size()), c.failure);
        const SmtpSession session = server.Session(0);
        EXPECT_FALSE(session.received.ends_with("QUIT\r\n")) << "no QUIT after a time-out";
    }
}

// A server that answers DATA and then stops reading: the send of a 10 MiB
// attachment fails once the socket has taken nothing for 3 minutes, and the
// QUIT that follows does not wait again.
TEST(CSMTPConnectionTimeLimitTest,
     SendTimeLimitAServerThatStopsReadingFailsTheSendAfterThreeMinutes) {
    std::string content(10 * 1024 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    test::TempFile file(kWideBuild ? "u_stalled.bin" : "a_stalled.bin", content);
    ScriptedSmtpServer server(SmtpScript()
                                  .Send("220 hi\r\n")
                                  .Answer("250 hello\r\n")
                                  .Answer("500 what\r\n")
                                  .Answer("250 OK\r\n")
                                  .Answer("250 OK\r\n")
                                  .Answer("354 go ahead\r\n")
                                  .Stall(60s));
    CSMTPMessage message;
    FillMessage(message);
    ASSERT_EQ(message.AddAttachment(test::Attachment(file)), 1);
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    const std::string path = test::Utf8(file.Path());
    EventLogCapture log;
    InstantWaits waits("");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.MessageSend(message));
    const sys::Dword stalledAfter = InstantWaits::Ahead();
    EXPECT_GE(stalledAfter, sys::kSendStallMilliseconds - 1000) << "not before 3 minutes";
    EXPECT_LE(stalledAfter, sys::kSendStallMilliseconds);
    EXPECT_FALSE(connection.Disconnect());
    EXPECT_LT(InstantWaits::Ahead() - stalledAfter, 2100u) << "QUIT's reply only";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPSocket::SendA: Timeout error (current timeout = 180 seconds) while "
                  "sending buffer.",
                  "CSMTPConnection::MessageSend: Failed to send Mime encoded body of "
                  "attachment ('" +
                      path + "') at index (0).",
                  "CSMTPSocket::SendA: Timeout error (current timeout = 0 seconds) while sending "
                  "buffer.",
                  "CSMTPSocket::Send: SendA failed.",
                  "CSMTPConnection::Disconnect: Failed to send ('QUIT\r\n') command.", Silence(2),
                  "CSMTPConnection::Disconnect: Unexpected response was received for ('QUIT\r\n') "
                  "command."}));
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// A stand-in TLS engine whose records are the raw bytes up to a line feed:
// a record's text is given only once the whole record has arrived, and a
// record of "~\n" carries no text (as a session ticket). It reads the socket
// through the table, without waiting.
struct RecordTls {
    static inline std::string s_raw;  // arrived, not yet a whole record
    static inline sys::Socket s_socket = sys::kInvalidSocket;

    RecordTls() { s_raw.clear(); }
    static sys::TlsSession* Session() { return reinterpret_cast<sys::TlsSession*>(&s_socket); }

    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect_{
        &sys::SystemCallTable::TlsConnect, [](sys::Socket s, const char*, int, sys::TlsError*) {
            s_socket = s;
            return Session();
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)> handshake_{
        &sys::SystemCallTable::TlsHandshake,
        [](sys::TlsSession*, sys::Dword, bool*, sys::TlsError*) { return sys::TlsStep::Done; }};
    ScopedSystemCall<int(sys::TlsSession*, const char*, int, int*)> send_{
        &sys::SystemCallTable::TlsSend, [](sys::TlsSession*, const char* bytes, int length, int*) {
            return sys::SystemCalls().send(s_socket, bytes, length, 0);
        }};
    ScopedSystemCall<int(sys::TlsSession*, char*, int, bool*, int*)> receive_{
        &sys::SystemCallTable::TlsReceive,
        [](sys::TlsSession*, char* buffer, int size, bool* arrived, int*) {
            for (;;) {
                const size_t end = s_raw.find('\n');
                if (end != std::string::npos) {
                    const std::string record = s_raw.substr(0, end + 1);
                    if (record == "~\n") {
                        s_raw.erase(0, end + 1);
                        continue;
                    }
                    const size_t n = std::min(record.size(), static_cast<size_t>(size));
                    std::memcpy(buffer, record.data(), n);
                    s_raw.erase(0, n);
                    return static_cast<int>(n);
                }
                char bytes[256];
                const int n = sys::SystemCalls().recv(s_socket, bytes, sizeof bytes, 0);
                if (n == sys::kSocketError) return sys::kTlsNothingYet;
                if (n == 0) return 0;
                *arrived = true;
                s_raw.append(bytes, static_cast<size_t>(n));
            }
        }};
    ScopedSystemCall<int(sys::TlsSession*)> pending_{
        &sys::SystemCallTable::TlsPending,
        [](sys::TlsSession*) { return s_raw.find('\n') != std::string::npos ? 1 : 0; }};
    ScopedSystemCall<void(sys::TlsSession*)> close_{&sys::SystemCallTable::TlsClose,
                                                    [](sys::TlsSession*) {}};
};

// `text` a byte at a time, every `every` ms from `every` on.
std::vector<Arrival> ByteByByte(const std::string& text, sys::Dword every, sys::Dword from = 0) {
    std::vector<Arrival> arrivals;
    sys::Dword at = from;
    for (const char c : text) arrivals.push_back({at += every, std::string(1, c)});
    return arrivals;
}

// Inside TLS the silence runs from the last byte off the socket, not from
// the last whole record, and the total limits are those of plain text.
TEST(CSMTPConnectionTimeLimitTest,
     ReplyTimeLimitsInsideTlsSilenceRunsFromTheLastByteNotTheLastRecord) {
    // A short silence limit, so that a record's gaps can outlast it.
    const ReplyLimits normal{2000, 300000};
    const ReplyLimits endOfData = CSMTPConnection::kEndOfDataReplyLimits;
    const std::string greeting = "250 " + std::string(194, 'g') + "\r\n";  // 200 bytes, one record
    struct Case {
        const char* name;
        ReplyLimits limits;
        std::vector<Arrival> arrivals;
        bool accepted;
        std::string entry;  // its beginning; empty when none
        sys::Dword endsAt;  // fake ms after the start
    };
    const Case cases[] = {
        {"a 200-byte record, a byte every 50 ms", normal, ByteByByte(greeting, 50), true, "",
         200 * 50},
        {"a record a byte every 1.9 s", normal, ByteByByte("250 ok\r\n", 1900), true, "", 8 * 1900},
        {"a record without text, then the reply 1.9 s later",
         normal,
         {{1000, "~\n"}, {2900, "250 ok\r\n"}},
         true,
         "",
         2900},
        {"a record without text does not end the read",
         normal,
         {{1000, "~\n"}},
         false,
         Silence(2),
         3001},
        {"half a record, then 2 s of silence", normal, {{100, "250 o"}}, false, Silence(2), 2101},
        {"a record that never ends, a byte every 1.9 s", normal,
         ByteByByte(std::string(200, 'x'), 1900), false, Incomplete(300, "'"), 300001},
        {"after the end of data, 9:59 of silence within a record",
         endOfData,
         {{1000, "250 que"}, {599000, "ued\r\n"}},
         true,
         "",
         599000},
        {"after the end of data, a record that never ends", endOfData,
         ByteByByte(std::string(400, 'x'), 1900), false, Incomplete(600, "'"), 600001},
    };
    ScriptedSmtpServer server(SmtpScript().Send("220 ready\r\n").Answer("250 hello\r\n").Serve());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordTls tls;
        CSMTPConnection connection;
        ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(),
                                       TransportSecurity::ImplicitTls, nullptr));
        std::vector<std::string> texts;
        sys::Dword took = 0;
        {
            EventLogCapture log;
            ScriptedReply reply(c.arrivals, 0);
            const sys::Dword start = ScriptedReply::s_now;
            EXPECT_EQ(connection.CheckResponse(250, c.limits), c.accepted);
            took = ScriptedReply::s_now - start;
            texts = log.Texts();
        }
        EXPECT_EQ(took, c.endsAt);
        if (c.entry.empty()) {
            EXPECT_TRUE(texts.empty()) << texts.front();
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].substr(0, c.entry.size()), c.entry);
        }
        RecordTls::s_raw.clear();
        connection.Disconnect();
    }
}

}  // namespace
}  // namespace quor
