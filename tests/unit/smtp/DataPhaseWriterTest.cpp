// The data phase's dot rule, in the one function that applies it, and the
// size of the data as SIZE declares it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/CSMTPMessage.h"
#include "smtp/DataPhaseWriter.h"

namespace quor {
namespace {

// Each case: pieces written one after the other from the start of the data,
// what goes out, and whether the next byte would begin a line.
TEST(DataPhaseWriterTest, StuffDoublesEveryDotThatBeginsALine) {
    const struct {
        std::vector<std::string> pieces;
        std::string out;
        bool atLineStart;
    } cases[] = {
        {{""}, "", true},
        {{"."}, "..", false},
        {{".."}, "...", false},
        {{".a"}, "..a", false},
        {{"a.b\r\nc"}, "a.b\r\nc", false},
        {{"a\r\n.b"}, "a\r\n..b", false},
        {{"a\r\n..b"}, "a\r\n...b", false},
        {{"a\r\n.\r\nb"}, "a\r\n..\r\nb", false},  // a lone dot line never ends the data
        {{"a\r\n."}, "a\r\n..", false},            // a final dot line
        {{".\r\n.\r\n."}, "..\r\n..\r\n..", false},
        {{"a\n.b"}, "a\n..b", false},  // after a bare LF too: the receiver's line starts there
        {{"a\r.b"}, "a\r.b", false},   // a bare CR begins no line
        {{"no line end . at all."}, "no line end . at all.", false},
        {{"a\r\n"}, "a\r\n", true},
        {{"\r\n\r\n.\r\n"}, "\r\n\r\n..\r\n", true},
        // Across pieces: the line start carries over.
        {{"a\r\n", ".b"}, "a\r\n..b", false},
        {{"a", ".b"}, "a.b", false},
        {{"a\r\n", "", ".b"}, "a\r\n..b", false},
        {{"a\r", "\n."}, "a\r\n..", false},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& p : c.pieces) trace += "[" + p + "]";
        SCOPED_TRACE(trace);
        std::string out;
        bool atLineStart = true;
        for (const std::string& piece : c.pieces) {
            // Counting alone (for SIZE) gives the count that writing does.
            bool counting = atLineStart;
            const size_t counted = DataPhaseWriter::Stuff(piece, counting, nullptr);
            const size_t before = out.size();
            EXPECT_EQ(DataPhaseWriter::Stuff(piece, atLineStart, &out), counted);
            EXPECT_EQ(out.size() - before, piece.size() + counted);
            EXPECT_EQ(counting, atLineStart);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(atLineStart, c.atLineStart);
    }
}

}  // namespace
}  // namespace quor
