// The socket environment: one start-up, a retry after every failure, the
// version check, and exactly one clean-up per successful start-up. Each test
// uses an environment object of its own, with the socket library replaced.
#include "net/CSocketEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"

namespace quor {
namespace {

using test::EventLogCapture;
using test::ScopedSystemCall;

// A socket library whose start-up answers are scripted: each call of
// WSAStartup takes the next answer (the last one repeats).
struct FakeSocketLibrary {
    // One scripted outcome of WSAStartup; a result of 0 with a version other than the one
    // requested plays a library that starts but does not agree.
    struct Answer {
        int result;         // WSAStartup's return value
        sys::Word version;  // wVersion written when result is 0
    };
    // The script and the counters are static because Startup and Cleanup are plain static
    // functions with no object to reach them through; two fakes alive at once would therefore
    // share, and reset, the same state.
    static inline std::vector<Answer> s_answers;
    static inline std::atomic<int> s_startups{0};
    static inline std::atomic<int> s_cleanups{0};
    static inline int s_cleanupResult = 0;
    static inline bool s_slowStartup = false;

    static int Startup(sys::Word requested, sys::WsaData* data) {
        const int call = s_startups++;
        if (requested != 0x0101) return -1000;  // seen as a failure with a telling code
        if (s_slowStartup) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Calls past the end reuse the last answer: with three answers, calls 0, 1 and 2 take
        // their own and call 3 takes index 2. The script must hold at least one answer, since
        // size() - 1 wraps round on an empty vector.
        const Answer& a =
            s_answers[std::min<size_t>(static_cast<size_t>(call), s_answers.size() - 1)];
        if (a.result == 0) data->wVersion = a.version;
        return a.result;
    }
    static int Cleanup() {
        ++s_cleanups;
        return s_cleanupResult;
    }
    static int LastError() { return 10093; }  // WSANOTINITIALISED

    // Resets the whole shared state, so a test sets s_cleanupResult or s_slowStartup after
    // constructing the fake, not before.
    explicit FakeSocketLibrary(std::vector<Answer> answers) {
        s_answers = std::move(answers);
        s_startups = 0;
        s_cleanups = 0;
        s_cleanupResult = 0;
        s_slowStartup = false;
    }

    // Tests declare the fake before the environment, so the environment is destroyed first and its
    // closing WSACleanup is still counted here.
    ScopedSystemCall<int(sys::Word, sys::WsaData*)> startup{&sys::SystemCallTable::WSAStartup,
                                                            &Startup};
    ScopedSystemCall<int()> cleanup{&sys::SystemCallTable::WSACleanup, &Cleanup};
    ScopedSystemCall<int()> lastError{&sys::SystemCallTable::WSAGetLastError, &LastError};
};

constexpr FakeSocketLibrary::Answer kStarts{0, 0x0101};

TEST(CSocketEnvTest, StartsOnceOnDemandAndCleansUpOnceAtTheEnd) {
    EventLogCapture log;
    FakeSocketLibrary library({kStarts});
    {
        CSocketEnv env;
        EXPECT_EQ(library.s_startups, 0) << "construction alone starts nothing";
        EXPECT_FALSE(env.IsInitialized());

        EXPECT_TRUE(env.Start().IsInitialized());
        EXPECT_TRUE(env.Start().IsInitialized());
        EXPECT_EQ(library.s_startups, 1);
        EXPECT_EQ(library.s_cleanups, 0);
    }
    EXPECT_EQ(library.s_cleanups, 1);
    EXPECT_TRUE(log.Texts().empty());
}

TEST(CSocketEnvTest, AnEnvironmentNeverStartedMakesNoSocketLibraryCall) {
    FakeSocketLibrary library({kStarts});
    { CSocketEnv env; }
    EXPECT_EQ(library.s_startups, 0);
    EXPECT_EQ(library.s_cleanups, 0);
}

TEST(CSocketEnvTest, AFailedStartUpIsReportedAndRetriedUntilItSucceeds) {
    EventLogCapture log;
    // Start is called four times against three answers: two failures, one success, and a last call
    // that must not reach the library.
    FakeSocketLibrary library({{10091, 0}, {10091, 0}, kStarts});  // WSASYSNOTREADY twice
    {
        CSocketEnv env;
        EXPECT_FALSE(env.Start().IsInitialized());
        EXPECT_FALSE(env.Start().IsInitialized());
        EXPECT_TRUE(env.Start().IsInitialized());
        EXPECT_TRUE(env.Start().IsInitialized());
        EXPECT_EQ(library.s_startups, 3) << "no attempt after the first success";

        const std::string failed =
            "CSocketEnv::GetInstance: Failed to initialize WinSock (version = 257).  WSAStartup "
            "return (10091).";
        EXPECT_EQ(log.Texts(), (std::vector<std::string>{failed, failed}));
        for (const auto& e : log.Events()) {
            EXPECT_EQ(e.type, sys::kEventError);
            EXPECT_EQ(e.eventId, 0);
        }
        EXPECT_EQ(library.s_cleanups, 0) << "a failed start-up has nothing to clean up";
    }
    EXPECT_EQ(library.s_cleanups, 1);
}

TEST(CSocketEnvTest, AnotherVersionIsCleanedUpAtOnceAndTriedAgainLater) {
    EventLogCapture log;
    // Both mismatches return 0, so WSAStartup did succeed and each owes a WSACleanup. The low byte
    // is the major version: 0x0001 is 1.0, below the requested 1.1, and 0x0202 is 2.2, above it.
    FakeSocketLibrary library({{0, 0x0001}, {0, 0x0202}, kStarts});
    {
        CSocketEnv env;
        EXPECT_FALSE(env.Start().IsInitialized());
        EXPECT_EQ(library.s_cleanups, 1) << "the mismatched start-up is undone at once";
        EXPECT_FALSE(env.Start().IsInitialized()) << "a higher version is a mismatch too";
        EXPECT_EQ(library.s_cleanups, 2);
        EXPECT_TRUE(env.Start().IsInitialized());
        EXPECT_EQ(
            log.Texts(),
            (std::vector<std::string>{
                "CSocketEnv::GetInstance: WinSock version mismatch (requested = 257, loaded = 1)",
                "CSocketEnv::GetInstance: WinSock version mismatch (requested = 257, loaded = "
                "514)"}));
    }
    EXPECT_EQ(library.s_cleanups, 3) << "one clean-up per successful start-up";
}

TEST(CSocketEnvTest, AMismatchAloneIsNotCleanedUpAgainAtTheEnd) {
    FakeSocketLibrary library({{0, 0x0001}});
    {
        CSocketEnv env;
        env.Start();
    }
    EXPECT_EQ(library.s_startups, 1);
    // The mismatch was already undone inside Start; a second clean-up from the destructor would
    // break the pairing with the single start-up.
    EXPECT_EQ(library.s_cleanups, 1);
}

TEST(CSocketEnvTest, AFailedCleanUpAfterAMismatchIsAWarning) {
    EventLogCapture log;
    FakeSocketLibrary library({{0, 0x0001}});
    FakeSocketLibrary::s_cleanupResult = sys::kSocketError;
    CSocketEnv env;
    EXPECT_FALSE(env.Start().IsInitialized());

    const auto events = log.Events();
    // Stops here on a wrong count, because the lines below index both events: first the mismatch,
    // then the clean-up that failed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, sys::kEventError);
    EXPECT_EQ(events[1].type, sys::kEventWarning);
    // The number is what WSAGetLastError reports, not what WSACleanup returned.
    EXPECT_EQ(events[1].Utf8Text(),
              "CSocketEnv::GetInstance: Failed to clean up WinSock.  WSACleanup return (10093).");
}

TEST(CSocketEnvTest, ThreadsStartingTogetherStartTheLibraryOnce) {
    FakeSocketLibrary library({kStarts});
    // The 20 ms pause gives the other threads time to call Start while the first start-up is still
    // running. The flag is set before any thread exists because it is not atomic.
    FakeSocketLibrary::s_slowStartup = true;
    CSocketEnv env;
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { started += env.Start().IsInitialized() ? 1 : 0; });
    for (auto& t : threads) t.join();
    // Eight means that every thread saw a started library on return from Start, including those
    // that did not start it themselves.
    EXPECT_EQ(started, 8);
    EXPECT_EQ(library.s_startups, 1);
}

TEST(CSocketEnvTest, TheLibraryInstanceIsStartedBySocketUse) {
    // The real socket library (or its stand-in) agrees to version 1.1.
    EXPECT_TRUE(CSocketEnv::GetInstance().IsInitialized());
    // Same address both times: callers share one environment and with it one start-up.
    EXPECT_EQ(&CSocketEnv::GetInstance(), &CSocketEnv::GetInstance());
}

}  // namespace
}  // namespace quor
