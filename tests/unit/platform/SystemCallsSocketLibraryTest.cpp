// The table's socket library: its start-up and name lookups.
#include <gtest/gtest.h>

#include <cstring>

#include "PlatformTestSupport.h"

namespace quor::test {
namespace {

TEST(SystemCallsSocketLibraryTest, SocketLibraryStartupReportsVersionOnePointOne) {
    auto& calls = sys::SystemCalls();
    sys::WsaData data{};
    ASSERT_EQ(calls.WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(calls.WSACleanup(), 0);
}

// The canonical name comes only when asked for, on the first entry, and
// lives in the list (the Linux stand-in copies it into its own block).
TEST(SystemCallsSocketLibraryTest, NameLookupGivesTheCanonicalNameOnlyWhenAsked) {
    SocketLibrary library;
    auto& calls = sys::SystemCalls();
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        sys::AddrInfo hints{};
        hints.ai_family = sys::kAfInet;
        hints.ai_socktype = sys::kSockStream;
        hints.ai_flags = asked ? sys::kAiCanonName : 0;
        sys::AddrInfo* found = nullptr;
        ASSERT_EQ(calls.getaddrinfo("localhost", nullptr, &hints, &found), 0);
        ASSERT_NE(found, nullptr);
        if (asked) {
            ASSERT_NE(found->ai_canonname, nullptr);
            EXPECT_GT(std::strlen(found->ai_canonname), 0u);
        } else {
            EXPECT_EQ(found->ai_canonname, nullptr);
        }
        ASSERT_NE(found->ai_addr, nullptr);
        EXPECT_EQ(found->ai_addr->sa_family, sys::kAfInet);
        calls.freeaddrinfo(found);
    }
}

TEST(SystemCallsSocketLibraryTest, NameLookupUnknownNameGivesAnError) {
    SocketLibrary library;
    auto& calls = sys::SystemCalls();
    sys::AddrInfo* found = nullptr;
    EXPECT_NE(calls.getaddrinfo("no-such-host.invalid", nullptr, nullptr, &found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_NE(calls.WSAGetLastError(), 0);
}

TEST(SystemCallsSocketLibraryTest, NameLookupLocalHostNameIsNotEmpty) {
    SocketLibrary library;
    char name[256] = {};
    ASSERT_EQ(sys::SystemCalls().gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
}

}  // namespace
}  // namespace quor::test
