// Identifiers of the Message-ID line: their form, the host part, and that
// they never repeat, across threads and whether or not the system gives
// random numbers.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/MessageId.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::ScopedSystemCall;
using test::T;
using test::Utf8;

TEST(MessageIdTest, TimeProcessCounterAndRandomBitsAtTheHeloName) {
    ScopedSystemCall pid(
        &sys::SystemCallTable::GetCurrentProcessId, +[]() -> sys::Dword { return 12345; });
    const std::string id = Utf8(NewMessageId(T("mx.example.test")));
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(id, parts,
                                 std::regex("([0-9a-z]+)\\.([0-9a-z]+)\\.([0-9a-z]+)\\.([0-9a-z]+)"
                                            "@mx\\.example\\.test")))
        << id;
    EXPECT_EQ(parts[2], "9ix");  // 12345 in base 36
    // The time part is milliseconds since 1970: eight or more base-36 digits.
    EXPECT_GE(parts[1].length(), 8u);
}

TEST(MessageIdTest, HostCharactersThatCannotStandInAnIdentifierBecomeDashes) {
    const struct {
        const char* host;
        const char* domain;
    } cases[] = {
        {"mx.example.test", "mx.example.test"},
        {"my host<1>@lan", "my-host-1--lan"},
        {"h\xC3\xA9", kWideBuild ? "h-" : "h--"},
        {"", "localhost"},
        {"[192.0.2.7]", "[192.0.2.7]"},
        // The IPv6 literal keeps its colons inside the brackets, nowhere else.
        {"[IPv6:2001:db8::1]", "[IPv6:2001:db8::1]"},
        {"host:25", "host-25"},
        {"[a b]", "[a-b]"},
        {"[]", "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string id = Utf8(NewMessageId(T(c.host)));
        EXPECT_EQ(id.substr(id.find('@') + 1), c.domain);
    }
}

TEST(MessageIdTest, NeverRepeatsAcrossThreadsWithOrWithoutSystemRandomness) {
    for (const bool randomFails : {false, true}) {
        SCOPED_TRACE(randomFails ? "no random numbers" : "random numbers");
        ScopedSystemCall random(&sys::SystemCallTable::RtlGenRandom,
                                randomFails ? +[](void*, sys::Dword) { return false; }
                                            : sys::DefaultSystemCalls().RtlGenRandom);
        std::set<tstring> ids;
        std::mutex lock;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                std::vector<tstring> mine;
                for (int i = 0; i < 500; ++i) mine.push_back(NewMessageId(QT("h")));
                const std::lock_guard<std::mutex> guard(lock);
                ids.insert(mine.begin(), mine.end());
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(ids.size(), 8u * 500u);
    }
}

}  // namespace
}  // namespace quor
