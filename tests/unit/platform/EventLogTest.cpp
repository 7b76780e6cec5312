// The Linux event log: written as JSON Lines (QUOR_SMTP_EVENT_LOG), or sent
// to journald or syslog, whose sockets the tests replace with their own, or
// written to standard error, which the tests capture. Windows uses the real
// event log, which these tests do not read.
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

// Standard error goes to a file while the object lives.
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ >= 0 && fd >= 0) dup2(fd, STDERR_FILENO);
        if (fd >= 0) close(fd);
    }
    ~StandardErrorCapture() { Restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // What was written so far; the capture goes on.
    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    std::string path_;
    int saved_ = -1;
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
class JsonEventLog : public ::testing::Test {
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

TEST_F(JsonEventLog, WritesOneEscapedLinePerEntry) {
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

TEST_F(JsonEventLog, MissingOrNullStringsWriteAnEmptyText) {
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

TEST_F(JsonEventLog, EntriesFromManyThreadsNeverInterleave) {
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
TEST_F(JsonEventLog, EntriesFromSeveralProcessesNeverInterleave) {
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

TEST_F(JsonEventLog, OnlyHandlesItIssuedAreAccepted) {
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

// A stand-in log daemon: an AF_UNIX datagram socket bound to a path, removed
// again when the object goes (as a stopped daemon leaves nobody listening).
class DatagramReceiver {
public:
    explicit DatagramReceiver(std::string path) : path_(std::move(path)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DatagramReceiver() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_.c_str());
    }
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    bool Bound() const { return fd_ >= 0; }

    // The next datagram, or nothing when none comes within the wait.
    std::optional<std::string> Receive(int waitMs = 2000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, waitMs) != 1) return std::nullopt;
        std::string datagram(65536, '\0');
        const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
        if (n < 0) return std::nullopt;
        datagram.resize(static_cast<size_t>(n));
        return datagram;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The file destination is switched off and the system-log sockets point into
// a scratch directory, where each test binds the daemons it wants.
class SystemLog : public ::testing::Test {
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
TEST_F(SystemLog, JournaldGetsOneDatagramPerEntryWithThePriorityOfItsType) {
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
TEST_F(SystemLog, SyslogGetsEachLineWithTheSeverityAndTheEventIdWhenJournaldIsAbsent) {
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
TEST_F(SystemLog, StandardErrorTakesTheEntriesWhenNoDaemonListens) {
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
TEST_F(SystemLog, ReconnectsOnceWhenTheDaemonGoesAway) {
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

// A file that cannot be opened or written passes the entry on to the next
// sink; the first such entry is preceded there by a warning naming the file
// and the system's error, once for that file.
TEST_F(JsonEventLog, AnUnusableFilePassesTheEntryOnAfterOneWarningNamingIt) {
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
TEST_F(JsonEventLog, AFileThatCannotBeOpenedForWritingPassesTheEntryOn) {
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

TEST_F(JsonEventLog, OnlyARegularFileIsWrittenAndNothingElseHoldsTheCall) {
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
TEST_F(JsonEventLog, StandardErrorByNameAndTheEcho) {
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
