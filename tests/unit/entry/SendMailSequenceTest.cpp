// QuorSendMail end to end inside the test process, against the scripted
// loopback server: the whole wire transcript of one mail, and the result code
// and chain of log entries of every failure, including the faults that can
// only be injected through the system-call table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quor_smtp.h"
#include "support/EventLogCapture.h"
#include "support/ReferenceMail.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Table = sys::SystemCallTable;

// u8string() gives UTF-8 whatever the platform's native path encoding is, and UTF-8 is what T()
// takes. The cast is needed because u8string() holds char8_t units while T() reads plain char; the
// bytes are the same.
tstring PathText(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return T(std::string(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

// The directory the replaced GetTempPath hands out, with its separator.
tstring g_tempDir;

// Keeps the GetTempPath contract on both outcomes. When the text and its terminator do not fit,
// nothing is written and the result is the size needed, terminator included; otherwise the result
// is the length without it. A directory of 20 units needs a length of at least 21: with 20 the
// answer is 21, with 21 the text is copied and the answer is 20.
sys::Dword TestTempPath(sys::Dword length, tchar* buffer) {
    if (g_tempDir.size() + 1 > length) return static_cast<sys::Dword>(g_tempDir.size() + 1);
    std::char_traits<tchar>::copy(buffer, g_tempDir.c_str(), g_tempDir.size() + 1);
    return static_cast<sys::Dword>(g_tempDir.size());
}

// One log entry reduced to what the tests compare. The text is UTF-8 in both text builds, so the
// expected strings can be plain narrow literals.
struct Expected {
    sys::Word type;
    int32_t id;
    std::string text;
};

// Entries as (type, id, text) for readable failure messages.
std::vector<Expected> Entries(const EventLogCapture& log) {
    // Keeps the order of the capture, which the tests rely on: entries.back() is taken as the
    // entry of the whole call, and the entries before it as its causes.
    std::vector<Expected> out;
    for (const auto& e : log.Events()) out.push_back({e.type, e.eventId, e.Utf8Text()});
    return out;
}

// EXPECT_EQ on an Expected, or on a vector of them, needs this operator. All three fields must
// match, so a right text logged with the wrong type or id still fails.
bool operator==(const Expected& a, const Expected& b) {
    return a.type == b.type && a.id == b.id && a.text == b.text;
}

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Expected. Without it a failed comparison would print the raw bytes of the struct instead of
// the entry.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{type " << e.type << ", id " << e.id << ", \"" << e.text << "\"}";
}

// These are the event type values of the Windows event log. Success is 0, so a value-initialised
// type would read as a success entry.
constexpr sys::Word kError = 1;
constexpr sys::Word kWarning = 2;
constexpr sys::Word kSuccess = 0;

using reference::Normalise;

// Gives each test a directory of its own and points the library's GetTempPath into it. Input files
// go into dir_ and the sequence's temporary files into dir_/tmp, so counting the files in the
// latter shows exactly what a call left behind.
class SendMailSequenceTest : public ::testing::Test {
protected:
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories; a shared one would upset the counts of TempFilesLeft() and let one TearDown
    // delete another test's files.
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("quor_entry_test_" + std::to_string(random()));
        fs::create_directories(dir_);
        tempDir_ = dir_ / "tmp";
        fs::create_directories(tempDir_);
        // The separator at the end is part of the contract: GetTempPath hands out a path to which
        // a file name can be appended directly. It has to be set before the first call of a test,
        // because TestTempPath reads this global.
        g_tempDir = PathText(tempDir_) + QT("/");
    }
    // The overload with an error_code does not throw when something cannot be removed, so a
    // cleanup problem does not fail a test that passed. It also takes away files that a test with
    // a failing DeleteFile left in tmp.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The stream is a temporary that is destroyed at the end of its statement, so the file is
    // flushed and closed before the path is returned. Binary mode keeps "\n" from becoming "\r\n"
    // on Windows, which would change the attachment's bytes.
    fs::path WriteFile(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Files the sequence left in its temporary directory.
    size_t TempFilesLeft() const {
        // Counts directory entries of every kind, not just names the sequence would choose, so a
        // leftover under an unexpected name is seen too.
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tempDir_)) ++n;
        return n;
    }

    static tstring Server(uint16_t port) { return T("127.0.0.1:" + std::to_string(port)); }

    // The arguments of one QuorSendMail call, with a valid sender and recipient preset so that a
    // test sets just what it is about. A null pointer means the argument is not given, which
    // differs from an empty text: an empty cc fails with -5, a null one is accepted. The pointers
    // own nothing, so the strings behind them must live until Run() returns.
    struct Call {
        tstring server, from = QT("Sender <from@example.com>"), to = QT("to@example.com");
        const tchar* subject = nullptr;
        const tchar* message = nullptr;
        const tchar* queryResults = nullptr;
        const tchar* attachment = nullptr;
        const tchar* cc = nullptr;
        const tchar* bcc = nullptr;
        bool attachQueryResults = false;
        bool logSuccess = false;
        // Returns the code of QuorSendMail unchanged: 0 for a sent mail, a negative code
        // otherwise. It is const and touches no shared state of the fixture, so threads can each
        // run a Call of their own.
        int32_t Run() const {
            return QuorSendMail(server.c_str(), from.c_str(), to.c_str(), subject, message,
                                queryResults, attachment, cc, bcc, attachQueryResults, logSuccess);
        }
    };

    // A call to `server` whose query results travel as a temporary file.
    static Call QueryFileCall(tstring server) {
        // attachQueryResults is what turns the rows into a file; with the flag off they would be
        // appended to the body and no temporary file would be involved.
        Call call;
        call.server = std::move(server);
        call.queryResults = QT("rows");
        call.attachQueryResults = true;
        return call;
    }

    // tempPath_ replaces the table entry for the whole life of the fixture object, which spans
    // SetUp, the test body and TearDown. A test's own ScopedSystemCall is a local in its body, so
    // it ends before this one does.
    fs::path dir_, tempDir_;
    ScopedSystemCall<sys::Dword(sys::Dword, tchar*)> tempPath_{&Table::GetTempPath, &TestTempPath};
};

// Uses every argument at once, so the transcript covers the envelope, the headers, the body and
// both attachments: the named file and the temporary file with the query results.
TEST_F(SendMailSequenceTest, WholeMailGoesOutByteForByte) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    // The converted texts below are named locals because Call keeps bare pointers to them; a
    // temporary passed through c_str() would be gone before Run() reads it.
    const tstring attachmentPath =
        PathText(WriteFile(reference::kAttachmentName, reference::kAttachmentBytes));
    const tstring subject = T(reference::kSubject), message = T(reference::kMessage),
                  queryResults = T(reference::kQueryResults), cc = T(reference::kCc),
                  bcc = T(reference::kBcc);

    Call call;
    call.server = Server(server.Port());
    call.from = T(reference::kFrom);
    call.to = T(reference::kTo);
    call.cc = cc.c_str();
    call.bcc = bcc.c_str();
    call.subject = subject.c_str();
    call.message = message.c_str();
    call.queryResults = queryResults.c_str();
    call.attachment = attachmentPath.c_str();
    call.attachQueryResults = true;
    call.logSuccess = true;
    ASSERT_EQ(call.Run(), 0);

    // Session(0) blocks until the server is done with the connection. Reading the record straight
    // after Run() could otherwise miss the last bytes, since the server runs on its own thread.
    const SmtpSession session = server.Session(0);
    ASSERT_TRUE(session.error.empty()) << session.error;
    EXPECT_EQ(Normalise(session.received), reference::Transcript());
    // The search starts at the DATA command because the address rightly appears before it, in an
    // RCPT command. From there on, a hit would show the blind recipient to everyone who gets the
    // mail.
    EXPECT_EQ(session.received.find("hidden@example.com", session.received.find("DATA\r\n")),
              std::string::npos)
        << "Bcc appears in the data";
    EXPECT_EQ(TempFilesLeft(), 0u);

    // The one entry: the success, with a header made afresh.
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kSuccess);
    EXPECT_EQ(events[0].eventId, 0);
    EXPECT_EQ(Normalise(events[0].Utf8Text()),
              "QUOR_SendMail: Successfully sent message.\r\nMessage Header:\r\n" +
                  reference::LoggedHeader());
}

// With attachQueryResults off, the results follow the message in the body. The input has bare "\n"
// ends and a line that begins with a dot, so the test also covers the change to "\r\n" and the
// doubling of the dot: "Body\n" and ".q\n" become "Body\r\n..q\r\n" on the wire.
TEST_F(SendMailSequenceTest, QueryResultsAppendedToTheBody) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    Call call;
    call.server = Server(server.Port());
    call.message = QT("Body\n");
    call.queryResults = QT(".q\n");
    ASSERT_EQ(call.Run(), 0);
    const SmtpSession session = server.Session(0);
    ASSERT_EQ(session.messages.size(), 1u);
    const std::string& data = session.messages[0];
    // The data up to the last line end, which the end of data follows
    // directly: no line is added after the body.
    EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4), "Body\r\n..q");
    // The recorded message leaves out its last line end and the closing dot, so the raw bytes are
    // needed to show that ".\r\n" comes right after "..q\r\n", with no blank line between them.
    EXPECT_NE(session.received.find("Body\r\n..q\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(data.find("#BOUNDARY#"), std::string::npos);
    EXPECT_TRUE(log.Events().empty());
    EXPECT_EQ(TempFilesLeft(), 0u);
}

// A host name that is no domain ("bad_host", a NetBIOS name) is not sent:
// HELO and the Message-ID carry the literal of the local address instead.
TEST_F(SendMailSequenceTest, AnInvalidHostNameGivesTheAddressLiteral) {
    // The replacement writes through snprintf with the caller's length, so the name is cut and
    // terminated if the buffer is small. Returning 0 reports success: the name is rejected for its
    // underscore, not because the call failed.
    ScopedSystemCall<int(char*, int)> hostName{&Table::gethostname, [](char* name, int length) {
                                                   std::snprintf(name, static_cast<size_t>(length),
                                                                 "bad_host");
                                                   return 0;
                                               }};
    ScriptedSmtpServer server;
    EventLogCapture log;
    Call call;
    call.server = Server(server.Port());
    call.message = QT("Hi");
    ASSERT_EQ(call.Run(), 0);
    const SmtpSession session = server.Session(0);
    EXPECT_EQ(session.commands.at(0), "HELO [127.0.0.1]");
    ASSERT_EQ(session.messages.size(), 1u);
    // The dots and brackets are escaped so that they match literally, and the surrounding "\r\n"
    // pins the match to one whole header line. The part before the @ differs from mail to mail, so
    // it is checked by its character set alone.
    const std::regex messageId(R"(\r\nMessage-ID: <[0-9a-z.]+@\[127\.0\.0\.1\]>\r\n)");
    EXPECT_TRUE(std::regex_search(session.messages[0], messageId)) << session.messages[0];
    EXPECT_TRUE(log.Events().empty());
}

// Each mail opens one TCP socket, the one it connects, with send coalescing
// turned off once, and closes it.
TEST_F(SendMailSequenceTest, EachMailOpensOneSocket) {
    // The counters are static because a table entry is a plain function pointer: a lambda converts
    // to one only when it captures nothing, and statics can be used without a capture.
    static int s_sockets = 0, s_noDelay = 0, s_closes = 0;
    ScopedSystemCall<sys::Socket(int, int, int)> socket{
        &Table::socket, [](int family, int type, int protocol) {
            const sys::Socket s = sys::DefaultSystemCalls().socket(family, type, protocol);
            // Only stream sockets count, so a socket of another type, opened for some other
            // purpose, would not disturb the number. The scripted server does not go through the
            // table, so its own sockets are not counted either.
            if (type == sys::kSockStream) ++s_sockets;
            return s;
        }};
    ScopedSystemCall<int(sys::Socket, int, int, const char*, int)> option{
        &Table::setsockopt, [](sys::Socket s, int level, int name, const char* value, int length) {
            if (level == sys::kIpProtoTcp && name == sys::kTcpNoDelay) ++s_noDelay;
            return sys::DefaultSystemCalls().setsockopt(s, level, name, value, length);
        }};
    // Counts every closesocket call, so closing the same socket twice would give 2 and fail as
    // surely as a leak, which gives 0.
    ScopedSystemCall<int(sys::Socket)> close{&Table::closesocket, [](sys::Socket s) {
                                                 ++s_closes;
                                                 return sys::DefaultSystemCalls().closesocket(s);
                                             }};
    ScriptedSmtpServer server;
    // The second round shows that nothing carries over from the first: a connection kept open for
    // reuse would give 0 sockets for the second mail. The counters are cleared each time, so the
    // expected numbers are per mail.
    for (int mail = 1; mail <= 2; ++mail) {
        SCOPED_TRACE(mail);
        s_sockets = s_noDelay = s_closes = 0;
        Call call;
        call.server = Server(server.Port());
        call.message = QT("Hi");
        ASSERT_EQ(call.Run(), 0);
        EXPECT_EQ(s_sockets, 1);
        EXPECT_EQ(s_noDelay, 1);
        EXPECT_EQ(s_closes, 1);
    }
    EXPECT_EQ(server.Session(1).messages.size(), 1u);
}

// The result is the connect code, not an argument error, because the text is accepted as a host
// name and fails at the lookup.
TEST_F(SendMailSequenceTest, PortSuffixOnlyWhenItIsAPort) {
    // A text that does not end in a valid port is all host name, on port 25:
    // it cannot be resolved, and the entries quote the text unchanged.
    const char* const servers[] = {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:2x5"};
    for (const char* text : servers) {
        EventLogCapture log;
        Call call;
        call.server = T(text);
        EXPECT_EQ(call.Run(), QUOR_SMTP_E_CONNECT) << text;
        const auto entries = Entries(log);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(),
                  (Expected{kError, -9,
                            std::string("Failed to connect to SMTP Server ('") + text + "')."}));
        // The lookup failure comes first and the entry of the call last. The host is quoted with
        // its suffix, which shows that the colon was not cut off before the lookup.
        EXPECT_NE(entries.front().text.find(std::string("Failed to get host ('") + text + "')"),
                  std::string::npos)
            << entries.front().text;
    }
}

// Each case fails while the arguments are checked. The chain starts with the entry of the helper
// that found the problem, with id 0, and ends with the entry of the call, whose id equals the
// result code.
TEST_F(SendMailSequenceTest, ArgumentFailuresLeaveTheirChainOfEntries) {
    const tstring missing = PathText(dir_ / "missing.bin");
    struct Case {
        const char* name;
        Call call;
        int32_t result;
        std::vector<Expected> entries;  // in order; empty text: any text with that type and id
    };
    // Builds a Call from the defaults with one change, so the table can state it in a single
    // expression. Pointers set in the change outlive the Call, since they refer to literals or to
    // the local missing.
    auto with = [](auto change) {
        Call c;
        change(c);
        return c;
    };
    const std::vector<Case> cases = {
        {"sender with a semicolon",
         with([](Call& c) { c.from = QT("a@x;b@x"); }),
         -3,
         {{kError, 0,
           "CSMTPAddressUtils::ParseAddress: Address to parse ('a@x;b@x') contains a ';' which "
           "can't be handled now."},
          {kError, -3, "Failed to parse From address parameter ('a@x;b@x')."}}},
        {"sender with empty brackets",
         with([](Call& c) { c.from = QT("Ann <>"); }),
         -3,
         {{kError, -3, "Failed to add From address to message ('')."}}},
        {"no parsable To",
         with([](Call& c) { c.to = QT("<bad"); }),
         -3,
         {{kError, 0,
           "CSMTPAddressUtils::ParseAddress: Address to parse ('<bad') is badly formed; '<' "
           "exists without a matching '>' at end of string"},
          {kWarning, 0,
           "CSMTPAddressUtils::ParseMultipleAddresses: Address substring ('<bad') could not be "
           "parsed."},
          {kError, -3, "Failed to add at least one recipient to message ('<bad')."}}},
        {"empty Cc",
         with([](Call& c) { c.cc = QT(""); }),
         -5,
         {{kError, 0, "CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."},
          {kError, -5, "Failed to add at least one copy recipient to message ('')."}}},
        {"empty Bcc",
         with([](Call& c) { c.bcc = QT(""); }),
         -6,
         {{kError, 0, "CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."},
          {kError, -6, "Failed to add at least one blind copy recipient to message ('')."}}},
        {"empty attachment path",
         with([](Call& c) { c.attachment = QT(""); }),
         -7,
         {{kError, 0, "CSMTPAttachment::Attach: file name parameter is empty."},
          {kError, -7, "Failed to initialize attachment ('')."}}},
        {"missing attachment",
         with([&](Call& c) { c.attachment = missing.c_str(); }),
         -7,
         {{kError, 0, ""},
          {kError, -7, "Failed to initialize attachment ('" + Utf8(missing) + "')."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLogCapture log;
        Call call = c.call;
        // Set here rather than in each case, because it is the same for all. If a check were
        // skipped, the call would go on to this port and end with another code.
        call.server = QT("127.0.0.1:1");  // never reached
        EXPECT_EQ(call.Run(), c.result);
        const auto entries = Entries(log);
        // The sizes must agree before the loop indexes both lists with the same i. The assertion
        // prints the entries that were logged, which is what shows a surplus or a missing one.
        ASSERT_EQ(entries.size(), c.entries.size()) << ::testing::PrintToString(entries);
        for (size_t i = 0; i < entries.size(); ++i) {
            // The missing file's entry carries an error text that depends on the system, so only
            // its type and id can be compared.
            if (c.entries[i].text.empty()) {
                EXPECT_EQ(entries[i].type, c.entries[i].type);
                EXPECT_EQ(entries[i].id, c.entries[i].id);
            } else {
                EXPECT_EQ(entries[i], c.entries[i]);
            }
        }
    }
}

// Non-ASCII domains go out as A-labels, in the envelope and in the header,
// for the sender and each list; the event log keeps the host's text.
TEST_F(SendMailSequenceTest, InternationalDomainsGoOutAsALabels) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    // HostText() returns nothing for text the host's code page cannot hold. Dereferencing it is
    // sound here because the letters used exist both in UTF-8 and in Windows-1252; other letters
    // would need a check first.
    const auto text = [](const char* utf8) { return *HostText(utf8); };
    // The literals are split after the escape because a hexadecimal escape takes in every hex
    // digit that follows: written in one piece, "\xBCcher" would read the c as part of the number.
    const tstring cc = text(
                      "Cy <cy@B\xC3\x9C"
                      "CHER.example>"),
                  bcc = text(
                      "dee@b\xC3\xBC"
                      "cher.example");
    Call call;
    call.server = Server(server.Port());
    call.from = text(
        "Ann <ann@b\xC3\xBC"
        "cher.example>");
    call.to = text(
        "bo@b\xC3\xBC"
        "cher.example;al@ascii.example");
    call.cc = cc.c_str();
    call.bcc = bcc.c_str();
    call.logSuccess = true;
    ASSERT_EQ(call.Run(), 0);
    const SmtpSession session = server.Session(0);
    // Commands 0 and 1 come before the envelope, HELO and then GARBAGE. Commands 2 to 6 are MAIL
    // and the four RCPT, in the order To, Cc, Bcc. The end index 7 is exclusive, and a change in
    // the number of recipients has to move it.
    const std::vector<std::string> envelope(session.commands.begin() + 2,
                                            session.commands.begin() + 7);
    EXPECT_EQ(envelope,
              (std::vector<std::string>{
                  "MAIL FROM:<ann@xn--bcher-kva.example>", "RCPT TO:<bo@xn--bcher-kva.example>",
                  "RCPT TO:<al@ascii.example>", "RCPT TO:<cy@xn--bcher-kva.example>",
                  "RCPT TO:<dee@xn--bcher-kva.example>"}));
    ASSERT_EQ(session.messages.size(), 1u);
    const std::string& data = session.messages[0];
    // rfind with position 0 can match only at the start, so this is a test for a prefix: the three
    // header lines must be the first ones of the data, in this order.
    EXPECT_EQ(data.rfind("From: Ann <ann@xn--bcher-kva.example>\r\n"
                         "To: bo@xn--bcher-kva.example,al@ascii.example\r\n"
                         "Cc: Cy <cy@xn--bcher-kva.example>\r\n",
                         0),
              0u)
        << data;
    EXPECT_EQ(data.find("dee@"), std::string::npos);
    const auto entries = Entries(log);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, kSuccess);
}

// A mailbox that is not ASCII (RFC 6531): the plain session says EHLO for
// such a mail only; with SMTPUTF8 offered the addresses go out in UTF-8 and
// MAIL says SMTPUTF8; without it the call fails before MAIL, nothing of the
// mail sent.
TEST_F(SendMailSequenceTest, AMailboxThatIsNotAsciiNeedsSmtpUtf8) {
    // The sender and one recipient have a non-ASCII mailbox, and that recipient's domain is not
    // ASCII either. So one call shows both rules: the mailbox stays in UTF-8 while the domain is
    // still converted to its A-label.
    const auto text = [](const char* utf8) { return *HostText(utf8); };
    const std::string jorg = "j\xC3\xB6rg@example.test";  // on the wire: UTF-8 in every build
    // The log quotes the address as the host passed it, so the expected text makes the same trip
    // through the host's encoding and back to UTF-8 instead of being the literal itself.
    const std::string shown = Utf8(text("j\xC3\xB6rg@example.test"));
    const std::string notOffered = "CSMTPConnection::MessageSend: Address ('" + shown +
                                   "') is not ASCII, and the SMTP server does not offer SMTPUTF8.";
    struct Case {
        const char* name;
        std::string ehloReply;
        int32_t result;
        std::vector<std::string> verbs;    // the commands' first words, in order
        std::vector<std::string> entries;  // the texts, the server's address as "<server>"
    };
    // The extension name is compared as a whole and without regard to case: "smtputf8" counts as
    // an offer, "SMTPUTF8X" does not. A refused EHLO falls back to HELO, which offers nothing, so
    // the call fails with -10 as in the case before. A 421 ends the attempt at once, without a
    // HELO, and gives the connect code -9.
    const std::vector<Case> cases = {
        {"offered",
         "250-localhost\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n",
         0,
         {"EHLO", "GARBAGE", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"},
         {}},
        {"offered in lower case",
         "250-localhost\r\n250 smtputf8\r\n",
         0,
         {"EHLO", "GARBAGE", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"},
         {}},
        {"not offered",
         "250-localhost\r\n250 SMTPUTF8X\r\n",
         -10,
         {"EHLO", "QUIT"},
         {notOffered, "Failed to send message via SMTP Server ('<server>')."}},
        {"EHLO refused",
         "502 5.5.1 EHLO not implemented\r\n",
         -10,
         {"EHLO", "HELO", "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (250) does not match received "
          "response (502).\r\nLast command response: '502 5.5.1 EHLO not implemented'",
          notOffered, "Failed to send message via SMTP Server ('<server>')."}},
        {"EHLO answered 421", "421 4.3.2 closing\r\n", -9, {"EHLO", "QUIT"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Just the EHLO reply is replaced. The other commands get the usual answers, GARBAGE
        // included, which is answered with "500" without harm to the session.
        ScriptedSmtpServer server(SmtpScript::WellBehaved({{"EHLO", c.ehloReply}}));
        EventLogCapture log;
        Call call;
        call.server = Server(server.Port());
        call.from = text("J\xC3\xB6rg <j\xC3\xB6rg@example.test>");
        call.to = text(
            "bo@b.test;zo\xC3\xAB@b\xC3\xBC"
            "cher.example");
        EXPECT_EQ(call.Run(), c.result);
        const SmtpSession session = server.Session(0);
        std::vector<std::string> verbs;
        for (const std::string& command : session.commands)
            verbs.push_back(command.substr(0, command.find(' ')));
        EXPECT_EQ(verbs, c.verbs);
        if (c.result == 0) {
            // Index 2 is MAIL because EHLO and GARBAGE come first; the two RCPT follow at 3 and 4,
            // so index 4 is the second recipient.
            EXPECT_EQ(session.commands[2], "MAIL FROM:<" + jorg + "> SMTPUTF8");
            EXPECT_EQ(session.commands[4], "RCPT TO:<zo\xC3\xAB@xn--bcher-kva.example>");
            ASSERT_EQ(session.messages.size(), 1u);
            // The addresses of the header in UTF-8; the name keeps its encoded words.
            EXPECT_EQ(session.messages[0].rfind("From: =?", 0), 0u) << session.messages[0];
            EXPECT_NE(session.messages[0].find("?= <" + jorg +
                                               ">\r\nTo: bo@b.test,zo\xC3\xAB@"
                                               "xn--bcher-kva.example\r\n"),
                      std::string::npos)
                << session.messages[0];
            EXPECT_TRUE(log.Events().empty());
        } else if (!c.entries.empty()) {
            // Reached by failing cases that list texts. A failing case with an empty list, the 421
            // one, is checked by its result and verbs alone.
            std::vector<std::string> texts;
            for (const Expected& e : Entries(log)) texts.push_back(e.text);
            std::vector<std::string> expected = c.entries;
            // The port is chosen when the server starts, so the table cannot contain the address.
            // The 8 is the length of "<server>"; entries without the placeholder stay as they are.
            for (std::string& e : expected)
                if (const size_t at = e.find("<server>"); at != std::string::npos)
                    e.replace(at, 8, Utf8(call.server));
            EXPECT_EQ(texts, expected);
        }
    }

    // An ASCII mail keeps HELO even when the server would offer SMTPUTF8.
    ScriptedSmtpServer server(SmtpScript::WellBehaved({{"EHLO", "250 SMTPUTF8\r\n"}}));
    // The defaults of Call are plain ASCII, so neither EHLO nor the SMTPUTF8 parameter of MAIL may
    // appear, although the server is ready to offer the extension.
    Call call;
    call.server = Server(server.Port());
    ASSERT_EQ(call.Run(), 0);
    const SmtpSession session = server.Session(0);
    EXPECT_EQ(session.commands.front().substr(0, 5), "HELO ");
    EXPECT_EQ(session.commands[2], "MAIL FROM:<from@example.com>");
}

sys::Dword g_idnaError;

// An IDNA that refuses every name, with g_idnaError.
int RefusingIdna(sys::Dword, const wchar16*, int, wchar16*, int) { return 0; }
// Answers with the same code whatever was called before it, so a test has to set g_idnaError
// first.
sys::Dword IdnaLastError() { return g_idnaError; }

// A domain the system cannot convert fails its address with the code of
// that address's argument, before anything is sent.
TEST_F(SendMailSequenceTest, ADomainThatCannotBeConvertedFailsItsAddress) {
    ScriptedSmtpServer server;
    ScopedSystemCall idna(&Table::IdnToAscii, &RefusingIdna);
    ScopedSystemCall lastError(&Table::GetLastError, &IdnaLastError);
    g_idnaError = 87;
    const tstring bad = T("Bad <b@d\xC3\xB6m.example>");
    // The two entries quote different texts. The conversion entry has the bare address, the entry
    // of the call has the whole display form with the name and the brackets.
    const std::string badAddress = Utf8(T("b@d\xC3\xB6m.example"));
    const std::string badDisplay = Utf8(bad);
    const std::string conversion =
        "CSMTPAddressUtils::ToAsciiDomain: Failed to convert the domain "
        "of address ('" +
        badAddress + "') to its ASCII form.  IdnToAscii returned (87).";
    // The good address comes first, and the call still fails. A domain that cannot be converted is
    // treated more strictly than a list item that cannot be parsed, which is skipped with a
    // warning as long as another recipient remains.
    const tstring toList = T("ok@example.com;") + bad;
    struct Case {
        const char* name;
        std::function<void(Call&)> change;
        int32_t result;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"sender", [&](Call& c) { c.from = bad; }, -3,
         "Failed to add From address to message ('" + badDisplay + "')."},
        {"To", [&](Call& c) { c.to = toList; }, -3,
         "Failed to add recipient to message ('" + badDisplay + "')."},
        {"Cc", [&](Call& c) { c.cc = bad.c_str(); }, -5,
         "Failed to add copy recipient to message ('" + badDisplay + "')."},
        {"Bcc", [&](Call& c) { c.bcc = bad.c_str(); }, -6,
         "Failed to add blind copy recipient to message ('" + badDisplay + "')."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLogCapture log;
        Call call;
        call.server = Server(server.Port());
        c.change(call);
        EXPECT_EQ(call.Run(), c.result);
        EXPECT_EQ(Entries(log),
                  (std::vector<Expected>{{kError, 0, conversion}, {kError, c.result, c.last}}));
    }
    // The addresses are converted while the message is built, so none of the four calls got as far
    // as opening a connection.
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// The item that cannot be parsed leaves two entries: the parser's error and then the list's
// warning that it was skipped. The call itself adds none and returns 0.
TEST_F(SendMailSequenceTest, OneBadToAmongGoodOnesStillSends) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    Call call;
    call.server = Server(server.Port());
    call.to = QT("good@example.com;bad>");
    ASSERT_EQ(call.Run(), 0);
    const auto entries = Entries(log);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (Expected{kWarning, 0,
                                    "CSMTPAddressUtils::ParseMultipleAddresses: Address "
                                    "substring ('bad>') could not be parsed."}));
    const auto commands = server.Session(0).commands;
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RCPT TO:<good@example.com>"), 1);
    // The first count shows that the good address was named; this one shows that no other RCPT was
    // sent, for instance one made from the text "bad>".
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("RCPT", 0) == 0; }),
              1);
}

// ---------------------------------------------------------------------------
// The query-results file: every failure of its procedure, injected.

std::atomic<int> g_closeCalls{0};
// One element for each WriteFile call, so its size also tells how many writes were made. It is
// global and not cleared between tests, so a test that reads it clears it first.
std::vector<std::string> g_written;

// The last error as the replaced calls leave it: a failing fake sets
// kFaultError, a real DeleteFile kDeleteError, so an entry that printed the
// code of the wrong call shows it.
constexpr sys::Dword kFaultError = 112;
constexpr sys::Dword kDeleteError = 5;
sys::Dword g_lastError = 0;
sys::Dword FakeLastError() { return g_lastError; }
// The deletion is real and its result is passed on, so TempFilesLeft() still tells the truth. The
// code is set even after a success, because that is the case in which a cleanup would silently
// replace the code of the failure being reported.
bool DeleteSettingError(const tchar* name) {
    const bool deleted = sys::DefaultSystemCalls().DeleteFile(name);
    g_lastError = kDeleteError;
    return deleted;
}
// The name of the last temporary file made.
tstring g_tempName;
// The name is chosen by the real call and can't be known in advance. Keeping it lets a test put
// the full path into the expected entry.
unsigned RecordingTempName(const tchar* path, const tchar* prefix, unsigned unique, tchar* out) {
    const unsigned n = sys::DefaultSystemCalls().GetTempFileName(path, prefix, unique, out);
    g_tempName = out;
    return n;
}

bool FailingWrite(sys::Handle, const void*, sys::Dword, sys::Dword*, void*) {
    g_lastError = kFaultError;
    return false;
}

// Leaves out the last byte but reports success, which is how a full disk or a quota can show. Five
// bytes asked for give *written == 4. A count of 0 is passed on as it is, since 0 - 1 would wrap
// to the largest unsigned value.
bool ShortWrite(sys::Handle file, const void* data, sys::Dword count, sys::Dword* written,
                void* overlapped) {
    const bool ok = sys::DefaultSystemCalls().WriteFile(file, data, count > 0 ? count - 1 : 0,
                                                        written, overlapped);
    return ok;
}

// Records the bytes before the real write, so they are kept even if the write fails, and the file
// is still made so that the mail can be sent.
bool RecordingWrite(sys::Handle file, const void* data, sys::Dword count, sys::Dword* written,
                    void* overlapped) {
    g_written.emplace_back(static_cast<const char*>(data), count);
    return sys::DefaultSystemCalls().WriteFile(file, data, count, written, overlapped);
}

// Closes for real but reports a failure.
bool FailingClose(sys::Handle handle) {
    ++g_closeCalls;
    // The handle is really closed, otherwise it would leak and, on Windows, keep the file from
    // being deleted. g_lastError is set after the real call so that the injected code is the one
    // left for the caller.
    sys::DefaultSystemCalls().CloseHandle(handle);
    g_lastError = kFaultError;
    return false;
}

// The file stays on disk, and g_lastError is not touched. Tests that use it either remove the file
// themselves or leave it to TearDown.
bool FailingDelete(const tchar*) { return false; }

// Refuses to open files with one kind of access: writing (the temporary
// file) or reading (its load as an attachment).
template <sys::Dword kRefusedAccess>
sys::Handle RefuseOpen(const tchar* name, sys::Dword access, sys::Dword share, void* security,
                       sys::Dword creation, sys::Dword flags, sys::Handle templateFile) {
    // The comparison is exact, so an open that asks for several kinds of access at once passes
    // through. That is what lets one template refuse either the creation of the file or its later
    // load and leave the other step working.
    if (access == kRefusedAccess) {
        g_lastError = kFaultError;
        return sys::kInvalidHandle;
    }
    return sys::DefaultSystemCalls().CreateFile(name, access, share, security, creation, flags,
                                                templateFile);
}

// 0 is how GetTempPath reports a failure; the caller then asks for the last error, which is why
// g_lastError is set before returning. NoTempName below works the same way.
sys::Dword NoTempPath(sys::Dword, tchar*) {
    g_lastError = kFaultError;
    return 0;
}
unsigned NoTempName(const tchar*, const tchar*, unsigned, tchar*) {
    g_lastError = kFaultError;
    return 0;
}

// Replaces one table entry until the returned holder is released.
template <class Fn>
std::shared_ptr<void> Inject(Fn* Table::*entry, Fn* replacement) {
    // A shared_ptr<void> made from make_shared still destroys the object as its real type, so the
    // table entry is restored when the last holder goes. Erasing the type lets cases that replace
    // entries of different signatures share one kind of function.
    return std::make_shared<ScopedSystemCall<Fn>>(entry, replacement);
}

// Names that end in a separator name no file, so a file without a title
// exists only through the table: opens of such a name open g_nameless, a
// real file, and the temporary name the system chooses can be one.
tstring g_nameless;
// The check for an empty name comes first because back() must not be called on an empty view.
bool IsNameless(const tchar* name) {
    const tstring_view n(name);
    return !n.empty() && n.back() == QT('/');
}
sys::Handle OpenNameless(const tchar* name, sys::Dword access, sys::Dword share, void* security,
                         sys::Dword creation, sys::Dword flags, sys::Handle templateFile) {
    return sys::DefaultSystemCalls().CreateFile(IsNameless(name) ? g_nameless.c_str() : name,
                                                access, share, security, creation, flags,
                                                templateFile);
}
// The path already ends in a separator, so the name becomes "<temp dir>/QXT1.tmp/". The result is
// not 0, which means success to the caller. The name is recorded here as well, since this
// replacement takes the place of RecordingTempName.
unsigned NamelessTempName(const tchar* path, const tchar*, unsigned, tchar* out) {
    g_tempName = tstring(path) + QT("QXT1.tmp/");
    std::char_traits<tchar>::copy(out, g_tempName.c_str(), g_tempName.size() + 1);
    return 1;
}
// Both replacements are needed together: the first hands out a name that no real file can have,
// the second makes opening that name work. The pair keeps them alive and releases them together.
std::shared_ptr<void> InjectNamelessTempFile() {
    return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        Inject(&Table::GetTempFileName, &NamelessTempName),
        Inject(&Table::CreateFile, &OpenNameless));
}

// Walks through the procedure step by step, from finding the directory to adding the attachment.
// At each step the call must give up with -8, before it connects, and with an entry that names the
// step and its own error code, 112 and not the 5 left by the deletion.
TEST_F(SendMailSequenceTest, TempFileFailuresEndWithMinus8AndLeaveNoFile) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> inject;
        std::string text;  // the -8 entry; "%s" stands for the file's full path
    };
    const std::vector<Case> cases = {
        {"GetTempPath", [] { return Inject(&Table::GetTempPath, &NoTempPath); },
         "Failed to find temp file directory.  GetTempPath returned (112)."},
        {"GetTempFileName", [] { return Inject(&Table::GetTempFileName, &NoTempName); },
         "Failed to generate unique temp file name.  GetTempFileName returned (112)."},
        {"CreateFile", [] { return Inject(&Table::CreateFile, &RefuseOpen<sys::kGenericWrite>); },
         "Failed to create temp file ('%s').  CreateFile returned (112)."},
        {"WriteFile", [] { return Inject(&Table::WriteFile, &FailingWrite); },
         "Failed to write query results to temp file ('%s').  WriteFile returned (112)."},
        {"CloseHandle", [] { return Inject(&Table::CloseHandle, &FailingClose); },
         "Failed to close temp file ('%s').  CloseHandle returned (112)."},
        {"Attach", [] { return Inject(&Table::CreateFile, &RefuseOpen<sys::kGenericRead>); },
         "Failed to initialize query results temp file ('%s') as attachment."},
        {"AddAttachment", &InjectNamelessTempFile,
         "Failed to add query results temp file ('%s') attachment to message."},
    };
    g_nameless = PathText(dir_ / "nameless.tmp");
    // These three stay in place for all cases. A case that replaces GetTempFileName as well puts
    // its own function over RecordingTempName for as long as its holder lives.
    ScopedSystemCall lastError(&Table::GetLastError, &FakeLastError);
    ScopedSystemCall recordName(&Table::GetTempFileName, &RecordingTempName);
    ScopedSystemCall deleteFile(&Table::DeleteFile, &DeleteSettingError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server;
        EventLogCapture log;
        // Without this the name from the previous case would still be there, and the assertion
        // that a name was recorded could not fail.
        g_tempName.clear();
        int32_t result;
        {
            // The holder is a local of this block, so the fault is gone before the checks run and
            // before the next case injects its own.
            auto injected = c.inject();
            Call call;
            call.server = Server(server.Port());
            call.queryResults = QT("secret rows");
            call.attachQueryResults = true;
            call.logSuccess = true;
            result = call.Run();
        }
        EXPECT_EQ(result, QUOR_SMTP_E_TEMP_FILE);
        std::string text = c.text;
        // The two cases that fail before a name exists have no "%s" and skip this block.
        if (const size_t at = text.find("%s"); at != std::string::npos) {
            ASSERT_FALSE(g_tempName.empty());
            EXPECT_EQ(g_tempName.rfind(g_tempDir, 0), 0u) << "the name is the full path";
            text.replace(at, 2, Utf8(g_tempName));
        }
        const auto entries = Entries(log);
        ASSERT_FALSE(entries.empty());
        // Only the last entry is compared, because a failing step may log a cause of its own
        // before it, as the refused load does. logSuccess is on, so a success entry logged by
        // mistake would be last and fail here.
        EXPECT_EQ(entries.back(), (Expected{kError, -8, text}));
        EXPECT_EQ(TempFilesLeft(), 0u) << "the query results stayed on disk";
        EXPECT_EQ(server.ConnectionCount(), 0u);
    }
}

// A file that loads but has no name to show the recipient is not added.
TEST_F(SendMailSequenceTest, AnAttachmentWithoutAFileNameEndsWithMinus7) {
    // The file has content and opens normally, so loading succeeds and the missing name is the
    // only thing left to object to.
    g_nameless = PathText(WriteFile("nameless.bin", "content"));
    ScopedSystemCall open(&Table::CreateFile, &OpenNameless);
    // The separator at the end makes IsNameless() true and leaves nothing after the last separator
    // to serve as a file name.
    const tstring path = PathText(dir_) + QT("/");
    EventLogCapture log;
    Call call;
    call.server = QT("127.0.0.1:1");  // never reached
    call.attachment = path.c_str();
    EXPECT_EQ(call.Run(), QUOR_SMTP_E_ATTACHMENT);
    EXPECT_EQ(Entries(log),
              (std::vector<Expected>{
                  {kError, 0, "CSMTPMessage::AddAttachment: Attachment file name is empty."},
                  {kError, -7, "Failed to add attachment to message ('" + Utf8(path) + "')."}}));
}

// The mail has already gone out when the result is -8, so this code does not mean that nothing was
// sent: a caller that simply repeats the call would send a second mail.
TEST_F(SendMailSequenceTest, ShortWriteStillSendsButReturnsMinus8WithoutSuccessEntry) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    ScopedSystemCall shortWrite(&Table::WriteFile, &ShortWrite);
    Call call;
    call.server = Server(server.Port());
    call.queryResults = QT("12345");
    call.attachQueryResults = true;
    call.logSuccess = true;
    EXPECT_EQ(call.Run(), QUOR_SMTP_E_TEMP_FILE);
    ASSERT_EQ(server.Session(0).messages.size(), 1u);
    const auto entries = Entries(log);
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].type, kWarning);
    EXPECT_EQ(entries[0].id, -8);
    // Five bytes were asked for and ShortWrite wrote four. The comparison stops before the path,
    // which differs on each run.
    EXPECT_EQ(
        Normalise(entries[0].text)
            .rfind("Mismatch between size of query results (5 bytes) and bytes written (4 bytes) "
                   "to temp file ('",
                   0),
        0u)
        << entries[0].text;
    EXPECT_EQ(TempFilesLeft(), 0u);
}

// The deletion is made to fail so that it leaves an entry, which shows when it took place: the -8
// warning stands right before the final -9 error. The result stays the connect code, since a
// failed deletion does not replace the first failure.
TEST_F(SendMailSequenceTest, RefusedConnectionDeletesTheFileBeforeItsEntry) {
    EventLogCapture log;
    Call call = QueryFileCall(Server(ScriptedSmtpServer::RefusingPort()));
    ScopedSystemCall failDelete(&Table::DeleteFile, &FailingDelete);
    EXPECT_EQ(call.Run(), QUOR_SMTP_E_CONNECT);
    const auto entries = Entries(log);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].id, -8);
    EXPECT_EQ(entries[entries.size() - 2].type, kWarning);
    EXPECT_EQ(entries[entries.size() - 2].text.rfind("Failed to delete temp file ('", 0), 0u);
    EXPECT_EQ(
        entries.back(),
        (Expected{kError, -9, "Failed to connect to SMTP Server ('" + Utf8(call.server) + "')."}));
}

TEST_F(SendMailSequenceTest, RefusedConnectionWithQueryFileRemovesIt) {
    EventLogCapture log;
    Call call = QueryFileCall(Server(ScriptedSmtpServer::RefusingPort()));
    EXPECT_EQ(call.Run(), QUOR_SMTP_E_CONNECT);
    EXPECT_EQ(TempFilesLeft(), 0u);
    const auto entries = Entries(log);
    // The socket's two entries, the session's, then the export's.
    ASSERT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].text.rfind(
                  "CSMTPSocket::Connect: Socket failed to connect. connect returned (", 0),
              0u);
    EXPECT_EQ(entries[1].text.rfind(
                  "CSMTPSocket::Connect: Failed to connect socket to host ('127.0.0.1')", 0),
              0u);
    EXPECT_EQ(entries[2].text.rfind(
                  "CSMTPConnection::Connect: Failed to connect to SMTP server ('127.0.0.1')", 0),
              0u);
    EXPECT_EQ(entries[3].id, -9);
}

// The refusal stops the mail before DATA, but the session is still ended properly with QUIT, and
// that QUIT must not change the result from -10 to something else.
TEST_F(SendMailSequenceTest, RefusedRecipientFailsTheSendThenQuitsAndCleansUp) {
    ScriptedSmtpServer server(SmtpScript::WellBehaved({{"RCPT", "550 no such user\r\n"}}));
    EventLogCapture log;
    Call call = QueryFileCall(Server(server.Port()));
    call.logSuccess = true;
    EXPECT_EQ(call.Run(), QUOR_SMTP_E_SEND);
    const SmtpSession session = server.Session(0);
    ASSERT_FALSE(session.commands.empty());
    EXPECT_EQ(session.commands.back(), "QUIT");
    EXPECT_EQ(std::count(session.commands.begin(), session.commands.end(), "DATA"), 0);
    EXPECT_EQ(TempFilesLeft(), 0u);
    const auto entries = Entries(log);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(),
              (Expected{kError, -10,
                        "Failed to send message via SMTP Server ('" + Utf8(call.server) + "')."}));
    // logSuccess is on, so this checks that the success entry depends on the result and not on the
    // flag alone.
    for (const auto& e : entries) EXPECT_NE(e.type, kSuccess);
}

// The server has accepted the mail before QUIT is sent, so the result stays 0. The -11 warning is
// logged first and the success entry after it.
TEST_F(SendMailSequenceTest, FailedQuitAfterGoodSendIsOnlyAWarning) {
    ScriptedSmtpServer server(SmtpScript::WellBehaved({{"QUIT", "500 what\r\n"}}));
    EventLogCapture log;
    Call call;
    call.server = Server(server.Port());
    call.logSuccess = true;
    EXPECT_EQ(call.Run(), 0);
    const auto entries = Entries(log);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2],
              (Expected{kWarning, -11,
                        "Failed to disconnect from SMTP Server ('" + Utf8(call.server) + "')."}));
    EXPECT_EQ(entries.back().type, kSuccess);
}

TEST_F(SendMailSequenceTest, FailedDeleteAfterGoodSendIsOnlyAWarning) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    Call call = QueryFileCall(Server(server.Port()));
    {
        // The block limits the fault to the call; the real DeleteFile is back in place for
        // whatever follows.
        ScopedSystemCall failDelete(&Table::DeleteFile, &FailingDelete);
        EXPECT_EQ(call.Run(), 0);
    }
    const auto entries = Entries(log);
    // logSuccess is off here, so the warning is the one entry expected.
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].type, kWarning);
    EXPECT_EQ(entries[0].id, -8);
    EXPECT_EQ(entries[0].text.rfind("Failed to delete temp file ('", 0), 0u);
    for (const auto& entry : fs::directory_iterator(tempDir_)) fs::remove(entry.path());
}

// An exception inside the call (injected: a failed allocation, or anything
// else thrown) never reaches the host: it becomes a result code with its
// entry, and the temporary file is removed on the way out.
TEST_F(SendMailSequenceTest, AnExceptionIsAResultNotAnException) {
    using Write = bool(sys::Handle, const void*, sys::Dword, sys::Dword*, void*);
    struct Case {
        const char* name;
        Write* write;
        std::string text;
    };
    // The write is a telling place to throw: the temporary file already exists and is open, so the
    // cleanup has something to do. The lambdas state "-> bool" because a body that only throws
    // would be deduced as void and would not convert to the pointer type of the table entry.
    const std::vector<Case> cases = {
        {"out of memory",
         [](sys::Handle, const void*, sys::Dword, sys::Dword*, void*) -> bool {
             throw std::bad_alloc();
         },
         "Failed to send message: out of memory."},
        {"anything else",
         [](sys::Handle, const void*, sys::Dword, sys::Dword*, void*) -> bool {
             throw std::runtime_error("injected");
         },
         "Failed to send message: internal error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server;
        EventLogCapture log;
        Call call = QueryFileCall(Server(server.Port()));
        int32_t result = 0;
        {
            ScopedSystemCall throwing(&Table::WriteFile, c.write);
            result = call.Run();
        }
        EXPECT_EQ(result, QUOR_SMTP_E_INTERNAL);
        // The text depends on the kind of exception, the code does not: both end with -12. The
        // message of the exception, "injected", must not turn up in the log.
        EXPECT_EQ(Entries(log), (std::vector<Expected>{{kError, -12, c.text}}));
        EXPECT_EQ(TempFilesLeft(), 0u);
    }
}

// Fails every open for reading after the first: the data phase cannot read
// the attachment's file again (it was deleted or made unreadable after the
// first load).
int g_readOpens = 0;
sys::Handle FailSecondReadOpen(const tchar* name, sys::Dword access, sys::Dword share,
                               void* security, sys::Dword creation, sys::Dword flags,
                               sys::Handle templateFile) {
    // The counter is raised only for opens for reading, because && stops at the first false
    // condition. The first such open makes it 1 and goes through, the second makes it 2 and is
    // refused.
    if (access == sys::kGenericRead && ++g_readOpens > 1) {
        g_lastError = kFaultError;
        return sys::kInvalidHandle;
    }
    return sys::DefaultSystemCalls().CreateFile(name, access, share, security, creation, flags,
                                                templateFile);
}

// A lost attachment is never reported as sent: the data phase that cannot
// read it again ends the session without the end of data, and the call says so.
TEST_F(SendMailSequenceTest, AnAttachmentTheDataPhaseCannotReadAgainFailsTheSend) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    const tstring path = PathText(WriteFile("report.txt", "contents"));
    Call call;
    call.server = Server(server.Port());
    call.attachment = path.c_str();
    call.logSuccess = true;
    // The counter is global, so it has to start at 0 for the first load to succeed. If a count
    // were left over, the call would fail with the attachment code before it connected.
    g_readOpens = 0;
    {
        ScopedSystemCall lastError(&Table::GetLastError, &FakeLastError);
        ScopedSystemCall open(&Table::CreateFile, &FailSecondReadOpen);
        EXPECT_EQ(call.Run(), QUOR_SMTP_E_SEND);
    }
    const auto entries = Entries(log);
    // The chain names the failure at three levels: the attachment that could not be reopened, the
    // message that could not send that part, and the call. Code 112 comes from the replaced
    // CreateFile, which shows that the right error was kept.
    EXPECT_EQ(entries,
              (std::vector<Expected>{
                  {kError, 0,
                   "CSMTPAttachment::Send: Failed to open file ('" + Utf8(path) +
                       "') again.  CreateFile returned (112)."},
                  {kError, 0,
                   "CSMTPConnection::MessageSend: Failed to send Mime encoded body of "
                   "attachment ('" +
                       Utf8(path) + "') at index (0)."},
                  {kError, -10,
                   "Failed to send message via SMTP Server ('" + Utf8(call.server) + "')."}}));
    const SmtpSession session = server.Session(0);
    // After DATA the server takes every line as part of the mail until the closing dot. Closing
    // the connection is therefore the one way to give up without delivering a cut mail: no closing
    // dot, so no recorded message.
    EXPECT_TRUE(session.clientClosed);
    EXPECT_EQ(session.received.find("QUIT\r\n"), std::string::npos) << "QUIT would be data";
    EXPECT_TRUE(session.messages.empty()) << "the mail was completed";
}

TEST_F(SendMailSequenceTest, EmptyQueryResultsAttachAnEmptyFile) {
    ScriptedSmtpServer server;
    EventLogCapture log;
    Call call;
    call.server = Server(server.Port());
    call.queryResults = QT("");
    call.attachQueryResults = true;
    EXPECT_EQ(call.Run(), 0);
    const std::string data = server.Session(0).messages.at(0);
    // An empty result set still gives the recipient a file, so the part with the temporary file's
    // name must be present although it has no content.
    EXPECT_NE(data.find("filename=QXT"), std::string::npos);
    EXPECT_EQ(TempFilesLeft(), 0u);
    // The encoder's entry for the empty file (once for the load, once for the
    // message's copy); no entry of the sequence itself.
    for (const auto& e : Entries(log)) EXPECT_EQ(e.id, 0) << e.text;
}

TEST_F(SendMailSequenceTest, QueryResultsFileHoldsTheAnsiText) {
    ScriptedSmtpServer server;
    g_written.clear();
    // Records the bytes handed to WriteFile, which is where the conversion from the build's
    // character type to the file's 8-bit text can be seen directly, before any encoding for the
    // mail.
    ScopedSystemCall record(&Table::WriteFile, &RecordingWrite);
    Call call;
    call.server = Server(server.Port());
#if QUOR_WIDE
    // U+00E9 is UTF-8 on Linux and in Windows-1252; a lone surrogate has no
    // representation in any code page.
    const tstring text = T("caf\xC3\xA9 ") + tstring(1, static_cast<tchar>(0xD800)) + QT("!");
#else
    // The 8-bit build has nothing to convert, so a control character and a byte outside ASCII must
    // come through as they stand.
    const tstring text = QT("plain bytes \x01\xFF");
#endif
    call.queryResults = text.c_str();
    call.attachQueryResults = true;
    EXPECT_EQ(call.Run(), 0);
    ASSERT_EQ(g_written.size(), 1u);
#if QUOR_WIDE
    // The accented letter takes two bytes in UTF-8 and one in Windows-1252, so the middle is not
    // compared. The fixed parts are the first three bytes and the last two, and no zero byte may
    // appear, neither a terminator nor half of a 16-bit unit.
    const std::string& bytes = g_written[0];
    EXPECT_EQ(bytes.substr(0, 3), "caf");
    EXPECT_EQ(bytes.back(), '!');
    EXPECT_EQ(bytes[bytes.size() - 2], '?') << "the unrepresentable unit is the default character";
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
#else
    EXPECT_EQ(g_written[0], "plain bytes \x01\xFF");
#endif
}

}  // namespace
}  // namespace quor::test

namespace quor::test {
namespace {

// Sends 16 times 20, that is 320 mails, each with a temporary file of its own, to show that calls
// on different threads share neither text, files nor connections.
TEST_F(SendMailSequenceTest, ManyThreadsSendAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kMailsPerThread = 20;
    ScriptedSmtpServer server;
    EventLogCapture log;
    const tstring serverText = Server(server.Port());
    // The workers only count failures, and the main thread checks the total after the joins, when
    // every increment is visible. serverText is shared too, but nothing writes to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < kMailsPerThread; ++m) {
                // The subject, such as "mail 3-7", is unique to one mail and is also its query
                // text, so mails that were mixed up, lost or sent twice can be told apart.
                const tstring subject = T("mail " + std::to_string(t) + "-" + std::to_string(m));
                Call call;
                call.server = serverText;
                call.subject = subject.c_str();
                call.message = QT("body\n");
                call.queryResults = subject.c_str();
                call.attachQueryResults = true;
                call.logSuccess = true;
                if (call.Run() != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    constexpr size_t kMails = kThreads * kMailsPerThread;
    // The threads are done, but the server's own threads may not be. Copying the sessions before
    // all 320 have finished could catch one without its message.
    ASSERT_TRUE(server.WaitForSessions(kMails));
    // A multiset keeps duplicates, so a mail sent twice shows as a count of 2 instead of being
    // merged into one.
    std::multiset<std::string> subjects;
    for (const auto& session : server.Sessions()) {
        ASSERT_EQ(session.messages.size(), 1u);
        const std::string& data = session.messages[0];
        const size_t at = data.find("Subject: ");
        ASSERT_NE(at, std::string::npos);
        // "Subject: " is 9 characters long, so the text starts at at + 9 and its length is the
        // position of the line end minus at minus 9. With the header at 100 and the line end at
        // 117 that gives 8 characters, "mail 3-7".
        subjects.insert(data.substr(at + 9, data.find("\r\n", at) - at - 9));
    }
    ASSERT_EQ(subjects.size(), kMails);
    for (int t = 0; t < kThreads; ++t)
        for (int m = 0; m < kMailsPerThread; ++m)
            EXPECT_EQ(subjects.count("mail " + std::to_string(t) + "-" + std::to_string(m)), 1u);

    const auto events = log.Events();
    // One entry for each mail, all of them successes: the entries of parallel calls must be
    // neither lost nor joined, and any warning would raise the count.
    EXPECT_EQ(events.size(), kMails);
    for (const auto& e : events) {
        EXPECT_EQ(e.type, kSuccess);
        EXPECT_EQ(e.Utf8Text().rfind("QUOR_SendMail: Successfully sent message.\r\n", 0), 0u);
    }
    EXPECT_EQ(TempFilesLeft(), 0u);
}

}  // namespace
}  // namespace quor::test
