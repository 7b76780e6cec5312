// The Linux event log without its file: sent to journald or syslog, whose
// sockets the tests replace with their own, or written to standard error,
// which the tests capture. Windows uses the real event log, which these tests
// do not read.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlatformTestSupport.h"
#include "UnixEventLogTestSupport.h"
#include "platform/unix/UnixCalls.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

// The file destination is switched off and the system-log sockets point into
// a scratch directory, where each test binds the daemons it wants.
class UnixEventLogSystemLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("QUOR_SMTP_EVENT_LOG")) saved_ = value;
        unsetenv("QUOR_SMTP_EVENT_LOG");
        journal_ = dir_.Path() + "journal.socket";
        syslog_ = dir_.Path() + "log.socket";
        sys::unix_impl::SetSystemLogSocketsForTesting(journal_.c_str(), syslog_.c_str());
    }
    void TearDown() override {
        sys::unix_impl::SetSystemLogSocketsForTesting(nullptr, nullptr);
        if (!saved_.empty()) setenv("QUOR_SMTP_EVENT_LOG", saved_.c_str(), 1);
    }

    static bool Report(sys::Handle source, sys::Word type, int32_t id, const tstring& text) {
        const tchar* strings[] = {text.c_str()};
        return sys::SystemCalls().ReportEvent(source, type, 0, static_cast<sys::Dword>(id), nullptr,
                                              1, 0, strings, nullptr);
    }
    static sys::Handle Register() {
        return sys::SystemCalls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    }
    static std::string Pid() { return std::to_string(getpid()); }

    ScratchDirectory dir_;
    std::string journal_, syslog_, saved_;
};

// journald's native protocol: FIELD=value lines, and MESSAGE, which may hold
// newlines, as the name, a newline, its length in 64-bit little endian, the
// bytes and a newline.
TEST_F(UnixEventLogSystemLogTest, JournaldGetsOneDatagramPerEntryWithThePriorityOfItsType) {
    DatagramReceiver journal(journal_), syslog(syslog_);
    ASSERT_TRUE(journal.Bound() && syslog.Bound());
    sys::Handle source = Register();
    ASSERT_NE(source, nullptr);

    const std::string long_text(300, 'x');
    const struct {
        sys::Word type;
        int32_t id;
        tstring text;
        std::string priority, id_text, length, message;
    } cases[] = {
        {sys::kEventError, -2, T("line one\nline two"), "3", "-2",
         std::string("\x11\0\0\0\0\0\0\0", 8), "line one\nline two"},
        {sys::kEventWarning, 0x7FFFFFFF, T("caf\xC3\xA9"), "4", "2147483647",
         std::string("\x05\0\0\0\0\0\0\0", 8), "caf\xC3\xA9"},
        {sys::kEventInformation, 0, T(long_text), "6", "0", std::string("\x2C\x01\0\0\0\0\0\0", 8),
         long_text},
        {sys::kEventSuccess, 7, T(""), "6", "7", std::string(8, '\0'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority + " " + c.id_text);
        ASSERT_TRUE(Report(source, c.type, c.id, c.text));
        const std::optional<std::string> datagram = journal.Receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(*datagram, "PRIORITY=" + c.priority +
                                 "\nSYSLOG_IDENTIFIER=QUOR_SMTP\nSYSLOG_PID=" + Pid() +
                                 "\nQUOR_SMTP_EVENT_ID=" + c.id_text + "\nMESSAGE\n" + c.length +
                                 c.message + "\n");
    }
    EXPECT_TRUE(sys::SystemCalls().DeregisterEventSource(source));
    EXPECT_FALSE(syslog.Receive(50)) << "journald was there: nothing goes to syslog";
}

// Each line of an entry is one datagram with the same prefix: the severity's
// name and the event id come before every line, so that a search for the
// source finds each line with its event id.
TEST_F(UnixEventLogSystemLogTest,
       SyslogGetsEachLineWithTheSeverityAndTheEventIdWhenJournaldIsAbsent) {
    DatagramReceiver syslog(syslog_);
    ASSERT_TRUE(syslog.Bound());
    sys::Handle source = Register();
    ASSERT_NE(source, nullptr);
    const std::string pid = Pid();
    const struct {
        sys::Word type;
        int32_t id;
        tstring text;
        std::vector<std::string> datagrams;  // facility user (1) * 8 + severity
    } cases[] = {
        {sys::kEventError,
         -9,
         T("Failed to connect"),
         {"<11>QUOR_SMTP[" + pid + "]: error -9: Failed to connect"}},
        {sys::kEventWarning, -11, T("w"), {"<12>QUOR_SMTP[" + pid + "]: warning -11: w"}},
        {sys::kEventInformation, 0, T("i"), {"<14>QUOR_SMTP[" + pid + "]: information 0: i"}},
        {sys::kEventSuccess,
         0,
         T("QUOR_SendMail: Successfully sent message.\r\nMessage Header:\r\nFrom: a\r\nTo: b\r\n"),
         {"<14>QUOR_SMTP[" + pid + "]: success 0: QUOR_SendMail: Successfully sent message.",
          "<14>QUOR_SMTP[" + pid + "]: success 0: Message Header:",
          "<14>QUOR_SMTP[" + pid + "]: success 0: From: a",
          "<14>QUOR_SMTP[" + pid + "]: success 0: To: b"}},
        // Lone LF and CR end lines too; blank lines carry nothing and are left out.
        {sys::kEventError,
         -10,
         T("one\ntwo\rthree\r\n\r\n\nfour"),
         {"<11>QUOR_SMTP[" + pid + "]: error -10: one",
          "<11>QUOR_SMTP[" + pid + "]: error -10: two",
          "<11>QUOR_SMTP[" + pid + "]: error -10: three",
          "<11>QUOR_SMTP[" + pid + "]: error -10: four"}},
        {sys::kEventError, -2, T(""), {"<11>QUOR_SMTP[" + pid + "]: error -2: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagrams.front());
        ASSERT_TRUE(Report(source, c.type, c.id, c.text));
        for (const std::string& expected : c.datagrams) {
            const std::optional<std::string> datagram = syslog.Receive();
            ASSERT_TRUE(datagram);
            EXPECT_EQ(*datagram, expected);
        }
        EXPECT_FALSE(syslog.Receive(20)) << "one datagram too many";
    }
    EXPECT_TRUE(sys::SystemCalls().DeregisterEventSource(source));
}

// With no daemon at all (no socket files, or files left by daemons that have
// stopped) the entry goes to standard error as one line.
TEST_F(UnixEventLogSystemLogTest, StandardErrorTakesTheEntriesWhenNoDaemonListens) {
    StandardErrorCapture capture(dir_.Path() + "stderr.txt");
    sys::Handle source = Register();
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, sys::kEventError, 0, T("no socket files")));
    {
        DatagramReceiver journal(journal_), syslog(syslog_);
        ASSERT_TRUE(journal.Bound() && syslog.Bound());
    }
    for (const std::string& path : {journal_, syslog_}) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);  // the file stays, nobody receives
    }
    EXPECT_TRUE(Report(source, sys::kEventWarning, -11, T("stale files")));
    EXPECT_TRUE(Report(source, sys::kEventError, -9,
                       T("CSMTPSocket::Connect: refused.\r\nline two\tand a tab \x1B[31m")));
    EXPECT_TRUE(sys::SystemCalls().DeregisterEventSource(source));
    capture.Restore();
    const std::string pid = Pid();
    EXPECT_EQ(capture.Text(), "QUOR_SMTP[" + pid + "]: error 0: no socket files\n" + "QUOR_SMTP[" +
                                  pid + "]: warning -11: stale files\n" + "QUOR_SMTP[" + pid +
                                  "]: error -9: CSMTPSocket::Connect: refused.\\r\\nline "
                                  "two\tand a tab \\x1B[31m\n");
}

// A restarted daemon re-creates its socket: the source connects again once
// and the entry is not lost. When the journal is gone for good the next entry
// goes to syslog, and with nobody left to standard error.
TEST_F(UnixEventLogSystemLogTest, ReconnectsOnceWhenTheDaemonGoesAway) {
    auto journal = std::make_unique<DatagramReceiver>(journal_);
    ASSERT_TRUE(journal->Bound());
    sys::Handle source = Register();
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(Report(source, sys::kEventError, 1, T("before")));
    ASSERT_TRUE(journal->Receive());

    journal.reset();                                         // stopped
    journal = std::make_unique<DatagramReceiver>(journal_);  // and started again
    ASSERT_TRUE(journal->Bound());
    ASSERT_TRUE(Report(source, sys::kEventError, 2, T("after restart")));
    std::optional<std::string> datagram = journal->Receive();
    ASSERT_TRUE(datagram);
    EXPECT_NE(datagram->find("QUOR_SMTP_EVENT_ID=2\n"), std::string::npos) << *datagram;

    journal.reset();
    {
        DatagramReceiver syslog(syslog_);
        ASSERT_TRUE(syslog.Bound());
        ASSERT_TRUE(Report(source, sys::kEventWarning, 3, T("to syslog")));
        datagram = syslog.Receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(*datagram, "<12>QUOR_SMTP[" + Pid() + "]: warning 3: to syslog");
    }
    StandardErrorCapture capture(dir_.Path() + "stderr.txt");
    EXPECT_TRUE(Report(source, sys::kEventError, 4, T("nobody")));
    capture.Restore();
    EXPECT_EQ(capture.Text(), "QUOR_SMTP[" + Pid() + "]: error 4: nobody\n");
    EXPECT_TRUE(sys::SystemCalls().DeregisterEventSource(source));
}

}  // namespace
}  // namespace quor::test

#endif
