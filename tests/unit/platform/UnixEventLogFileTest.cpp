// The Linux event log's file: written as JSON Lines (QUOR_SMTP_EVENT_LOG), and
// what passes on from a file that cannot be used to the system log, whose
// sockets the tests replace with their own, or to standard error, which the
// tests capture. Windows uses the real event log, which these tests do not
// read.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "UnixEventLogTestSupport.h"
#include "platform/unix/UnixCalls.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

const std::regex kLine(
    R"re(\{"time":"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z","source":"QUOR_SMTP",)re"
    R"re("pid":(\d+),"type":(\d+),"event_id":(-?\d+),"text":"((?:[^"\\]|\\.)*)"\})re");

struct Entry {
    std::time_t time;
    long pid;
    int type;
    long eventId;
    std::string text;  // as escaped in the line
};

// Sets an environment variable for the lifetime of the object (null: unset).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The file destination points into a scratch directory, and so do the
// system-log sockets, where nothing listens unless a test binds them: what
// falls through from the file goes to standard error, which the tests capture.
class UnixEventLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("QUOR_SMTP_EVENT_LOG")) saved_ = value;
        path_ = dir_.Path() + "events.jsonl";
        setenv("QUOR_SMTP_EVENT_LOG", path_.c_str(), 1);
        journal_ = dir_.Path() + "journal.socket";
        syslog_ = dir_.Path() + "log.socket";
        sys::unix_impl::SetSystemLogSocketsForTesting(journal_.c_str(), syslog_.c_str());
    }
    void TearDown() override {
        sys::unix_impl::SetSystemLogSocketsForTesting(nullptr, nullptr);
        if (saved_.empty())
            unsetenv("QUOR_SMTP_EVENT_LOG");
        else
            setenv("QUOR_SMTP_EVENT_LOG", saved_.c_str(), 1);
    }

    static bool Report(sys::Handle source, sys::Word type, int32_t id, const tstring& text) {
        const tchar* strings[] = {text.c_str()};
        return calls().ReportEvent(source, type, 0, static_cast<sys::Dword>(id), nullptr, 1, 0,
                                   strings, nullptr);
    }
    static sys::SystemCallTable& calls() { return sys::SystemCalls(); }

    std::vector<std::string> Lines() const {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Parses a line; fails the test when it is not a whole, well-formed entry.
    static Entry Parse(const std::string& line) {
        std::smatch m;
        Entry entry{};
        EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
        if (m.empty()) return entry;
        std::tm utc{};
        utc.tm_year = std::stoi(m[1]) - 1900;
        utc.tm_mon = std::stoi(m[2]) - 1;
        utc.tm_mday = std::stoi(m[3]);
        utc.tm_hour = std::stoi(m[4]);
        utc.tm_min = std::stoi(m[5]);
        utc.tm_sec = std::stoi(m[6]);
        entry.time = timegm(&utc);
        entry.pid = std::stol(m[7]);
        entry.type = std::stoi(m[8]);
        entry.eventId = std::stol(m[9]);
        entry.text = m[10];
        return entry;
    }

    ScratchDirectory dir_;
    std::string path_;
    std::string saved_;
    std::string journal_, syslog_;
};

TEST_F(UnixEventLogFileTest, WritesOneEscapedLinePerEntry) {
    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // One ill-formed unit in either build: a stray byte, an unpaired surrogate.
#if QUOR_WIDE
    const tstring illFormed(1, static_cast<tchar>(0xD800));
#else
    const tstring illFormed = "\xFF";
#endif
    const struct {
        tstring text;
        std::string escaped;
    } cases[] = {
        {T("plain text"), "plain text"},
        {T("quote \" backslash \\ slash /"), R"(quote \" backslash \\ slash /)"},
        {T("CR\rLF\nTAB\t"), R"(CR\rLF\nTAB\t)"},
        {T("\x01\x1F\x7F"), R"(\u0001\u001F\u007F)"},
        {T("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {T("bad ") + illFormed + T(" end"), "bad \xEF\xBF\xBD end"},
        {T(""), ""},
    };
    const std::time_t before = std::time(nullptr);
    for (const auto& c : cases) ASSERT_TRUE(Report(source, sys::kEventError, -2, c.text));
    EXPECT_TRUE(Report(source, sys::kEventWarning, 0x7FFFFFFF, T("w")));
    EXPECT_TRUE(Report(source, sys::kEventSuccess, 0, T("s")));
    EXPECT_TRUE(Report(source, sys::kEventInformation, -3, T("i")));
    EXPECT_TRUE(calls().DeregisterEventSource(source));

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases) + 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Entry entry = Parse(lines[i]);
        EXPECT_EQ(entry.text, cases[i].escaped);
        EXPECT_EQ(entry.type, 1);
        EXPECT_EQ(entry.eventId, -2);
        EXPECT_EQ(entry.pid, static_cast<long>(getpid()));
        EXPECT_LE(std::abs(entry.time - before), 5) << lines[i];  // UTC
    }
    const struct {
        int type;
        long id;
    } tail[] = {{2, 0x7FFFFFFF}, {0, 0}, {4, -3}};
    for (size_t i = 0; i < std::size(tail); ++i) {
        const Entry entry = Parse(lines[std::size(cases) + i]);
        EXPECT_EQ(entry.type, tail[i].type);
        EXPECT_EQ(entry.eventId, tail[i].id);
    }
}

TEST_F(UnixEventLogFileTest, MissingOrNullStringsWriteAnEmptyText) {
    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    const tchar* none[] = {nullptr};
    EXPECT_TRUE(calls().ReportEvent(source, 1, 0, 0, nullptr, 1, 0, none, nullptr));
    EXPECT_TRUE(calls().ReportEvent(source, 1, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    calls().DeregisterEventSource(source);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(Parse(line).text, "");
}

TEST_F(UnixEventLogFileTest, EntriesFromManyThreadsNeverInterleave) {
    sys::Handle shared = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(shared, nullptr);
    constexpr int kThreads = 8, kEntries = 150;
    const std::string padding(3000, 'x');  // larger than a pipe's atomic write
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads share one handle, half register their own.
            sys::Handle own =
                t % 2 ? calls().RegisterEventSource(nullptr, QT("QUOR_SMTP")) : shared;
            for (int i = 0; i < kEntries; ++i)
                Report(own, sys::kEventError, t,
                       T(std::to_string(t) + ":" + std::to_string(i) + ":" + padding + "\n"));
            if (own != shared) calls().DeregisterEventSource(own);
        });
    }
    for (auto& thread : threads) thread.join();
    calls().DeregisterEventSource(shared);

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        const Entry entry = Parse(line);
        const auto colon = entry.text.find(':');
        ASSERT_NE(colon, std::string::npos) << line.substr(0, 200);
        EXPECT_EQ(entry.text.substr(0, colon), std::to_string(entry.eventId));
        EXPECT_EQ(entry.text.substr(entry.text.size() - padding.size() - 2), padding + "\\n");
        seen.insert(entry.text.substr(0, entry.text.find(':', colon + 1)));
    }
    EXPECT_EQ(seen.size(), lines.size());
}

// Each entry is one write() to a file opened for appending, so entries of
// several processes sharing the file stay whole too.
TEST_F(UnixEventLogFileTest, EntriesFromSeveralProcessesNeverInterleave) {
    constexpr int kProcesses = 4, kEntries = 200;
    const std::string padding(5000, 'y');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
            for (int i = 0; source && i < kEntries; ++i)
                Report(source, sys::kEventWarning, p, T(std::to_string(i) + ":" + padding));
            _exit(source ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kEntries));
    std::set<std::pair<long, std::string>> seen;
    for (const auto& line : lines) {
        const Entry entry = Parse(line);
        const auto colon = entry.text.find(':');
        ASSERT_NE(colon, std::string::npos) << line.substr(0, 200);
        EXPECT_EQ(entry.text.substr(colon + 1), padding);
        seen.emplace(entry.pid, entry.text.substr(0, colon));
    }
    EXPECT_EQ(seen.size(), lines.size());
}

TEST_F(UnixEventLogFileTest, OnlyHandlesItIssuedAreAccepted) {
    int foreign = 0;
    const tchar* strings[] = {QT("text")};
    // Each refusal sets errno to EBADF.
    const auto refused = [](bool result) {
        const bool badHandle = errno == EBADF;
        errno = 0;
        return !result && badHandle;
    };
    errno = 0;
    EXPECT_TRUE(refused(calls().ReportEvent(&foreign, 1, 0, 0, nullptr, 1, 0, strings, nullptr)));
    EXPECT_TRUE(refused(calls().ReportEvent(nullptr, 1, 0, 0, nullptr, 1, 0, strings, nullptr)));
    EXPECT_TRUE(refused(calls().DeregisterEventSource(&foreign)));

    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(calls().DeregisterEventSource(source));
    EXPECT_TRUE(refused(calls().ReportEvent(source, 1, 0, 0, nullptr, 1, 0, strings, nullptr)));
    EXPECT_TRUE(refused(calls().DeregisterEventSource(source)));
    EXPECT_TRUE(Lines().empty());
}

// A file that cannot be opened or written passes the entry on to the next
// sink; the first such entry is preceded there by a warning naming the file
// and the system's error, once for that file.
TEST_F(UnixEventLogFileTest, AnUnusableFilePassesTheEntryOnAfterOneWarningNamingIt) {
    const std::string unreachable = dir_.Path() + "later/events.jsonl";
    setenv("QUOR_SMTP_EVENT_LOG", unreachable.c_str(), 1);
    DatagramReceiver syslog(syslog_);
    ASSERT_TRUE(syslog.Bound());
    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, sys::kEventError, -9, T("first")));
    EXPECT_TRUE(Report(source, sys::kEventError, -10, T("second")));
    const std::string prefix = "QUOR_SMTP[" + std::to_string(getpid()) + "]: ";
    const std::vector<std::string> expected = {
        "<12>" + prefix + "warning 0: QUOR_SMTP_EVENT_LOG names a file that cannot be written ('" +
            unreachable +
            "'): No such file or directory (2). Its entries go to journald, syslog or "
            "standard error instead.",
        "<11>" + prefix + "error -9: first",
        "<11>" + prefix + "error -10: second",  // no second warning
    };
    for (const std::string& line : expected) {
        const std::optional<std::string> datagram = syslog.Receive();
        ASSERT_TRUE(datagram) << line;
        EXPECT_EQ(*datagram, line);
    }

    // Once the file can be written, the entries go there again.
    ASSERT_EQ(mkdir((dir_.Path() + "later").c_str(), 0700), 0);
    EXPECT_TRUE(Report(source, sys::kEventError, 1, T("now")));
    calls().DeregisterEventSource(source);
    EXPECT_FALSE(syslog.Receive(20));
    std::ifstream in(unreachable);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(Parse(line).text, "now");
}

// (A directory: a file without write permission would still be written by root.)
TEST_F(UnixEventLogFileTest, AFileThatCannotBeOpenedForWritingPassesTheEntryOn) {
    const std::string directory = dir_.Path() + "a-directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    setenv("QUOR_SMTP_EVENT_LOG", directory.c_str(), 1);
    StandardErrorCapture capture(dir_.Path() + "stderr.txt");
    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, sys::kEventError, -9, T("kept")));
    calls().DeregisterEventSource(source);
    capture.Restore();
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(capture.Text(), "QUOR_SMTP[" + pid +
                                  "]: warning 0: QUOR_SMTP_EVENT_LOG names a "
                                  "file that cannot be written ('" +
                                  directory +
                                  "'): Is a directory "
                                  "(21). Its entries go to journald, syslog or standard error "
                                  "instead.\n"
                                  "QUOR_SMTP[" +
                                  pid + "]: error -9: kept\n");
}

TEST_F(UnixEventLogFileTest, OnlyARegularFileIsWrittenAndNothingElseHoldsTheCall) {
    StandardErrorCapture capture(dir_.Path() + "stderr.txt");
    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    // Each is passed over at once, and its entry goes to the next sink.
    auto expectPassedOver = [&](const std::string& path) {
        SCOPED_TRACE(path);
        setenv("QUOR_SMTP_EVENT_LOG", path.c_str(), 1);
        EXPECT_TRUE(Report(source, sys::kEventError, 1, T("passed over")));
    };
    // A FIFO without a reader would hold a blocking open for ever; with a
    // reader, or as a device, it is no log file either.
    const std::string fifo = dir_.Path() + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    expectPassedOver(fifo);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    expectPassedOver(fifo);
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0);  // nothing reached it
    close(reader);
    expectPassedOver("/dev/null");

    // The next entry tries the file again.
    setenv("QUOR_SMTP_EVENT_LOG", path_.c_str(), 1);
    EXPECT_TRUE(Report(source, sys::kEventError, 1, T("kept")));
    calls().DeregisterEventSource(source);
    capture.Restore();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Parse(lines[0]).text, "kept");
    // One warning for the FIFO (named twice in a row), one for the device.
    const std::string errors = capture.Text();
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(errors, "QUOR_SMTP[" + pid +
                          "]: warning 0: QUOR_SMTP_EVENT_LOG names a file that "
                          "cannot be written ('" +
                          fifo +
                          "'): No such device or address (6). Its "
                          "entries go to journald, syslog or standard error instead.\n"
                          "QUOR_SMTP[" +
                          pid +
                          "]: error 1: passed over\n"
                          "QUOR_SMTP[" +
                          pid +
                          "]: error 1: passed over\n"
                          "QUOR_SMTP[" +
                          pid +
                          "]: warning 0: QUOR_SMTP_EVENT_LOG names a file that "
                          "cannot be written ('/dev/null'): No such device or address (6). Its "
                          "entries go to journald, syslog or standard error instead.\n"
                          "QUOR_SMTP[" +
                          pid + "]: error 1: passed over\n");
}

// "-" names standard error; QUOR_SMTP_EVENT_ECHO=1 copies each entry there
// from whichever sink took it, and never twice.
TEST_F(UnixEventLogFileTest, StandardErrorByNameAndTheEcho) {
    DatagramReceiver journal(journal_);
    ASSERT_TRUE(journal.Bound());
    const std::string pid = std::to_string(getpid());
    const std::string line = "QUOR_SMTP[" + pid + "]: error -9: a\\r\\nb\n";
    const struct {
        const char* log;   // QUOR_SMTP_EVENT_LOG; null: the file of the fixture
        const char* echo;  // QUOR_SMTP_EVENT_ECHO
        bool toFile, toJournal;
        std::string errors;
    } cases[] = {
        {"-", nullptr, false, false, line}, {"-", "1", false, false, line},
        {nullptr, "1", true, false, line},  {nullptr, "0", true, false, ""},
        {"", "1", false, true, line},  // empty: no file, journald
        {"", nullptr, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.log ? c.log : "file") + " echo " + (c.echo ? c.echo : "unset"));
        unlink(path_.c_str());
        ScopedVariable log("QUOR_SMTP_EVENT_LOG", c.log ? c.log : path_.c_str());
        ScopedVariable echo("QUOR_SMTP_EVENT_ECHO", c.echo);
        StandardErrorCapture capture(dir_.Path() + "stderr.txt");
        sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
        ASSERT_NE(source, nullptr);
        EXPECT_TRUE(Report(source, sys::kEventError, -9, T("a\r\nb")));
        calls().DeregisterEventSource(source);
        capture.Restore();
        EXPECT_EQ(capture.Text(), c.errors);
        EXPECT_EQ(Lines().size(), c.toFile ? 1u : 0u);
        EXPECT_EQ(journal.Receive(c.toJournal ? 2000 : 20).has_value(), c.toJournal);
    }
}

}  // namespace
}  // namespace quor::test

#endif
