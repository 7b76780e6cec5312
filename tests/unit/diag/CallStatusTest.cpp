// The status of a call: how a reply becomes the line "CODE X.Y.Z TEXT",
// which record decides, how the line is cut for the host, and that every
// thread has its own. One source for both text builds.
#include "diag/CallStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::ScopedSystemCall;
using test::T;
using test::Utf8;

// The code and the line of this thread's status.
std::pair<int, std::string> Status() {
    tchar text[CallStatus::kTextCapacity];
    const int code = CallStatus::Read(text, CallStatus::kTextCapacity);
    return {code, Utf8(text)};
}

TEST(CallStatusTest, RefusedKeepsTheServersLineAndAddsOnlyAMissingEnhancedStatus) {
    using Subject = CallStatus::Subject;
    struct Case {
        const char* reply;
        Subject subject;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"550 5.1.1 <bo@example.test>: Recipient address rejected\r\n", Subject::Recipient, 550,
         "550 5.1.1 <bo@example.test>: Recipient address rejected"},
        {"450 4.2.0 Greylisted", Subject::Recipient, 450, "450 4.2.0 Greylisted"},
        {"550 no such user", Subject::Recipient, 550, "550 5.1.0 no such user"},
        {"554 Transaction failed", Subject::Content, 554, "554 5.6.0 Transaction failed"},
        {"421 closing", Subject::Session, 421, "421 4.0.0 closing"},
        {"535 5.7.139 Authentication unsuccessful", Subject::Session, 535,
         "535 5.7.139 Authentication unsuccessful"},
        // The final line of a reply of several lines decides.
        {"550-5.7.1 first line\r\n550-5.7.1 second\r\n550 5.7.1 last line\r\n", Subject::Session,
         550, "550 5.7.1 last line"},
        {"452", Subject::Recipient, 452, "452 4.1.0"},
        // An enhanced status of another class, or malformed, is text.
        {"550 4.1.1 odd", Subject::Session, 550, "550 5.0.0 4.1.1 odd"},
        {"550 5.1.1234 odd", Subject::Session, 550, "550 5.0.0 5.1.1234 odd"},
        {"550 5.1 odd", Subject::Session, 550, "550 5.0.0 5.1 odd"},
        // No failure code: the library's protocol error.
        {"250 OK", Subject::Session, 554, "554 5.5.0 Unexpected reply: 250 OK"},
        {"hello there", Subject::Session, 554, "554 5.5.0 Unexpected reply: hello there"},
        {"", Subject::Session, 554, "554 5.5.0 Unexpected reply: "},
        {"5500 long code", Subject::Session, 554, "554 5.5.0 Unexpected reply: 5500 long code"},
        // Control characters never break the line.
        {"550 5.7.1 a\tb\x01"
         "c",
         Subject::Session, 550, "550 5.7.1 a b c"},
        {"550 5.7.1 Grüße", Subject::Session, 550, "550 5.7.1 Grüße"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        CallStatus::Reset();
        CallStatus::Answering(c.subject);
        CallStatus::Refused(T(c.reply));
        EXPECT_TRUE(CallStatus::Decided());
        EXPECT_EQ(Status(), std::make_pair(c.code, std::string(c.line)));
    }
    CallStatus::Reset();
}

TEST(CallStatusTest, TheFirstFailureDecidesTheSuccessOverridesAndResetForgets) {
    CallStatus::Reset();
    EXPECT_FALSE(CallStatus::Decided());
    EXPECT_EQ(Status(), std::make_pair(0, std::string()));

    // What comes after the deciding failure (QUIT's reply, a lost connection) changes nothing.
    CallStatus::Refused(T("550 5.1.1 unknown"));
    CallStatus::Refused(T("500 what"));
    CallStatus::Failed(421, QT("4.4.2"), QT("Timeout: no reply from the server within %d s"), 2);
    EXPECT_EQ(Status(), std::make_pair(550, std::string("550 5.1.1 unknown")));

    // A refused EHLO before HELO: forgotten, the next one decides.
    CallStatus::Reset();
    CallStatus::Failed(421, QT("4.4.1"), QT("Connection to %s refused"), QT("relay.example"));
    EXPECT_EQ(Status(), std::make_pair(421, std::string("421 4.4.1 Connection to relay.example "
                                                        "refused")));

    CallStatus::Reset();
    CallStatus::Refused(T("502 5.5.2 unknown command"));
    CallStatus::Sent(T("250-first\r\n250 2.0.0 Ok: queued as 4F2A\r\n"));
    EXPECT_EQ(Status(), std::make_pair(250, std::string("250 2.0.0 Ok: queued as 4F2A")));
    CallStatus::Sent(T("250 queued"));
    EXPECT_EQ(Status(), std::make_pair(250, std::string("250 2.0.0 queued")));

    CallStatus::Clear();
    EXPECT_EQ(Status(), std::make_pair(0, std::string()));
    EXPECT_FALSE(CallStatus::Decided());
}

TEST(CallStatusTest, ReadCutsTheLineToTheRoomGiven) {
    CallStatus::Reset();
    CallStatus::Refused(T("550 5.1.1 <bo@example.test>"));
    tchar text[8];
    for (tchar& unit : text) unit = QT('#');
    EXPECT_EQ(CallStatus::Read(text, 8), 550);
    EXPECT_EQ(Utf8(text), "550 5.1");
    for (tchar& unit : text) unit = QT('#');
    EXPECT_EQ(CallStatus::Read(text, 1), 550);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[1], QT('#')) << "nothing past the room given";
    EXPECT_EQ(CallStatus::Read(text, 0), 550);
    EXPECT_EQ(text[0], 0) << "a size of 0 writes nothing";
    EXPECT_EQ(CallStatus::Read(nullptr, 100), 550);
    EXPECT_EQ(CallStatus::Read(text, -5), 550);

    // A text longer than the status holds is cut there, zero-terminated.
    CallStatus::Reset();
    CallStatus::Refused(T("550 5.7.1 " + std::string(2000, 'x')));
    const auto [code, line] = Status();
    EXPECT_EQ(code, 550);
    EXPECT_EQ(line.size(), static_cast<size_t>(CallStatus::kTextCapacity - 1));

    // The 16-bit build never leaves half of a surrogate pair; the 8-bit build
    // cuts bytes, as the host asked.
    CallStatus::Reset();
    CallStatus::Refused(T("550 5.7.1 \U0001D11E"));
    tchar eleven[12];
    CallStatus::Read(eleven, 12);  // room for 11 units
    const tstring cut(eleven);
    EXPECT_EQ(cut.substr(0, 10), T("550 5.7.1 "));
    EXPECT_EQ(cut.size(), kWideBuild ? 10u : 11u);
    CallStatus::Reset();
}

TEST(CallStatusTest, EveryThreadHasItsOwnStatus) {
    // Threads record and read at the same time, each its own code, many
    // rounds; none reads another's.
    constexpr int kThreads = 8, kRounds = 2000;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready, &wrong] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            const int code = 450 + t;
            const std::string line = std::to_string(code) + " 4.2.0 thread " + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                CallStatus::Reset();
                CallStatus::Refused(T(line));
                if (Status() != std::make_pair(code, line)) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);

    // A thread that has made no call has no status.
    int fresh = -1;
    std::thread([&fresh] { fresh = Status().first; }).join();
    EXPECT_EQ(fresh, 0);
}

TEST(CallStatusTest, WithoutPerThreadStorageNothingIsRecordedOrRead) {
    ScopedSystemCall<void*()> none(&sys::SystemCallTable::ThreadBlock,
                                   []() -> void* { return nullptr; });
    CallStatus::Reset();
    CallStatus::Refused(T("550 5.1.1 unknown"));
    EXPECT_FALSE(CallStatus::Decided());
    tchar text[4] = {QT('x'), QT('x'), 0, 0};
    EXPECT_EQ(CallStatus::Read(text, 4), 0);
    EXPECT_EQ(text[0], 0);
}

}  // namespace
}  // namespace quor
