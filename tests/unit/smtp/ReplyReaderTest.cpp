// The reply reader over a socket connected to the scripted server: one reply
// at a time, what follows it kept for the next, in whatever pieces it comes;
// the ends of a read that brings no reply (silence, the server's close, a
// reset, the cap), and what Discard drops.
#include "smtp/ReplyReader.h"

#include <gtest/gtest.h>

#include <chrono>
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
using Outcome = ReplyReader::Outcome;
using test::ScriptedSmtpServer;
using test::SmtpScript;

constexpr size_t kCap = 64 * 1024;
#ifdef _WIN32
constexpr bool kResetMayReadAsClose = true;
#else
constexpr bool kResetMayReadAsClose = false;
#endif

// A socket connected to `server`.
struct Connected {
    explicit Connected(const ScriptedSmtpServer& server) {
        EXPECT_TRUE(socket.Create());
        EXPECT_TRUE(socket.Connect(test::T("127.0.0.1").c_str(), server.Port()));
    }
    CSMTPSocket socket;
};

// Reads replies until one does not complete: each complete one, then the
// outcome that ended the reads and what it held.
struct Reads {
    std::vector<std::string> replies;
    Outcome last;
    std::string held;
};
Reads ReadAll(ReplyReader& reader, WaitLimits limits, size_t cap = kCap) {
    Reads out;
    for (;;) {
        Deadline deadline(limits);
        std::string reply;
        out.last = reader.Read(reply, "\r\n", deadline, cap);
        if (out.last != Outcome::Complete) {
            out.held = reply;
            return out;
        }
        out.replies.push_back(reply);
    }
}

// However the replies are cut into pieces, each read gives one whole reply
// and keeps what follows it, the next reply's first bytes included.
TEST(ReplyReaderTest, ReadGivesOneReplyAndKeepsWhatFollowsIt) {
    const std::vector<std::string> replies = {
        "250 one\r\n", "250-two\r\n250-two b\r\n250 two c\r\n", "354 three\r\n", "221 four\r\n"};
    std::string all;
    for (const std::string& r : replies) all += r;
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"all in one piece (pipelined replies in one segment)", {all}},
        {"a reply per piece", replies},
        {"cut inside the line ends and the codes",
         {"250 one\r", "\n250-two\r\n25", "0-two b\r\n250 two c\r\n354", " three\r\n221 four\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(SmtpScript().SendPieces(c.pieces, 30ms).Close());
        Connected connected(server);
        ReplyReader reader(connected.socket);
        const Reads reads = ReadAll(reader, {5000, 5000});
        EXPECT_EQ(reads.replies, replies);
        EXPECT_EQ(reads.last, Outcome::Closed);
        EXPECT_EQ(reads.held, "");
    }
}

// Discard drops what is held and what waits at the socket: a reply that
// came unasked is not the next one.
TEST(ReplyReaderTest, DiscardDropsWhatCameUnasked) {
    ScriptedSmtpServer server(SmtpScript()
                                  .Send("220 hi\r\n250 stray\r\n")
                                  .Silence(200ms)
                                  .Send("550 late\r\n")
                                  .Silence(10s));
    Connected connected(server);
    ReplyReader reader(connected.socket);
    Deadline deadline({5000, 5000});
    std::string reply;
    ASSERT_EQ(reader.Read(reply, "\r\n", deadline, kCap), Outcome::Complete);
    std::this_thread::sleep_for(100ms);
    reader.Discard();
    EXPECT_EQ(reader.Held(), 0u);
    ASSERT_EQ(reader.Read(reply, "\r\n", deadline, kCap), Outcome::Complete);
    EXPECT_EQ(reply, "550 late\r\n");
}

// The reads that bring no reply: each ends with its own outcome and what
// had arrived of the reply, which stays held.
TEST(ReplyReaderTest, ReadEndsWithoutAReplyAtSilenceCloseResetAndTheCap) {
    struct Case {
        const char* name;
        SmtpScript script;
        size_t cap;
        Outcome outcome;
        std::string held;
        std::chrono::milliseconds within;  // real time
    };
    const Case cases[] = {
        {"silence after part of a reply", SmtpScript().Send("250-a\r\n25").Silence(5s), kCap,
         Outcome::Silent, "250-a\r\n25", 1000ms},
        {"the server closes in a reply", SmtpScript().Send("250-a\r\n").Close(), kCap,
         Outcome::Closed, "250-a\r\n", 1000ms},
        {"the server resets in a reply", SmtpScript().Send("250-a\r\n").Silence(50ms).Abort(), kCap,
         Outcome::Receive, "250-a\r\n", 1000ms},
        {"one line over the cap", SmtpScript().Send(std::string(300, 'x')).Silence(5s), 100,
         Outcome::TooLong, std::string(300, 'x'), 1000ms},
        {"a final line that ends past the cap",
         SmtpScript().Send("250 " + std::string(96, 'x') + "\r\n").Silence(5s), 100,
         Outcome::TooLong, "250 " + std::string(96, 'x') + "\r\n", 1000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        Connected connected(server);
        ReplyReader reader(connected.socket);
        test::EventLogCapture quiet;  // the socket's entry of a failed receive
        const auto start = std::chrono::steady_clock::now();
        const Reads reads = ReadAll(reader, {300, 3000}, c.cap);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
        EXPECT_TRUE(reads.replies.empty());
        // (Wine reads a reset as the end of the stream.)
        if (c.outcome == Outcome::Receive && reads.last == Outcome::Closed) {
            EXPECT_TRUE(kResetMayReadAsClose) << "a reset read as a close";
        } else {
            EXPECT_EQ(reads.last, c.outcome);
        }
        // (A reset may drop what the system had not yet handed over.)
        if (c.outcome != Outcome::Receive || !reads.held.empty()) {
            EXPECT_EQ(reads.held, c.held);
        }
        EXPECT_EQ(reader.Held(), reads.held.size());
    }
}

// A reply whose final line ends exactly at the cap is whole.
TEST(ReplyReaderTest, ReadTakesAReplyOfExactlyTheCap) {
    const std::string reply = "250 " + std::string(94, 'x') + "\r\n";  // 100 bytes
    ScriptedSmtpServer server(SmtpScript().Send(reply + "221 next\r\n").Silence(5s));
    Connected connected(server);
    ReplyReader reader(connected.socket);
    Deadline deadline({2000, 2000});
    std::string got;
    ASSERT_EQ(reader.Read(got, "\r\n", deadline, 100), Outcome::Complete);
    EXPECT_EQ(got, reply);
}

}  // namespace
}  // namespace quor
