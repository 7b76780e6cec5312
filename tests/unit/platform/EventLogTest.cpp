// The Linux event log written as JSON Lines (QUOR_SMTP_EVENT_LOG). Windows
// uses the real event log, which these tests do not read.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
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

class JsonEventLog : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("QUOR_SMTP_EVENT_LOG")) saved_ = value;
        path_ = dir_.Path() + "events.jsonl";
        setenv("QUOR_SMTP_EVENT_LOG", path_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_.empty()) unsetenv("QUOR_SMTP_EVENT_LOG");
        else setenv("QUOR_SMTP_EVENT_LOG", saved_.c_str(), 1);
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
            sys::Handle own = t % 2 ? calls().RegisterEventSource(nullptr, QT("QUOR_SMTP")) : shared;
            for (int i = 0; i < kEntries; ++i)
                Report(own, sys::kEventError, t, T(std::to_string(t) + ":" + std::to_string(i) +
                                                   ":" + padding + "\n"));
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
    EXPECT_FALSE(calls().ReportEvent(&foreign, 1, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_FALSE(calls().ReportEvent(nullptr, 1, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_FALSE(calls().DeregisterEventSource(&foreign));

    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(calls().DeregisterEventSource(source));
    EXPECT_FALSE(calls().ReportEvent(source, 1, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_FALSE(calls().DeregisterEventSource(source));
    EXPECT_TRUE(Lines().empty());
}

TEST_F(JsonEventLog, RegistrationIsRefusedWhileTheFileCannotBeOpened) {
    const std::string unreachable = dir_.Path() + "later/events.jsonl";
    setenv("QUOR_SMTP_EVENT_LOG", unreachable.c_str(), 1);
    EXPECT_EQ(calls().RegisterEventSource(nullptr, QT("QUOR_SMTP")), nullptr);

    ASSERT_EQ(mkdir((dir_.Path() + "later").c_str(), 0700), 0);
    sys::Handle source = calls().RegisterEventSource(nullptr, QT("QUOR_SMTP"));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, sys::kEventError, 1, T("now")));
    calls().DeregisterEventSource(source);
    std::ifstream in(unreachable);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(Parse(line).text, "now");
}

}  // namespace
}  // namespace quor::test

#endif
